#pragma once
// The lane fan-out of one domain run: up to three product lanes (direct, derived, windowed), run on
// their own threads or one after the other on the calling thread.
//
// Concurrent: every lane runs to its end; the first failure in lane order (not in time) is the
// result, named after its lane ("{} lane failed: {}"); an exception thrown by a lane is caught on
// its thread and becomes "{} lane panicked: {}". No thread outlives the call and nothing thrown
// crosses a thread. In sequence: the first failing lane ends the fan-out with its own error and the
// later lanes never run; an exception travels to the caller unchanged.

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/elapsed.hpp"
#include "products/hour/non_ecape_error.hpp"

namespace corvane_products::orchestrator {

using non_ecape::HourError;

template <class R>
struct FanoutLane {
  std::string_view name;  // "direct", "derived" or "windowed"
  std::function<std::expected<R, HourError>()> job;
};

template <class A, class B, class C>
using FanoutReports = std::tuple<std::optional<A>, std::optional<B>, std::optional<C>>;

// "{} lane failed: {}" with the lane name and the error's text, as a plain text error.
HourError lane_error(std::string_view name, const HourError& error);


namespace detail {

template <class R>
struct LaneSlot {
  std::optional<std::expected<R, HourError>> outcome;
  std::exception_ptr panic;
};

template <class R>
void run_on_thread(std::vector<std::jthread>& threads, std::optional<FanoutLane<R>>& lane,
                   LaneSlot<R>& slot) {
  if (!lane) return;
  threads.emplace_back([&lane, &slot] {
    try {
      auto outcome = lane->job();
      if (!outcome) outcome = std::unexpected(lane_error(lane->name, outcome.error()));
      slot.outcome = std::move(outcome);
    } catch (...) {
      slot.panic = std::current_exception();
    }
  });
}

// The lane's report, or its error (failure or panic) when it has one.
template <class R>
std::optional<HourError> take(const std::optional<FanoutLane<R>>& lane, LaneSlot<R>& slot,
                              std::optional<R>& out) {
  if (!lane) return std::nullopt;
  if (slot.panic)
    return HourError::text(std::string(lane->name) + " lane panicked: " + corvane_core::fault_text(slot.panic));
  if (!slot.outcome) return HourError::internal(std::string(lane->name) + " lane returned nothing");
  if (!*slot.outcome) return std::move(slot.outcome->error());
  out = std::move(**slot.outcome);
  return std::nullopt;
}

}  // namespace detail

template <class A, class B, class C>
std::expected<FanoutReports<A, B, C>, HourError> run_fanout3(bool concurrent,
                                                             std::optional<FanoutLane<A>> direct,
                                                             std::optional<FanoutLane<B>> derived,
                                                             std::optional<FanoutLane<C>> windowed) {
  FanoutReports<A, B, C> reports;
  if (!concurrent) {
    if (direct) {
      auto r = direct->job();
      if (!r) return std::unexpected(std::move(r.error()));
      std::get<0>(reports) = std::move(*r);
    }
    if (derived) {
      auto r = derived->job();
      if (!r) return std::unexpected(std::move(r.error()));
      std::get<1>(reports) = std::move(*r);
    }
    if (windowed) {
      auto r = windowed->job();
      if (!r) return std::unexpected(std::move(r.error()));
      std::get<2>(reports) = std::move(*r);
    }
    return reports;
  }

  detail::LaneSlot<A> a;
  detail::LaneSlot<B> b;
  detail::LaneSlot<C> c;
  {
    // Declared after the slots and lanes they write, so a thread that could not be started (the
    // constructor throws) leaves the started ones to be joined here before anything is freed.
    std::vector<std::jthread> threads;
    threads.reserve(3);
    detail::run_on_thread(threads, direct, a);
    detail::run_on_thread(threads, derived, b);
    detail::run_on_thread(threads, windowed, c);
  }
  if (auto e = detail::take(direct, a, std::get<0>(reports))) return std::unexpected(std::move(*e));
  if (auto e = detail::take(derived, b, std::get<1>(reports))) return std::unexpected(std::move(*e));
  if (auto e = detail::take(windowed, c, std::get<2>(reports))) return std::unexpected(std::move(*e));
  return reports;
}

}  // namespace corvane_products::orchestrator
