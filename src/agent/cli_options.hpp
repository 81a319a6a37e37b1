#pragma once
// Option parsing of the command line: the shared value parsers with their messages and the
// option loop of each command, which turns the arguments after the command word into the same
// request document the matching Python function reads from JSON.
//
// No option is checked beyond its value type here; ranges, defaults and required keys belong to
// the function that runs the request. An option that is not given leaves its key absent.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/requests.hpp"

namespace corvane_agent {

// Every failure is one message text, printed by the command line as "corvane: {}".
template <class T>
using CliResult = std::expected<T, std::string>;

using Arguments = std::span<const std::string>;

// Whole-text parsers. Integers: optional "+" then decimal digits. Floats: decimal syntax with
// optional sign, fraction and exponent, or inf / infinity / nan in any case. The error is the
// reason text ("invalid digit found in string", "invalid float literal", ...).
CliResult<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum);
CliResult<double> parse_f64(std::string_view text);

// Advances the cursor to the value; "{option} requires a value" past the last argument.
CliResult<std::string> next_cli_value(Arguments args, std::size_t& cursor, std::string_view option);

// next_cli_value, then the typed parse; "invalid {option} value '{text}': {reason}".
CliResult<double> parse_cli_f64(Arguments args, std::size_t& cursor, std::string_view option);
CliResult<std::uint8_t> parse_cli_u8(Arguments args, std::size_t& cursor, std::string_view option);
CliResult<std::uint16_t> parse_cli_u16(Arguments args, std::size_t& cursor, std::string_view option);
CliResult<std::uint32_t> parse_cli_u32(Arguments args, std::size_t& cursor, std::string_view option);
CliResult<std::uint64_t> parse_cli_u64(Arguments args, std::size_t& cursor, std::string_view option);

// Every comma-separated piece, trimmed, as f64; "invalid --bounds component '{piece}': {reason}".
CliResult<std::vector<double>> parse_comma_f64s(std::string_view text);
// The same for forecast hours (u16); "invalid {option} component '{piece}': {reason}".
CliResult<std::vector<std::uint16_t>> parse_comma_hours(std::string_view text, std::string_view option);

// Appends the non-empty trimmed pieces of the comma-separated text.
void extend_comma_values(std::vector<std::string>& list, std::string_view text);

struct ListDomainsArgs {
  std::optional<std::string> kind;
  std::optional<std::uint64_t> limit;
};
CliResult<ListDomainsArgs> list_domains_args_from_cli(Arguments args);

CliResult<RenderMapsRequestJson> render_maps_request_from_cli(Arguments args);
CliResult<RenderGlmLightningRequestJson> render_lightning_request_from_cli(Arguments args);
CliResult<RenderGoesSatelliteRequestJson> render_satellite_request_from_cli(Arguments args);
CliResult<SamplePointTimeseriesRequestJson> sample_point_timeseries_request_from_cli(Arguments args);

// A request file is read whole but not beyond this size (a request is a few kilobytes; a path to
// a device or an endless pipe must not exhaust memory).
inline constexpr std::uint64_t kMaxRequestFileBytes = 64ull << 20;

}  // namespace corvane_agent
