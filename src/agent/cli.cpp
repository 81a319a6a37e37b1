/*
 * Turns a command line into one call of a supplied agent function and sends the resulting text to
 * an output sink. run_agent_cli looks up the word after the program name in a table of aliases;
 * its switch then prints a fixed text or passes the remaining arguments to a parser, whose result
 * goes to the matching function in AgentCommands. Commands that parse arguments look for a help
 * word first, so help appears even beside invalid options. Success comes back as 0 and a failure
 * as a CliFailure, which leaves reporting and exiting to the caller.
 */
#include "agent/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace corvane_agent {

namespace {

// The distinct actions behind the command words. A new one needs at least one entry in
// kCommandWords, or it cannot be reached, and a case in run_agent_cli.
enum class Command {
  Capabilities,
  ListDomains,
  RenderMaps,
  RenderLightning,
  RenderSatellite,
  SamplePointTimeseries,
  Help,
  Version,
};

// The word is compared whole and case-sensitively: "-V" asks for the version, while "-v" is an
// unknown command.
struct CommandWord {
  std::string_view word;
  Command command;
};

// Aliases behave exactly like their command word.
constexpr CommandWord kCommandWords[] = {
    {"capabilities", Command::Capabilities},
    {"list-domains", Command::ListDomains},
    {"domains", Command::ListDomains},
    {"render-maps", Command::RenderMaps},
    {"render-map", Command::RenderMaps},
    {"render-lightning", Command::RenderLightning},
    {"render-glm-lightning", Command::RenderLightning},
    {"lightning", Command::RenderLightning},
    {"render-satellite", Command::RenderSatellite},
    {"render-goes-satellite", Command::RenderSatellite},
    {"satellite", Command::RenderSatellite},
    {"sample-point-timeseries", Command::SamplePointTimeseries},
    {"point-timeseries", Command::SamplePointTimeseries},
    {"meteogram-data", Command::SamplePointTimeseries},
    {"help", Command::Help},
    {"-h", Command::Help},
    {"--help", Command::Help},
    {"version", Command::Version},
    {"-V", Command::Version},
    {"--version", Command::Version},
};

// These usage lines are shared by the main usage and the per-command usage, so a change here shows
// up in both.
constexpr std::string_view kListDomainsLine =
    "  corvane list-domains [--kind country|region|metro|watch-area] [--limit N]";
constexpr std::string_view kRenderMapsLine =
    "  corvane render-maps --date YYYYMMDD [--model hrrr] [--cycle H] [--forecast-hour H] [--domain conus] "
    "[--product PRODUCT] [--out-dir DIR]";
constexpr std::string_view kRenderMapsRequestLine = "  corvane render-maps --request request.json";
constexpr std::string_view kRenderLightningLine =
    "  corvane render-lightning [--domain california] [--data-dir DIR] [--out-dir DIR]";

// Ends each item with a newline, the last one included, and turns an empty item into a blank line.
// The texts can therefore go to print as they are, since it adds nothing.
std::string lines(std::initializer_list<std::string_view> items) {
  std::string text;
  for (std::string_view line : items) {
    text.append(line);
    text.push_back('\n');
  }
  return text;
}

// Looks at every position, even where an option's value would stand: "--label -h" counts as a
// request for help. A bare "help" does not count here, only as a command word.
bool has_help_word(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "-h" || a == "--help"; });
}

// A sink reports failure through a non-zero error code. The explicit true marks a failed write;
// the other failures built in this code leave that field at its default.
std::expected<int, CliFailure> print(const OutputSink& out, std::string_view text) {
  if (std::error_code error = out(text)) {
    return std::unexpected(
        CliFailure{fmt::format("failed to write to standard output: {}", error.message()), true});
  }
  return 0;
}

// Takes the result by value so that the newline can be appended in place and the error moved out.
// An error is handed back without anything being printed.
std::expected<int, CliFailure> print_result(const OutputSink& out, CommandResult result) {
  if (!result) {
    return std::unexpected(CliFailure{std::move(result.error())});
  }
  result->push_back('\n');
  return print(out, *result);
}

