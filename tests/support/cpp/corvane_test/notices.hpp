#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace corvane_test {

// Collects the notices of a client (or cache) handed `sink()`, in arrival order.
class NoticeLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      text_ += text;
    };
  }
  // Everything received since the last call.
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, {});
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace corvane_test
