#pragma once
// Work run on threads of its own (mostly waiting on the network or on another process), waited for by
// the calling thread while it keeps asking for Ctrl-C: only the calling thread can see one, and the
// workers' own waits (a transfer, another process's lock, a NOMADS cooldown) end once it has been
// seen. Every call that puts fetches on threads waits for them this way.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/interrupt.hpp"

namespace corvane_core {

class ThreadWave {
 public:
  ThreadWave() = default;
  ThreadWave(const ThreadWave&) = delete;
  ThreadWave& operator=(const ThreadWave&) = delete;
  // Joins whatever still runs (a wave left by an exception), asking as it waits.
  ~ThreadWave() { wait(); }

  // Runs `work` on a thread of its own; false when no thread could be had (nothing ran: the caller
  // runs the work itself). `work` must not throw.
  template <typename Work>
  bool start(Work work) {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      // The thread works for the caller's call: its waits end on that call's stop alone.
      threads_.emplace_back([this, work = for_this_call(std::move(work))]() mutable {
        work();
        {
          std::lock_guard lock(mutex_);
          --running_;
        }
        done_.notify_all();
      });
      return true;
    } catch (...) {
      std::lock_guard lock(mutex_);
      --running_;
      return false;
    }
  }

  // Waits for every started work to end and joins its thread, asking for Ctrl-C every
  // `kInterruptLookEvery` meanwhile. A stop does not abandon the workers: it is what ends their waits.
  void wait() noexcept {
    {
      std::unique_lock lock(mutex_);
      while (!wait_asking(lock, done_, [&] { return running_ == 0; })) {
      }
    }
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace corvane_core
