#pragma once

// Small text, clock and output helpers shared inside fetchcore.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fetchcore::detail {

using u128 = unsigned __int128;

// Unsigned decimal with an optional leading "+", digits only, no blanks; nothing on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<u128> parse_u128(std::string_view text);

std::string u128_to_string(u128 value);

bool is_ascii_ws(char c);

// Value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Wall clock in milliseconds since the Unix epoch; 0 when the clock reads before the epoch.
std::uint64_t wall_clock_ms();

// Writes the whole text to standard error with as few writes as possible, so lines from several
// threads do not cut into each other.
void write_stderr(std::string_view text);

}  // namespace fetchcore::detail
