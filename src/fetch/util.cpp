/*
 * Parses and prints unsigned decimals, reads settings and the clock, and delivers notices. The
 * three parsers share one template that differs only in the width at which it overflows. Notices
 * go to the caller's sink or, without one, to write_stderr.
 */
#include "fetch/util.hpp"

#include "fetch/notice.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace fetchcore::detail {

namespace {

template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  constexpr T kMax = std::numeric_limits<T>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. For 32 bits,
    // 429496729 followed by 5 gives the maximum 4294967295 and passes; followed by 6 it is
    // refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return parse_unsigned<std::uint32_t>(text);
}
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}
std::optional<u128> parse_u128(std::string_view text) {
  return parse_unsigned<u128>(text);
}

std::string u128_to_string(u128 value) {
  if (value == 0) return "0";
  std::string out;
  while (value != 0) {
    // Digits come out lowest first, so each goes in front of the earlier ones.
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return out;
}

bool is_ascii_ws(char c) {
  // The range covers tab, line feed, vertical tab, form feed and carriage return.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::optional<std::string> env_text(const char* name) {
  auto text = corvane_core::environment_setting(name);
  if (!text || !corvane_core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text; the loop sends the rest, and other threads' output
    // can then fall in between.
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error but an interrupted call drops the remaining text without telling the caller.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace fetchcore::detail

namespace fetchcore {

NoticeSink stderr_notices() {
  return [](std::string_view text) { detail::write_stderr(text); };
}

void notify(const NoticeSink* notices, std::string_view text) {
  // A sink that is present but holds no function counts as none, since calling it would fail.
  if (notices != nullptr && *notices) {
    (*notices)(text);
  } else {
    detail::write_stderr(text);
  }
}

std::string cache_warning(std::string_view text) {
  std::string line = "atmocalc cache: ";
  line += text;
  line += '\n';
  return line;
}

}  // namespace fetchcore
