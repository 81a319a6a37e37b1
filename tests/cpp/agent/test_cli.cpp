/*
 * Runs the command line in-process against stub commands and an in-memory sink, and pins the exact
 * output, request documents and error messages. The `run` helper wires stubs that note their name
 * and echo the request they receive as text, so one string comparison covers a whole option loop.
 * Tests of `--request` use a fixture that writes real files to a temporary folder. The last tests
 * bypass that helper to provoke command and sink failures and to call the number and list parsers
 * directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/cli.hpp"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The commands echo what they were handed, so a test sees the request each option loop built.
struct CliRun {
  // The exit code on success, otherwise the failure with its message.
  std::expected<int, CliFailure> result;
  std::string out;
  // Stays empty when no stub was called, which is how tests show that parsing stopped before any
  // command ran.
  std::string last_command;
};

// Takes the arguments without the program name. The stubs capture the local `r` by reference,
// which works because `commands` does not outlive this call.
CliRun run(std::vector<std::string> args) {
  CliRun r;
  AgentCommands commands;
  commands.capabilities = [&]() -> CommandResult {
    r.last_command = "capabilities";
    return std::string("{caps}");
  };
  commands.list_domains = [&](const std::optional<std::string>& kind,
                              std::optional<std::uint64_t> limit) -> CommandResult {
    r.last_command = "list-domains";
    // One refused kind gives the tests a failure that comes from the command rather than from the
    // option parser.
    if (kind == "planet") {
      return std::unexpected(std::string("ValueError: unsupported domain kind 'planet'"));
    }
    // A "-" marks an option that was not given, so absence shows up in the compared text.
    return fmt::format("kind={} limit={}", kind.value_or("-"), limit ? std::to_string(*limit) : "-");
  };
  commands.render_maps = [&](RenderMapsRequestJson request) -> CommandResult {
    r.last_command = "render-maps";
    return to_json(request).dump();
  };
  commands.render_lightning = [&](RenderGlmLightningRequestJson request) -> CommandResult {
    r.last_command = "render-lightning";
    return to_json(request).dump();
  };
  commands.render_satellite = [&](RenderGoesSatelliteRequestJson request) -> CommandResult {
    r.last_command = "render-satellite";
    return to_json(request).dump();
  };
  commands.sample_point_timeseries = [&](SamplePointTimeseriesRequestJson request) -> CommandResult {
    r.last_command = "sample-point-timeseries";
    return to_json(request).dump();
  };
  // The program name takes the first slot, as in a real argument list.
  args.insert(args.begin(), "corvane");
  r.result = run_agent_cli(args, commands, [&](std::string_view text) {
    r.out.append(text);
    // A default error_code means the write succeeded.
    return std::error_code{};
  });
  return r;
}

// The marker makes a comparison with an expected message fail readably when the run succeeded,
// instead of reading an error that is not there.
std::string error_of(const CliRun& r) {
  return r.result ? std::string("<success>") : r.result.error().message;
}

TEST(AgentCli, UsageAndVersionTexts) {
  // No arguments at all counts as a request for help, and whatever follows a leading help word is
  // ignored.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"help"}, {"-h"}, {"--help", "x", "--bogus"}}) {
    CliRun r = run(args);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, 0);
    EXPECT_EQ(r.out, main_usage_text());
  }
  const std::string usage = main_usage_text();
  EXPECT_THAT(usage, StartsWith("corvane 0.5.10\n\nUSAGE:\n  corvane capabilities\n"));
  // The newline count catches a line added to or dropped from the middle of the text, which the
  // prefix and suffix checks would miss.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 12);
  EXPECT_THAT(usage, ::testing::EndsWith("corvane.sample_point_timeseries_json(request_json).\n"));
  for (std::string word : {"-V", "version", "--version"}) {
    CliRun r = run({word, "ignored"});
    EXPECT_EQ(r.out, "corvane 0.5.10\n");
  }
  EXPECT_THAT(render_satellite_usage_text(),
              HasSubstr("Default ABI source: NOAA noaa-goes18 / ABI-L2-CMIPC."));
  const std::string satellite = render_satellite_usage_text();
  EXPECT_EQ(std::count(satellite.begin(), satellite.end(), '\n'), 10);
}

TEST(AgentCli, UnknownCommandsAndCapabilities) {
  // Command names are case-sensitive, and the message quotes the word as typed.
  CliRun r = run({"Render-Maps"});
  EXPECT_EQ(error_of(r), "unknown command 'Render-Maps'");
  EXPECT_TRUE(r.out.empty());
  // Here `--help` does not turn into a usage text: the command runs, and its result gets a closing
  // newline.
  CliRun caps = run({"capabilities", "--help"});
  EXPECT_EQ(caps.out, "{caps}\n");
}

TEST(AgentCli, HelpWordWinsEvenInAValuePosition) {
  // The `-h` stands where the value of `--model` belongs, yet it is still read as a call for help.
  CliRun r = run({"render-maps", "--date", "20240101", "--model", "-h"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, render_maps_usage_text());
  EXPECT_TRUE(r.last_command.empty());
  // The unknown `--bogus` comes first and is not reported, so a help word takes precedence over
  // option errors. These lines also cover the short command aliases.
  EXPECT_EQ(run({"meteogram-data", "--bogus", "--help"}).out, sample_point_timeseries_usage_text());
  EXPECT_EQ(run({"lightning", "-h"}).out, render_lightning_usage_text());
  EXPECT_EQ(run({"satellite", "-h"}).out, render_satellite_usage_text());
  EXPECT_EQ(run({"domains", "--limit", "--help"}).out, list_domains_usage_text());
}

TEST(AgentCli, ListDomainsArguments) {
  EXPECT_EQ(run({"list-domains"}).out, "kind=- limit=-\n");
  // A repeated option keeps its last value, 7 rather than 5, and a leading plus sign is accepted.
  EXPECT_EQ(run({"domains", "--kind", "city", "--limit", "5", "--limit", "+7"}).out, "kind=city limit=7\n");
  // The command's own error text arrives unchanged, without a prefix.
  EXPECT_EQ(error_of(run({"list-domains", "--kind", "planet"})),
            "ValueError: unsupported domain kind 'planet'");
  EXPECT_EQ(error_of(run({"list-domains", "--limit", "-1"})),
            "invalid --limit value '-1': invalid digit found in string");
  EXPECT_EQ(error_of(run({"list-domains", "--kind"})), "--kind requires a value");
  EXPECT_EQ(error_of(run({"list-domains", "country"})), "unknown list-domains option 'country'");
}

// Covers three families of failure: values that do not parse, unknown options and missing values.
// An unknown option is reported under the main command name, so `render-map` yields "render-maps",
// while a bad value is reported under the option spelling that was typed, such as `--fhours`.
TEST(AgentCli, OptionErrorsCarryTheirExactTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Range errors sit just past or well past the type: 256 for 8 bits, 70000 for 16 bits,
  // 18446744073709551616 for 64 bits. A lone "+" or a leading blank is an invalid digit, not an
  // empty string. List components are quoted with their blanks, as in ' 2e', and an empty
  // component is an error in number lists.
  const Case cases[] = {
      {{"render-maps", "--forecast-hour", "70000"},
       "invalid --forecast-hour value '70000': number too large to fit in target type"},
      {{"render-maps", "--hour", ""}, "invalid --hour value '': cannot parse integer from empty string"},
      {{"render-maps", "--width", "-5"}, "invalid --width value '-5': invalid digit found in string"},
      {{"render-maps", "--width", "+"}, "invalid --width value '+': invalid digit found in string"},
      {{"render-maps", "--width", " 5"}, "invalid --width value ' 5': invalid digit found in string"},
      {{"render-maps", "--cycle", "256"},
       "invalid --cycle value '256': number too large to fit in target type"},
      {{"render-maps", "--domain-jobs", "18446744073709551616"},
       "invalid --domain-jobs value '18446744073709551616': number too large to fit in target type"},
      {{"render-maps", "--bounds", "1,x"}, "invalid --bounds component 'x': invalid float literal"},
      {{"render-maps", "--bounds", "1,,2"},
       "invalid --bounds component '': cannot parse float from empty string"},
      {{"render-lightning", "--bounds", "1, 2e"}, "invalid --bounds component ' 2e': invalid float literal"},
      {{"render-lightning", "--max-age-min", "nan(1)"},
       "invalid --max-age-min value 'nan(1)': invalid float literal"},
      {{"sample-point-timeseries", "--lat", " 40"}, "invalid --lat value ' 40': invalid float literal"},
      {{"sample-point-timeseries", "--forecast-hours", "1,2,"},
       "invalid --forecast-hours component '': cannot parse integer from empty string"},
      {{"point-timeseries", "--fhours", "1,70000"},
       "invalid --fhours component '70000': number too large to fit in target type"},
      {{"render-map", "--frobnicate"}, "unknown render-maps option '--frobnicate'"},
      {{"lightning", "--product", "x"}, "unknown render-lightning option '--product'"},
      {{"render-goes-satellite", "x"}, "unknown render-satellite option 'x'"},
      {{"meteogram-data", "--bounds", "1,2,3,4"}, "unknown sample-point-timeseries option '--bounds'"},
      {{"render-maps", "--domain"}, "--domain requires a value"},
      {{"render-maps", "--request"}, "--request requires a value"},
      {{"render-maps", "--request-json"}, "--request-json requires a value"},
  };
  for (const Case& c : cases) {
    CliRun r = run(c.args);
    EXPECT_EQ(error_of(r), c.message) << ::testing::PrintToString(c.args);
    // A rejected argument list must neither reach a command nor print anything.
    EXPECT_TRUE(r.last_command.empty());
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(AgentCli, RenderMapsRequestBuilding) {
  struct Case {
    std::vector<std::string> args;
    const char* json;
  };
  // Product lists accumulate over repeats, are trimmed and lose empty pieces, while `--bounds` and
  // the hour options keep the last value. One domain fills `domain`, several fill `domains`. The
  // selector follows whichever of `--member` and `--stat` came last, yet both values are kept. An
  // option's value may itself look like an option, as in `--domain --bounds`. Three bounds or
  // cycle 24 pass, since parsing checks number types, not meaning. A request document discards
  // earlier options and ends the reading of later ones.
  const Case cases[] = {
      {{"render-maps"}, "{}"},
      {{"render-maps", "--product", "one,two", "--product", " three,,four "},
       R"({"products":["one","two","three","four"]})"},
      {{"render-maps", "--product", ""}, "{}"},
      {{"render-maps", "--domain", "conus"}, R"({"domain":"conus"})"},
      {{"render-maps", "--domain", "conus,california"}, R"({"domains":["conus","california"]})"},
      {{"render-maps", "--domain", "conus", "--region", "california"},
       R"({"domains":["conus","california"]})"},
      {{"render-maps", "--domain", "--bounds"}, R"({"domain":"--bounds"})"},
      {{"render-maps", "--hour", "6", "--forecast-hour", "+7", "--cycle", "24"},
       R"({"cycle_utc":24,"forecast_hour":7})"},
      {{"render-maps", "--member", "3", "--stat", "mean"},
       R"({"ensemble":{"selector":"stat","member_index":3,"stat":"mean"}})"},
      {{"render-maps", "--stat", "p90", "--member", "1"},
       R"({"ensemble":{"selector":"member","member_index":1,"stat":"p90"}})"},
      {{"render-maps", "--bounds", "1,2,3", "--no-cache", "--out", "", "--width", "5"},
       R"({"bounds":[1.0,2.0,3.0],"out_dir":"","no_cache":true,"output_width":5})"},
      {{"render-maps", "--bounds", " -125 , -66,24,5e1", "--bounds", "inf,-Infinity,NaN,1e400"},
       R"({"bounds":[Infinity,-Infinity,NaN,Infinity]})"},
      {{"render-maps", "--request-json", R"({"model":"gfs","zzz":[1]})", "--bogus"}, R"({"model":"gfs"})"},
      {{"render-maps", "--model", "hrrr", "--request-json", "{}"}, "{}"},
  };
  for (const Case& c : cases) {
    CliRun r = run(c.args);
    ASSERT_TRUE(r.result) << error_of(r) << " " << ::testing::PrintToString(c.args);
    std::string expected = c.json;
    // The table row names the values the parser should yield, but the output can only confirm that
    // four non-finite numbers arrived, not which ones.
    if (expected.find("Infinity") != std::string::npos) {
      expected = R"({"bounds":[null,null,null,null]})";  // nlohmann writes non-finite numbers as null
    }
    EXPECT_EQ(r.out, expected + "\n") << ::testing::PrintToString(c.args);
  }
}

TEST(AgentCli, OtherRequestCommandsBuildTheirDocuments) {
  // Unlike render-maps, this command holds a single domain, so `--region b` replaces `a` instead
  // of forming a list. The value -1.5 is taken as a number despite its leading dash.
  EXPECT_EQ(run({"render-lightning", "--domain", "a", "--region", "b", "--max-age-min", "-1.5",
                 "--high-speed-png", "--width", "10"})
                .out,
            R"({"domain":"b","max_age_min":-1.5,"width":10,"high_speed_png":true})"
            "\n");
  // `--product` and `--products` feed the same list, whereas the two sector spellings overwrite
  // each other.
  EXPECT_EQ(run({"satellite", "--product", "a,b", "--products", "c", "--sector", "meso1", "--abi-sector",
                 "conus", "--sequence-count", "8", "--no-glm"})
                .out,
            R"({"sector":"conus","products":["a","b","c"],"sequence_count":8,"no_glm":true})"
            "\n");
  // The second hour list replaces the first, leaving [6], while variables accumulate and the empty
  // piece after "rh," is dropped. The first hour list has blanks around its numbers and raises no
  // error.
  EXPECT_EQ(run({"sample-point-timeseries", "--lat", "40.5", "--longitude", "-100", "--fhours", "1, 2 ,3",
                 "--forecast-hours", "6", "--variable", "t2m", "--variables", "rh,", "--method", "nearest"})
                .out,
            R"({"lat":40.5,"lon":-100.0,"forecast_hours":[6],"variables":["t2m","rh"],"method":"nearest"})"
            "\n");
}

// Gives each test a folder of its own files, created before the test and removed with its contents
// afterwards.
class RequestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("corvane_cli_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    // Binary mode keeps the bytes as given, which the invalid UTF-8 case relies on. The temporary
    // stream closes at the end of the statement, so the file is complete before its path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(RequestFile, RequestFileReplacesTheWholeRequest) {
  // One file serves two commands: each keeps the key it knows and drops the other, so render-maps
  // prints the model and render-satellite the compression.
  const std::string path = write("f.json", R"({"model":"gfs","png_compression":"fast"})");
  CliRun r = run({"render-maps", "--model", "hrrr", "--request", path, "--bogus"});
  EXPECT_EQ(r.out, "{\"model\":\"gfs\"}\n");
  CliRun sat = run({"render-satellite", "--request", path});
  EXPECT_EQ(sat.out, "{\"png_compression\":\"fast\"}\n");

  const std::string missing = (dir_ / "missing.json").string();
  EXPECT_EQ(error_of(run({"render-maps", "--request", missing})),
            "failed to read request file '" + missing + "': No such file or directory");
  // The byte 0xE9 opens a multi-byte UTF-8 sequence, but a quote follows it, so the text is not
  // valid UTF-8.
  const std::string latin = write("latin.json", "{\"model\":\"\xe9\"}");
  EXPECT_EQ(error_of(run({"render-maps", "--request", latin})),
            "failed to read request file '" + latin + "': stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(run({"render-maps", "--request", dir_.string()})),
            "failed to read request file '" + dir_.string() + "': Is a directory");
  // This device never reaches an end of file, so the read has to stop at the size limit, 64 MiB,
  // for the test to finish.
  EXPECT_EQ(error_of(run({"render-maps", "--request", "/dev/zero"})),
            "failed to read request file '/dev/zero': request file is larger than 67108864 bytes");
  // The repeated key sits on the second line, and the column is that of its closing quote:
  // `"model"` is seven characters long.
  const std::string twice = write("twice.json", "{\"model\":\"a\",\n\"model\":\"b\"}");
  EXPECT_EQ(error_of(run({"render-maps", "--request", twice})),
            "invalid request JSON in '" + twice + "': duplicate field `model` at line 2 column 7");
  // Inline documents get the same kind of message without a file name. Only the start is compared,
  // leaving the exact column open.
  EXPECT_THAT(error_of(run({"lightning", "--request-json", "{\"width\":1.5}"})),
              StartsWith("invalid request JSON: invalid type: floating point `1.5`, expected u32 at line 1"));
  EXPECT_THAT(error_of(run({"satellite", "--request-json", "{\"png_compression\":\"Fast\"}"})),
              StartsWith("invalid request JSON: unknown variant `Fast`, expected one of `default`, `fast`, "
                         "`fastest`"));
  EXPECT_THAT(error_of(run({"meteogram-data", "--request-json", "{} {}"})),
              StartsWith("invalid request JSON: trailing characters at line 1 column"));
  // Whitespace after the document is accepted, in contrast to the second object above.
  EXPECT_EQ(run({"meteogram-data", "--request-json", "{\"point\":{\"lat_deg\":1}}\n"}).out,
            "{\"point\":{\"lat_deg\":1}}\n");
}

TEST(AgentCli, CommandFailuresAndOutputFaults) {
  // Only the two commands used below are set; the other members keep their initial state and must
  // not be reached.
  AgentCommands commands;
  commands.render_maps = [](RenderMapsRequestJson) -> CommandResult {
    return std::unexpected(std::string("RuntimeError: render_maps_json is not available in this build"));
  };
  commands.capabilities = []() -> CommandResult { return std::string("{}"); };
  std::string out;
  auto sink = [&](std::string_view text) {
    out.append(text);
    return std::error_code{};
  };
  const std::vector<std::string> maps = {"corvane", "render-maps", "--date", "20240101"};
  auto failed = run_agent_cli(maps, commands, sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "RuntimeError: render_maps_json is not available in this build");
  // This flag separates a command that failed from a sink that could not take the text, so a
  // caller can treat the two differently.
  EXPECT_FALSE(failed.error().output_fault);
  EXPECT_TRUE(out.empty());

  const std::vector<std::string> caps = {"corvane", "capabilities"};
  // The command succeeds here, and the failure comes from the sink reporting a broken pipe.
  auto broken = run_agent_cli(caps, commands,
                              [](std::string_view) { return std::make_error_code(std::errc::broken_pipe); });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().output_fault);
}

TEST(CliValues, NumberParsersFollowTheirGrammar) {
  // The second argument is the largest accepted value, itself included.
  EXPECT_EQ(parse_unsigned("0", 255), 0u);
  EXPECT_EQ(parse_unsigned("255", 255), 255u);
  // Range is judged by value, not by digit count: leading zeros make this longer than the limit's
  // own text, yet it still fits.
  EXPECT_EQ(parse_unsigned("+0018446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parse_unsigned("18446744073709551616", UINT64_MAX).error(),
            "number too large to fit in target type");
  EXPECT_EQ(parse_unsigned("1_0", 255).error(), "invalid digit found in string");
  // A minus sign is refused even before zero.
  EXPECT_EQ(parse_unsigned("-0", 255).error(), "invalid digit found in string");
  // A digit on one side of the point is enough, and the words for infinity and NaN match in any
  // case shown here.
  for (std::string_view ok : {"1", "+1.5", "-.5", "1.", "1e5", "1E-5", "INF", "-infinity", "NaN", "0.1e+2"}) {
    EXPECT_TRUE(parse_f64(ok)) << ok;
  }
  // A lone point, an exponent without digits, a cut-off word and trailing characters are refused;
  // the whole text must match.
  for (std::string_view bad : {".", "e5", "1e", "0x10", "1.5f", "infinit", "+-1", "1 ", "nan()"}) {
    EXPECT_EQ(parse_f64(bad).error(), "invalid float literal") << bad;
  }
  // Values too small or too large for a double become zero or infinity instead of errors.
  EXPECT_EQ(*parse_f64("1e-400"), 0.0);
  EXPECT_EQ(*parse_f64("-1e400"), -INFINITY);
  EXPECT_EQ(*parse_f64("0.1"), 0.1);
  // A non-empty start shows that new pieces are appended. U+2003 is a Unicode space, so trimming
  // reaches beyond ASCII blanks.
  std::vector<std::string> list = {"x"};
  extend_comma_values(list, " a ,, b,\u2003c\u2003,");
  EXPECT_THAT(list, ElementsAre("x", "a", "b", "c"));
}

}  // namespace
}  // namespace corvane_agent
