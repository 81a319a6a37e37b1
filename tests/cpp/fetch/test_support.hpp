/*
 * Fixtures and helpers for the fetch tests: the environment and temporary folders are changed in
 * constructors and put back in destructors, so a test leaves neither behind even when it returns
 * early. The file helpers write and read whole files as raw bytes, and `exact_state_numbers` takes
 * text read that way and accepts only the exact layout of a state file. Notices are gathered
 * through a callback that appends to a shared string under a mutex, which a test then drains.
 * Generated content depends only on its length and seed, so expected bytes can be recomputed.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <sstream>
#include <string>
#include <string_view>

namespace fetch_test {

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before `setenv` runs, because the pointer from `getenv` may not
    // survive a change to the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept and the destructor reads it again, so the name must outlive the
  // object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-fetch-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path data_path(std::string_view name) {
  return std::filesystem::path(CORVANE_TEST_DATA_DIR) / "idx" / name;
}

// The two numbers of a state file written exactly as "last_request_ms=N\ncooldown_until_ms=M\n".
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> exact_state_numbers(const std::string& text) {
  const std::string a = "last_request_ms=";
  const std::string b = "\ncooldown_until_ms=";
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!text.starts_with(a) || !text.ends_with("\n")) return std::nullopt;
  const std::size_t mid = text.find(b);
  if (mid == std::string::npos) return std::nullopt;
  const std::string first = text.substr(a.size(), mid - a.size());
  // For "last_request_ms=5\ncooldown_until_ms=6\n", `mid` is 17 and `b` has 19 characters, so one
  // character is taken from position 36. The length cannot wrap below zero: `b` ends in "=" and
  // the text in a newline, so that newline lies after `b`.
  const std::string second = text.substr(mid + b.size(), text.size() - 1 - mid - b.size());
  if (!digits(first) || !digits(second)) return std::nullopt;
  return std::pair{std::stoull(first), std::stoull(second)};
}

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

// Deterministic pseudo-random content, so a misplaced byte range never matches by accident.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed = 12345) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // Xorshift maps zero to zero, so a seed of 0 would give nothing but zero bytes.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

}  // namespace fetch_test
