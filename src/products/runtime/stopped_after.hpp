#pragma once
// A Ctrl-C that ends a batch of maps after some of them were written. The batch stops as every step
// of an interrupted call does, by throwing corvane_core::Interrupted, but the throw carries what the
// batch finished before the stop (maps written whole, with the identity of the bytes written), so
// that the record of the run can list them. Whoever has no use for them catches the plain Interrupted.
//
// Each layer that knows more about the maps (a render pool's job results, a lane's report) catches
// the one below it and throws its own, with the finished maps and nothing the stop left half-done.

#include <utility>

#include "core/interrupt.hpp"

namespace corvane_products {

template <class Finished>
class StoppedAfter : public corvane_core::Interrupted {
 public:
  explicit StoppedAfter(Finished finished) : finished_(std::move(finished)) {}
  Finished& finished() noexcept { return finished_; }
  const Finished& finished() const noexcept { return finished_; }

 private:
  Finished finished_;
};

}  // namespace corvane_products
