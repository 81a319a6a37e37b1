#pragma once
// A progress line of long work on a notice sink, as the download client writes its own
// ("\r  Downloading chunks 3/8...", then "\r  Downloaded 8 chunks, ... total.    \n"):
// "\r  {doing} {done}/{total}..." rewritten in place whenever another hundredth of the work is done
// (every step of work of fewer than a hundred steps), from whichever thread did it, then closed by a
// summary line padded to cover it. A line that a failure or a stop cuts short is closed with a bare
// line end when the object goes, so that what follows starts on a line of its own. Work of no steps
// writes nothing.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "fetch/notice.hpp"

namespace corvane_products {

class ProgressLine {
 public:
  // `notices` must outlive the object; an empty sink writes to standard error.
  ProgressLine(const fetchcore::NoticeSink& notices, std::string doing, std::size_t total);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  // `count` more steps done (past the total counts as the total); safe from any thread.
  void advance(std::size_t count);
  // "\r  {summary}    " and a line end, the blanks widened to cover the longest progress text.
  void finish(std::string_view summary);

 private:
  const fetchcore::NoticeSink& notices_;
  const std::string doing_;
  const std::size_t total_;
  std::mutex mutex_;
  std::size_t done_ = 0;
  std::size_t shown_ = 0;  // the count of the last line written
  std::size_t width_ = 0;  // the longest line written
  bool open_ = false;      // a progress line is on the terminal without its line end
};

}  // namespace corvane_products
