#pragma once
// Helpers of the download-library tests only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace fetch_test {

// An inventory fixture of tests/data/idx.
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
  const std::string second = text.substr(mid + b.size(), text.size() - 1 - mid - b.size());
  if (!digits(first) || !digits(second)) return std::nullopt;
  return std::pair{std::stoull(first), std::stoull(second)};
}

}  // namespace fetch_test
