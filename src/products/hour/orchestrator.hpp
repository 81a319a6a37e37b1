#pragma once
// The lane fan-out of one domain run: the lanes given products, run on their own threads or one
// after the other on the calling thread; their reports come back in list order.
//
// Concurrent: every lane runs to its end; the first failure in list order (not in time) is the
// result, named after its lane ("{} lane failed: {}"); an exception thrown by a lane is caught on
// its thread and becomes "{} lane panicked: {}", except a lane stopped by Ctrl-C
// (corvane_core::Interrupted), which is thrown again on the calling thread once every lane has
// ended, as a lane run in sequence would throw it. No thread outlives the call and nothing thrown
// crosses a thread; the calling thread asks for Ctrl-C while the lanes run. In sequence: the first failing
// lane ends the fan-out with its own error and the later lanes never run; an exception travels to the caller
// unchanged.

#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "core/thread_wave.hpp"
#include "products/hour/non_ecape_error.hpp"

namespace corvane_products::orchestrator {

using non_ecape::HourError;

template <class R>
struct FanoutLane {
  std::string_view name;  // the lane's name: "direct", "derived", "windowed"
  std::function<std::expected<R, HourError>()> job;
};

// "{} lane failed: {}" with the lane name and the error's text, as a plain text error.
HourError lane_error(std::string_view name, const HourError& error);

template <class R>
std::expected<std::vector<R>, HourError> run_fanout(bool concurrent, const std::vector<FanoutLane<R>>& lanes) {
  std::vector<R> reports;
  reports.reserve(lanes.size());
  if (!concurrent) {
    for (const auto& lane : lanes) {
      auto r = lane.job();
      if (!r) return std::unexpected(std::move(r.error()));
      reports.push_back(std::move(*r));
    }
    return reports;
  }

  struct Slot {
    std::optional<std::expected<R, HourError>> outcome;
    std::exception_ptr panic;
    bool interrupted = false;
  };
  std::vector<Slot> slots(lanes.size());
  {
    // Declared after the slots they write, so the started lanes are joined before anything is freed.
    // The calling thread asks for Ctrl-C while it waits: only it can see one, and the lanes' waits
    // and work end once it has.
    corvane_core::ThreadWave wave;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      auto run = [&lane = lanes[i], &slot = slots[i]]() noexcept {
        try {
          auto outcome = lane.job();
          if (!outcome) outcome = std::unexpected(lane_error(lane.name, outcome.error()));
          slot.outcome = std::move(outcome);
        } catch (const corvane_core::Interrupted&) {
          slot.interrupted = true;
        } catch (...) {
          slot.panic = std::current_exception();
        }
      };
      // A lane no thread could be had for runs here, beside the others.
      if (!wave.start(run)) run();
    }
  }
  for (const auto& slot : slots) {
    if (slot.interrupted) throw corvane_core::Interrupted();
  }
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const std::string name(lanes[i].name);
    auto& slot = slots[i];
    if (slot.panic)
      return std::unexpected(HourError::text(name + " lane panicked: " + corvane_core::fault_text(slot.panic)));
    if (!slot.outcome) return std::unexpected(HourError::internal(name + " lane returned nothing"));
    if (!*slot.outcome) return std::unexpected(std::move(slot.outcome->error()));
    reports.push_back(std::move(**slot.outcome));
  }
  return reports;
}

}  // namespace corvane_products::orchestrator
