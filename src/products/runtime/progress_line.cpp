/*
 * Counts steps under one mutex and writes while still holding it, so lines from several threads
 * reach the sink in rising order; the open flag tells the destructor whether a line end is still
 * owed.
 */
#include "products/runtime/progress_line.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace corvane_products {

ProgressLine::ProgressLine(const fetchcore::NoticeSink& notices, std::string doing, std::size_t total)
    : notices_(notices), doing_(std::move(doing)), total_(total) {}

ProgressLine::~ProgressLine() {
  if (open_) fetchcore::notify(&notices_, "\n");
}

void ProgressLine::advance(std::size_t count) {
  const std::lock_guard lock(mutex_);
  done_ = std::min(total_, done_ + count);
  // A total of zero also leaves here, before the divisions by it below.
  if (done_ == shown_) return;
  // Within the hundredth last shown, only the end of the work is worth a line.
  if (done_ != total_ && done_ * 100 / total_ == shown_ * 100 / total_) return;
  // With 300 steps and 3 last shown, 5 is skipped (both 1%) and 6 is written (2%).
  shown_ = done_;
  const std::string line = fmt::format("\r  {} {}/{}...", doing_, done_, total_);
  width_ = std::max(width_, line.size());
  open_ = true;
  fetchcore::notify(&notices_, line);
}

void ProgressLine::finish(std::string_view summary) {
  const std::lock_guard lock(mutex_);
  if (total_ == 0) return;
  std::string line = fmt::format("\r  {}    ", summary);
  if (line.size() < width_) line.append(width_ - line.size(), ' ');
  line += '\n';
  open_ = false;
  fetchcore::notify(&notices_, line);
}

}  // namespace corvane_products
