#pragma once
// The lane fan-out of one domain run: the lanes given products, run on their own threads or one
// after the other on the calling thread; their reports come back in list order.
//
// Concurrent: every lane runs to its end; a failure is named after its lane ("{} lane failed: {}"), an
// exception thrown by a lane is caught on its thread and becomes "{} lane panicked: {}". No thread
// outlives the call and nothing thrown crosses a thread; the calling thread asks for Ctrl-C while the
// lanes run. In sequence: the first failing lane ends the fan-out with its own error and the later
// lanes never run; an exception travels to the caller unchanged. Either way a lane that failed once a
// Ctrl-C had been seen failed for that reason, whatever it says; one that failed before keeps its own
// error, whatever came after it.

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

// How one lane ended: its report, or its failure and whether a Ctrl-C had been seen when it failed
// (the stop is then its cause, not what it says).
template <class R>
struct LaneEnd {
  std::expected<R, HourError> outcome;
  bool stopped = false;
};

// Every lane's end in list order; none for a lane that never ran (in sequence, after a failure).
template <class R>
std::vector<std::optional<LaneEnd<R>>> run_fanout_each(bool concurrent,
                                                       const std::vector<FanoutLane<R>>& lanes) {
  std::vector<std::optional<LaneEnd<R>>> ends(lanes.size());
  if (!concurrent) {
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      auto r = lanes[i].job();
      const bool failed = !r;
      ends[i] = LaneEnd<R>{std::move(r), failed && corvane_core::interrupt_requested()};
      if (failed) break;
    }
    return ends;
  }

  struct Slot {
    std::optional<std::expected<R, HourError>> outcome;
    std::exception_ptr panic;
    bool stopped = false;  // a Ctrl-C had been seen on the lane's thread when it ended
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
        } catch (...) {
          slot.panic = std::current_exception();
        }
        // Seen here, as the lane ends: a stop the caller sees later is not what ended this lane.
        slot.stopped = corvane_core::interrupt_requested();
      };
      // A lane no thread could be had for runs here, beside the others.
      if (!wave.start(run)) run();
    }
  }
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const std::string name(lanes[i].name);
    auto& slot = slots[i];
    if (slot.panic) {
      ends[i] = LaneEnd<R>{
          std::unexpected(HourError::text(name + " lane panicked: " + corvane_core::fault_text(slot.panic))),
          slot.stopped};
    } else if (!slot.outcome) {
      ends[i] = LaneEnd<R>{std::unexpected(HourError::internal(name + " lane returned nothing")), false};
    } else {
      const bool failed = !*slot.outcome;
      ends[i] = LaneEnd<R>{std::move(*slot.outcome), failed && slot.stopped};
    }
  }
  return ends;
}

// The lanes' reports in list order, or the first failure in list order (not in time): the interrupt
// for a lane the stop ended, else the lane's own error.
template <class R>
std::expected<std::vector<R>, HourError> run_fanout(bool concurrent,
                                                    const std::vector<FanoutLane<R>>& lanes) {
  std::vector<R> reports;
  reports.reserve(lanes.size());
  for (auto& end : run_fanout_each(concurrent, lanes)) {
    if (!end) continue;
    if (end->stopped) return std::unexpected(HourError::interrupted());
    if (!end->outcome) return std::unexpected(std::move(end->outcome.error()));
    reports.push_back(std::move(*end->outcome));
  }
  return reports;
}

}  // namespace corvane_products::orchestrator
