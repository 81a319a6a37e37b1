#pragma once
// The agent command line: `corvane <command> [options]`. Every command is a thin front end over a
// function the Python API also offers and prints that function's JSON text unchanged, so a caller
// can parse standard output as JSON whenever the exit code is 0.
//
// This library knows the commands, their usage texts and options; the functions themselves are
// handed in by the module (AgentCommands), each answering with its JSON text or the display text
// of the exception it raised ("ValueError: ...").

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "agent/cli_options.hpp"
#include "agent/requests.hpp"

namespace corvane_agent {

inline constexpr std::string_view kVersion = "0.5.10";
// The public NOAA bucket the satellite source lists and downloads GOES-18 ABI scans from.
inline constexpr std::string_view kDefaultGoes18Bucket = "noaa-goes18";

// A command's answer: its JSON text, or the failure message to print.
using CommandResult = std::expected<std::string, std::string>;

struct AgentCommands {
  std::function<CommandResult()> capabilities;
  std::function<CommandResult(const std::optional<std::string>& kind, std::optional<std::uint64_t> limit)>
      list_domains;
  std::function<CommandResult(RenderMapsRequestJson)> render_maps;
  std::function<CommandResult(RenderGlmLightningRequestJson)> render_lightning;
  std::function<CommandResult(RenderGoesSatelliteRequestJson)> render_satellite;
  std::function<CommandResult(SamplePointTimeseriesRequestJson)> sample_point_timeseries;
};

// Where the printed texts go; an error return is a fault of the process's output, not of the
// command (e.g. a closed pipe).
using OutputSink = std::function<std::error_code(std::string_view)>;

struct CliFailure {
  std::string message;
  bool output_fault = false;  // writing the result failed; the caller raises, not exit code 2
};

// Runs one command from the full argument vector (item 0, the program name, is not looked at).
// Success is exit code 0 with its text printed; a failure carries the message the caller prints
// as "corvane: {}" on standard error with exit code 2. Nothing is printed for a failure.
std::expected<int, CliFailure> run_agent_cli(std::span<const std::string> argv, const AgentCommands& commands,
                                             const OutputSink& out);

// The texts, each ending with a line feed.
std::string version_text();
std::string main_usage_text();
std::string list_domains_usage_text();
std::string render_maps_usage_text();
std::string render_lightning_usage_text();
std::string render_satellite_usage_text();
std::string sample_point_timeseries_usage_text();

// Standard output and standard error of the process (file descriptors 1 and 2), written whole.
std::error_code write_fd(int fd, std::string_view text);

}  // namespace corvane_agent
