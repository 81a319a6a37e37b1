#pragma once
// The lane fan-out of one domain run: the lanes given products, run on their own threads or one
// after the other on the calling thread; their reports come back in list order.
//
// Concurrent: every lane runs to its end; the first failure in list order (not in time) is the
// result, named after its lane ("{} lane failed: {}"); an exception thrown by a lane is caught on
// its thread and becomes "{} lane panicked: {}". No thread outlives the call and nothing thrown
// crosses a thread; the calling thread waits for them asking, and a lane that failed once a Ctrl-C
// was seen fails with the interrupt. In sequence: the first failing lane ends the fan-out with its
// own error and the later lanes never run; an exception travels to the caller unchanged.

#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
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
  };
  std::vector<Slot> slots(lanes.size());
  // Lanes still running: the calling thread waits for them asking for Ctrl-C, which only it can see
  // (the lanes stop once it has).
  std::mutex mutex;
  std::condition_variable lane_done;
  std::size_t running = 0;
  const auto wait_lanes = [&] {
    std::unique_lock lock(mutex);
    while (!corvane_core::wait_asking(lock, lane_done, [&] { return running == 0; })) {
    }
  };
  {
    // Declared after the slots they write, so a thread that could not be started (the constructor
    // throws) leaves the started ones to be joined here before anything is freed.
    std::vector<std::jthread> threads;
    threads.reserve(lanes.size());
    try {
      for (std::size_t i = 0; i < lanes.size(); ++i) {
        {
          std::lock_guard lock(mutex);
          ++running;
        }
        try {
          threads.emplace_back([&, &lane = lanes[i], &slot = slots[i]] {
            try {
              auto outcome = lane.job();
              if (!outcome) outcome = std::unexpected(lane_error(lane.name, outcome.error()));
              slot.outcome = std::move(outcome);
            } catch (...) {
              slot.panic = std::current_exception();
            }
            {
              std::lock_guard lock(mutex);
              --running;
            }
            lane_done.notify_all();
          });
        } catch (...) {
          std::lock_guard lock(mutex);
          --running;
          throw;
        }
      }
    } catch (...) {
      wait_lanes();
      throw;
    }
    wait_lanes();
  }

  for (std::size_t i = 0; i < lanes.size(); ++i) {
    const std::string name(lanes[i].name);
    auto& slot = slots[i];
    // A lane a Ctrl-C cut short failed for that reason, whatever it says.
    if ((slot.panic || !slot.outcome || !*slot.outcome) && corvane_core::interrupt_requested())
      return std::unexpected(HourError::text(std::string(corvane_core::kInterruptedReason)));
    if (slot.panic)
      return std::unexpected(HourError::text(name + " lane panicked: " + corvane_core::fault_text(slot.panic)));
    if (!slot.outcome) return std::unexpected(HourError::internal(name + " lane returned nothing"));
    if (!*slot.outcome) return std::unexpected(std::move(slot.outcome->error()));
    reports.push_back(std::move(**slot.outcome));
  }
  return reports;
}

}  // namespace corvane_products::orchestrator