// A request command: usage on a help word, else the option loop, then the function.
template <class Build, class Run>
std::expected<int, CliFailure> run_request_command(std::span<const std::string> args, const OutputSink& out,
                                                   const std::string& usage, Build build, const Run& run) {
  // Must come before build, so that a help word never reaches the option parser.
  if (!args.empty() && has_help_word(args)) {
    return print(out, usage);
  }
  // Each command has its own request type, deduced from its build function. If building fails, run
  // is not called, so bad options cause no work.
  auto request = build(args);
  if (!request) {
    return std::unexpected(CliFailure{std::move(request.error())});
  }
  return print_result(out, run(std::move(*request)));
}

}  // namespace

// Brings its own newline because print adds none. The main usage formats its version line
// separately, since lines() would add a second newline to this one.
std::string version_text() {
  return fmt::format("corvane {}\n", kVersion);
}

std::string main_usage_text() {
  // lines() takes views, so the formatted string is kept in a local that outlives the call.
  const std::string version = fmt::format("corvane {}", kVersion);
  return lines({
      version,
      "",
      "USAGE:",
      "  corvane capabilities",
      kListDomainsLine,
      kRenderMapsLine,
      kRenderMapsRequestLine,
      kRenderLightningLine,
      "  corvane render-satellite [--domain pacific_southwest] [--cache-dir DIR] [--out-dir DIR]",
      "  corvane sample-point-timeseries --date YYYYMMDD --lat LAT --lon LON [--forecast-hour-end 48]",
      "",
      "Python API: corvane.agent_capabilities_json(), corvane.list_domains_json(), "
      "corvane.render_maps_json(request_json), corvane.render_glm_lightning_json(request_json), "
      "corvane.render_goes_satellite_json(request_json), corvane.sample_point_timeseries_json(request_json).",
  });
}

std::string list_domains_usage_text() {
  return lines({"USAGE:", kListDomainsLine});
}

// The options are written out by hand, here and in the other usage texts, so a change to a
// command's parser needs a matching change in its text.
std::string render_maps_usage_text() {
  return lines({
      "USAGE:",
      kRenderMapsLine,
      kRenderMapsRequestLine,
      "",
      "Options include --source, --bounds west,east,south,north, --direct-recipe, --derived-recipe, "
      "--windowed-product, --member N, --stat mean|std|min|max|p10|p50|p90, --place-label-density, --width, "
      "--height, --cache-dir, --no-cache.",
      "",
      "Default cache: corvane_outputs/cache, or CORVANE_CACHE_DIR when set.",
  });
}

std::string render_lightning_usage_text() {
  return lines({
      "USAGE:",
      kRenderLightningLine,
      "  corvane render-lightning --bounds west,east,south,north [--label NAME]",
      "  corvane render-lightning --request request.json",
      "",
      "Options include --width, --height, --max-age-min, and --high-speed-png.",
      "",
      "Default GLM data dir: CORVANE_GLM_DIR, QVN_GLM_DIR, or ~/lightning-test/data/glm.",
  });
}

std::string render_satellite_usage_text() {
  // The bucket name is inserted from its constant, so the help follows a change of the default.
  const std::string source_line = fmt::format(
      "Default ABI source: NOAA {} / ABI-L2-CMIPC. Full-disk defaults avoid high-resolution visible channels "
      "unless explicitly allowed. Raw NetCDF cache defaults to corvane_outputs/cache or CORVANE_CACHE_DIR.",
      kDefaultGoes18Bucket);
  return lines({
      "USAGE:",
      "  corvane render-satellite [--satellite goes18] [--domain pacific_southwest] [--cache-dir DIR] "
      "[--out-dir DIR]",
      "  corvane render-satellite --sector full-disk --auto-bounds [--product goes_abi_band_13]",
      "  corvane render-satellite --sector meso1 --auto-bounds --sequence-count 8 --sequence-gif "
      "[--product goes_abi_band_13]",
      "  corvane render-satellite --bounds west,east,south,north [--label NAME]",
      "  corvane render-satellite --request request.json",
      "",
      "Options include --sector conus|full_disk|meso1|meso2, --auto-bounds, "
      "--allow-high-resolution-full-disk, "
      "--sequence-count, --sequence-gif, --product comma-list, --width, --height, --scan-lookback-hours, "
      "--glm-fetch-count, --no-glm, --no-cache, and --high-speed-png.",
      "",
      source_line,
  });
}

std::string sample_point_timeseries_usage_text() {
  return lines({
      "USAGE:",
      "  corvane sample-point-timeseries --date YYYYMMDD --lat LAT --lon LON [--cycle H] "
      "[--forecast-hour-start H] "
      "[--forecast-hour-end H]",
      "  corvane sample-point-timeseries --request request.json",
      "",
      "Options include --model, --source, --forecast-hours comma-list, --variable, --cache-dir, --method "
      "nearest|inverse-distance-4, and --no-cache.",
      "",
      "Default variables: meteogram-ready T/Td/Tw/RH, wind/gust, QPF, clouds, MSLP, VPD, HDW, fire "
      "composite.",
  });
}

std::expected<int, CliFailure> run_agent_cli(std::span<const std::string> argv, const AgentCommands& commands,
                                             const OutputSink& out) {
  // The first element is the program name, so fewer than two means no command was given. That
  // prints the main usage and counts as success.
  if (argv.size() < 2) {
    return print(out, main_usage_text());
  }
  const std::string& word = argv[1];
  const auto* entry = std::find_if(std::begin(kCommandWords), std::end(kCommandWords),
                                   [&](const CommandWord& c) { return c.word == word; });
  if (entry == std::end(kCommandWords)) {
    return std::unexpected(CliFailure{fmt::format("unknown command '{}'", word)});
  }
  // The size check above guarantees two elements, so this is valid and simply empty when the
  // command word stands alone.
  const std::span<const std::string> args = argv.subspan(2);
  switch (entry->command) {
    case Command::Help:
      return print(out, main_usage_text());
    case Command::Version:
      return print(out, version_text());
    // Help, version and capabilities ignore the arguments that follow: "corvane version x" still
    // prints the version.
    case Command::Capabilities:
      return print_result(out, commands.capabilities());
    // Handled apart from run_request_command because the function takes two separate values, kind
    // and limit, instead of one request object.
    case Command::ListDomains: {
      if (has_help_word(args)) {
        return print(out, list_domains_usage_text());
      }
      auto parsed = list_domains_args_from_cli(args);
      if (!parsed) {
        return std::unexpected(CliFailure{std::move(parsed.error())});
      }
      return print_result(out, commands.list_domains(parsed->kind, parsed->limit));
    }
    // The request commands differ only in usage text, parser and function. The usage is built on
    // each call, even when it is not printed.
    case Command::RenderMaps:
      return run_request_command(args, out, render_maps_usage_text(), &render_maps_request_from_cli,
                                 commands.render_maps);
    case Command::RenderLightning:
      return run_request_command(args, out, render_lightning_usage_text(), &render_lightning_request_from_cli,
                                 commands.render_lightning);
    case Command::RenderSatellite:
      return run_request_command(args, out, render_satellite_usage_text(), &render_satellite_request_from_cli,
                                 commands.render_satellite);
    case Command::SamplePointTimeseries:
      return run_request_command(args, out, sample_point_timeseries_usage_text(),
                                 &sample_point_timeseries_request_from_cli, commands.sample_point_timeseries);
  }
  // Each table entry has a case that returns, so this is reached only if a new Command value is
  // given a word but no case.
  return std::unexpected(CliFailure{fmt::format("unknown command '{}'", word)});
}

// Writes until the whole text is gone, because write may accept only part of it: if 4 of 10 bytes
// are taken, the next pass offers the remaining 6. Empty text succeeds without a system call.
std::error_code write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are offered
      // again.
      if (errno == EINTR) {
        continue;
      }
      return {errno, std::generic_category()};
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace corvane_agent
