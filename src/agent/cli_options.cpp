/*
 * Turns the arguments that follow a command word into that command's argument struct or request
 * document. The request commands share one loop, which either hands over a complete JSON document
 * or passes an option to the command's own table. A table entry picks a value kind, and that
 * helper takes the next argument, parses it and stores it under its key. The loop and the helpers
 * share one index by reference, so whoever reads a value moves the index past it. List options
 * collect in vectors beside the request and become keys once the loop has ended. Failures travel
 * up as finished message texts, and the first one ends the parse.
 */
#include "agent/cli_options.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace corvane_agent {

namespace {

// The result converts to a CliResult of whatever value type the calling function returns, so one
// helper serves them all.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF, and a char from non-ASCII input may be negative.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal float grammar: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits], or
// [sign] inf | infinity | nan.
bool float_syntax(std::string_view text) {
  // A single index walks the text through the grammar from left to right; each part moves it on
  // only over characters that belong there, and the last line checks that nothing is left over.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    ++i;
  }
  // The words are compared after the sign, so "-INF" and "+nan" pass. Anything else starting with
  // a letter, such as "infinit", finds no digits below and is refused.
  const std::string_view rest = text.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan")) {
    return true;
  }
  // Counts digits on both sides of the point together, which is why "5." and ".5" are both
  // accepted while "." and "e5" are not.
  std::size_t digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    ++i;
    ++digits;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      ++i;
    }
    // An exponent letter must be followed by at least one digit: "1e5" and "1e-5" pass, "1e" and
    // "1e+" fail.
    std::size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
      ++exponent_digits;
    }
    if (exponent_digits == 0) {
      return false;
    }
  }
  // Rejects trailing characters: "1.5x" stops with the index at 3 while the size is 4.
  return i == text.size();
}

// Keeps empty pieces, so "a,,b" gives "a", "" and "b", and an empty text gives one empty piece;
// callers decide whether an empty piece is an error. The pieces are views into the given text,
// which must outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// Shared body of the unsigned option parsers. The largest value of T is the parser's limit, so the
// narrowing cast at the end can't lose bits: for a u8, "300" fails in parse_unsigned and never
// reaches the cast.
template <class T>
CliResult<T> parse_cli_unsigned(Arguments args, std::size_t& cursor, std::string_view option) {
  auto value = next_cli_value(args, cursor, option);
  if (!value) {
    return std::unexpected(value.error());
  }
  auto parsed = parse_unsigned(*value, std::numeric_limits<T>::max());
  if (!parsed) {
    return fail(fmt::format("invalid {} value '{}': {}", option, *value, parsed.error()));
  }
  return static_cast<T>(*parsed);
}

// Reads a request file whole, as UTF-8 text, refusing files beyond kMaxRequestFileBytes.
CliResult<std::string> read_request_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program the process may start
  // meanwhile. Each path out of the function after a successful open closes it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(std::strerror(errno));
  }
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal that interrupts the read is no failure; the same read is simply tried again.
      if (errno == EINTR) {
        continue;
      }
      // errno is copied first because close may overwrite it, and the message must name the read
      // error.
      const int error = errno;
      ::close(fd);
      return fail(std::strerror(error));
    }
    // Zero bytes means end of file. An empty file therefore leaves an empty text, which goes on to
    // the JSON reader.
    if (got == 0) {
      break;
    }
    // Checked before the append, so the text never grows beyond the limit. A file of exactly
    // kMaxRequestFileBytes is still accepted. Counting the bytes actually read also covers pipes
    // and devices, which report no useful size in advance.
    if (text.size() + static_cast<std::size_t>(got) > kMaxRequestFileBytes) {
      ::close(fd);
      return fail(fmt::format("request file is larger than {} bytes", kMaxRequestFileBytes));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Validated only once the text is complete, since a multi-byte character may be split between
  // two reads.
  if (!corvane_core::is_valid_utf8(text)) {
    return fail("stream did not contain valid UTF-8");
  }
  return text;
}

// The shared part of every request command's loop: `--request PATH` and `--request-json TEXT`
// replace the whole request (Done), any other option goes to the command's own table.
enum class Step { Next, Done, Unknown };

// Runs a command's arguments through its table. The read function turns JSON text into a document,
// and apply handles one option, moving the cursor if it takes a value. Both are taken by value,
// but the callers' lambdas capture by reference, so the copies still write to the callers' lists
// and flags.
template <class R, class Reader, class Apply>
CliResult<R> run_option_loop(Arguments args, std::string_view command, Reader read, Apply apply,
                             R request = R{}) {
  // The increment steps over the last argument consumed. With "--width 800 --no-cache" the cursor
  // starts at 0, the width helper moves it to 1 for "800", and the increment lands on 2.
  for (std::size_t cursor = 0; cursor < args.size(); ++cursor) {
    // Bound to the argument itself, not to the cursor's position, so it still names the option in
    // messages after the cursor has moved on to the value.
    const std::string& option = args[cursor];
    if (option == "--request" || option == "--request-json") {
      auto value = next_cli_value(args, cursor, option);
      if (!value) {
        return std::unexpected(value.error());
      }
      // Either form ends the loop at once. Options before it must have parsed, but their values
      // are dropped with the local request; arguments after it are not looked at, not even for
      // unknown names.
      if (option == "--request") {
        auto text = read_request_file(*value);
        if (!text) {
          return fail(fmt::format("failed to read request file '{}': {}", *value, text.error()));
        }
        auto document = read(*text);
        if (!document) {
          // The file form names the path in its message, while the inline form below has no path
          // to name.
          return fail(fmt::format("invalid request JSON in '{}': {}", *value, document.error().message()));
        }
        return std::move(*document);
      }
      auto document = read(*value);
      if (!document) {
        return fail(fmt::format("invalid request JSON: {}", document.error().message()));
      }
      return std::move(*document);
    }
    // A failed step already carries its full message and is passed on unchanged. Only the unknown
    // case is worded here, because the table does not know the command's name.
    auto step = apply(option, cursor, request);
    if (!step) {
      return std::unexpected(step.error());
    }
    if (*step == Step::Unknown) {
      return fail(fmt::format("unknown {} option '{}'", command, option));
    }
  }
  return request;
}

// Option-table helpers: each stores one value kind under its key.
struct Cursor {
  Arguments args;
  // A reference to the loop's own index: taking a value here is what makes the loop skip it. The
  // object is built afresh for each option and must not outlive that step.
  std::size_t& cursor;
  const std::string& option;

  CliResult<Step> text(std::optional<std::string>& out) const {
    auto value = next_cli_value(args, cursor, option);
    if (!value) {
      return std::unexpected(value.error());
    }
    // The text is stored as given, without trimming, and an empty argument stores an empty string
    // rather than leaving the key absent. A repeated option replaces the earlier value.
    out = std::move(*value);
    return Step::Next;
  }
  CliResult<Step> f64(std::optional<double>& out) const {
    return store(parse_cli_f64(args, cursor, option), out);
  }
  CliResult<Step> u8(std::optional<std::uint8_t>& out) const {
    return store(parse_cli_u8(args, cursor, option), out);
  }
  CliResult<Step> u16(std::optional<std::uint16_t>& out) const {
    return store(parse_cli_u16(args, cursor, option), out);
  }
  CliResult<Step> u32(std::optional<std::uint32_t>& out) const {
    return store(parse_cli_u32(args, cursor, option), out);
  }
  CliResult<Step> u64(std::optional<std::uint64_t>& out) const {
    return store(parse_cli_u64(args, cursor, option), out);
  }
  // Unlike the single-value helpers this one adds to what is there, so "--product a --product b,c"
  // collects a, b and c.
  CliResult<Step> list(std::vector<std::string>& out) const {
    auto value = next_cli_value(args, cursor, option);
    if (!value) {
      return std::unexpected(value.error());
    }
    extend_comma_values(out, *value);
    return Step::Next;
  }
  CliResult<Step> bounds(std::optional<std::vector<double>>& out) const {
    auto value = next_cli_value(args, cursor, option);
    if (!value) {
      return std::unexpected(value.error());
    }
    return store(parse_comma_f64s(*value), out);
  }
  // Takes no value and leaves the cursor alone, so it needs no object. It can only set true;
  // leaving the option out keeps the key absent rather than false.
  static CliResult<Step> flag(std::optional<bool>& out) {
    out = true;
    return Step::Next;
  }

  // Common ending of the typed helpers: an error passes through and leaves the key untouched, a
  // value overwrites whatever an earlier use of the option stored.
  template <class T>
  static CliResult<Step> store(CliResult<T> value, std::optional<T>& out) {
    if (!value) {
      return std::unexpected(value.error());
    }
    out = std::move(*value);
    return Step::Next;
  }
};

// Tests an option against its accepted spellings. The match is exact and case-sensitive, and forms
// such as "--width=800" match nothing.
bool is(const std::string& option, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), option) != names.end();
}

// Lists live beside the request until the loop ends: only non-empty ones become keys.
void move_list(std::vector<std::string>& list, std::optional<std::vector<std::string>>& key) {
  if (!list.empty()) {
    key = std::move(list);
  }
}

}  // namespace

// Accumulates the digits by hand so that the limit is checked before each step. The maximum must
// be at least 9, or the subtraction below could wrap; the callers here pass 255 or more.
CliResult<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum) {
  if (text.empty()) {
    return fail("cannot parse integer from empty string");
  }
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
  }
  // A lone "+" ends here with the invalid digit message, as do "-1", " 5" and "0x10". Leading
  // zeros are fine: "007" gives 7.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return fail("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rearranges value * 10 + digit > maximum so that nothing can overflow, even at the 64-bit
    // limit. With a maximum of 255, "255" reaches value 25 and digit 5, and 250 / 10 = 25 lets it
    // through; "256" gives 249 / 10 = 24, and 25 is refused.
    if (value > (maximum - digit) / 10) {
      return fail("number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return value;
}

CliResult<double> parse_f64(std::string_view text) {
  if (text.empty()) {
    return fail("cannot parse float from empty string");
  }
  // The grammar is checked first because std::from_chars alone would accept a valid prefix of the
  // text, and also forms such as "nan(1)".
  if (!float_syntax(text)) {
    return fail("invalid float literal");
  }
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed here. A second
  // sign can't follow, since the grammar allows just one.
  std::string_view body = text.front() == '+' ? text.substr(1) : text;
  double value = 0.0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Beyond the double range: overflow gives an infinity, underflow a signed zero.
    const std::string copy(body);
    // std::from_chars leaves the value unchanged when it is out of range, so a second conversion
    // has to supply it. strtod needs a terminated string, which a view does not promise, hence the
    // copy. "1e999" thus succeeds with infinity instead of failing.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return fail("invalid float literal");
  }
  return value;
}

CliResult<std::string> next_cli_value(Arguments args, std::size_t& cursor, std::string_view option) {
  // Written as cursor + 1 rather than size() - 1, which would wrap for an empty span. On failure
  // the cursor stays where it was.
  if (cursor + 1 >= args.size()) {
    return fail(fmt::format("{} requires a value", option));
  }
  ++cursor;
  // The next argument is taken whatever it looks like, even with a leading dash. That lets "--lon
  // -97.5" work, and it also means "--kind --limit" stores "--limit" as the kind.
  return args[cursor];
}

CliResult<double> parse_cli_f64(Arguments args, std::size_t& cursor, std::string_view option) {
  auto value = next_cli_value(args, cursor, option);
  if (!value) {
    return std::unexpected(value.error());
  }
  auto parsed = parse_f64(*value);
  if (!parsed) {
    return fail(fmt::format("invalid {} value '{}': {}", option, *value, parsed.error()));
  }
  return *parsed;
}

CliResult<std::uint8_t> parse_cli_u8(Arguments args, std::size_t& cursor, std::string_view option) {
  return parse_cli_unsigned<std::uint8_t>(args, cursor, option);
}
CliResult<std::uint16_t> parse_cli_u16(Arguments args, std::size_t& cursor, std::string_view option) {
  return parse_cli_unsigned<std::uint16_t>(args, cursor, option);
}
CliResult<std::uint32_t> parse_cli_u32(Arguments args, std::size_t& cursor, std::string_view option) {
  return parse_cli_unsigned<std::uint32_t>(args, cursor, option);
}
CliResult<std::uint64_t> parse_cli_u64(Arguments args, std::size_t& cursor, std::string_view option) {
  return parse_cli_unsigned<std::uint64_t>(args, cursor, option);
}

// Empty pieces are errors here: "1,,2" fails on its second piece, and an empty text fails on its
// only one. The number of values is not checked. The message has the option name built in, so this
// parser suits --bounds alone.
CliResult<std::vector<double>> parse_comma_f64s(std::string_view text) {
  std::vector<double> values;
  for (std::string_view piece : split_commas(text)) {
    // Trimming allows spaces after the commas, as in "-100, 30, -90, 40". The error message shows
    // the piece untrimmed, just as it was typed.
    auto value = parse_f64(corvane_core::trim_unicode_whitespace(piece));
    if (!value) {
      return fail(fmt::format("invalid --bounds component '{}': {}", piece, value.error()));
    }
    values.push_back(*value);
  }
  return values;
}

CliResult<std::vector<std::uint16_t>> parse_comma_hours(std::string_view text, std::string_view option) {
  std::vector<std::uint16_t> hours;
  for (std::string_view piece : split_commas(text)) {
    // 65535 is the largest u16, which makes the cast below lossless. Order and duplicates are
    // kept, so "6,0,6" gives 6, 0, 6.
    auto value = parse_unsigned(corvane_core::trim_unicode_whitespace(piece), 65535);
    if (!value) {
      return fail(fmt::format("invalid {} component '{}': {}", option, piece, value.error()));
    }
    hours.push_back(static_cast<std::uint16_t>(*value));
  }
  return hours;
}

void extend_comma_values(std::vector<std::string>& list, std::string_view text) {
  for (std::string_view piece : split_commas(text)) {
    const std::string_view trimmed = corvane_core::trim_unicode_whitespace(piece);
    // Blank pieces are skipped rather than refused, so "a, ,b," appends only a and b. The kept
    // pieces are copied into strings and don't depend on the text's lifetime.
    if (!trimmed.empty()) {
      list.emplace_back(trimmed);
    }
  }
}

// Has its own loop because this command has no request document: --request and --request-json are
// unknown options here.
CliResult<ListDomainsArgs> list_domains_args_from_cli(Arguments args) {
  ListDomainsArgs out;
  for (std::size_t cursor = 0; cursor < args.size(); ++cursor) {
    const std::string& option = args[cursor];
    const Cursor at{args, cursor, option};
    // Starts as Unknown, so an option that matches neither branch falls through to the error
    // below.
    CliResult<Step> step = Step::Unknown;
    if (option == "--kind") {
      step = at.text(out.kind);
    } else if (option == "--limit") {
      step = at.u64(out.limit);
    }
    if (!step) {
      return std::unexpected(step.error());
    }
    if (*step == Step::Unknown) {
      return fail(fmt::format("unknown list-domains option '{}'", option));
    }
  }
  return out;
}

CliResult<RenderMapsRequestJson> render_maps_request_from_cli(Arguments args) {
  // These lists live outside the request because their final keys depend on what was collected
  // over the whole command line.
  std::vector<std::string> domains;
  std::vector<std::string> products;
  std::vector<std::string> direct;
  std::vector<std::string> derived;
  std::vector<std::string> windowed;
  auto apply = [&](const std::string& option, std::size_t& cursor,
                   RenderMapsRequestJson& r) -> CliResult<Step> {
    const Cursor at{args, cursor, option};
    if (is(option, {"--model"})) return at.text(r.model);
    if (is(option, {"--date", "--date-yyyymmdd"})) return at.text(r.date_yyyymmdd);
    if (is(option, {"--cycle", "--cycle-utc"})) return at.u8(r.cycle_utc);
    if (is(option, {"--forecast-hour", "--hour"})) return at.u16(r.forecast_hour);
    if (is(option, {"--source"})) return at.text(r.source);
    if (is(option, {"--source-mode"})) return at.text(r.source_mode);
    if (is(option, {"--domain", "--region"})) return at.list(domains);
    if (is(option, {"--bounds"})) return at.bounds(r.bounds);
    if (is(option, {"--product", "--products"})) return at.list(products);
    if (is(option, {"--direct-recipe", "--direct-recipes"})) return at.list(direct);
    if (is(option, {"--derived-recipe", "--derived-recipes"})) return at.list(derived);
    if (is(option, {"--windowed-product", "--windowed-products"})) return at.list(windowed);
    if (is(option, {"--out", "--out-dir"})) return at.text(r.out_dir);
    if (is(option, {"--cache-dir"})) return at.text(r.cache_dir);
    if (is(option, {"--no-cache"})) return Cursor::flag(r.no_cache);
    if (is(option, {"--width"})) return at.u32(r.output_width);
    if (is(option, {"--height"})) return at.u32(r.output_height);
    if (is(option, {"--place-label-density"})) return at.text(r.place_label_density);
    if (is(option, {"--domain-jobs"})) return at.u64(r.domain_jobs);
    if (is(option, {"--allow-large-heavy-domain"})) return Cursor::flag(r.allow_large_heavy_domain);
    if (is(option, {"--member"})) {
      std::optional<std::uint16_t> member;
      auto step = at.u16(member);
      // The ensemble object is created only after the value has parsed, and an existing one is
      // reused. With "--member 3 --stat mean" both member_index and stat stay set, and the
      // selector ends as "stat" because the later option decides it.
      if (step) {
        auto& ensemble = r.ensemble ? *r.ensemble : r.ensemble.emplace();
        ensemble.member_index = member;
        ensemble.selector = "member";
      }
      return step;
    }
    if (is(option, {"--stat"})) {
      std::optional<std::string> stat;
      auto step = at.text(stat);
      if (step) {
        auto& ensemble = r.ensemble ? *r.ensemble : r.ensemble.emplace();
        ensemble.stat = std::move(stat);
        ensemble.selector = "stat";
      }
      return step;
    }
    return Step::Unknown;
  };
  // Records that the request came from JSON. The loop's result looks the same either way, yet
  // lists gathered before --request must not be mixed into a complete document.
  bool from_document = false;
  auto reader = [&](std::string_view text) {
    from_document = true;
    return read_render_maps_request(text);
  };
  auto request = run_option_loop<RenderMapsRequestJson>(args, "render-maps", reader, apply);
  if (!request || from_document) {
    return request;
  }
  // One name goes to the domain key, several go to domains, and none leaves both absent. "--domain
  // a" sets domain, while "--domain a,b" and "--domain a --domain b" both set domains. Repeated
  // names are kept, so "a,a" counts as two.
  if (domains.size() == 1) {
    request->domain = std::move(domains.front());
  } else if (domains.size() > 1) {
    request->domains = std::move(domains);
  }
  move_list(products, request->products);
  move_list(direct, request->direct_recipes);
  move_list(derived, request->derived_recipes);
  move_list(windowed, request->windowed_products);
  return request;
}

CliResult<RenderGlmLightningRequestJson> render_lightning_request_from_cli(Arguments args) {
  auto apply = [&](const std::string& option, std::size_t& cursor,
                   RenderGlmLightningRequestJson& r) -> CliResult<Step> {
    const Cursor at{args, cursor, option};
    // Stored as one text here, not as a list: commas are not split, and a second --domain replaces
    // the first.
    if (is(option, {"--domain", "--region"})) return at.text(r.domain);
    if (is(option, {"--bounds"})) return at.bounds(r.bounds);
    if (is(option, {"--label"})) return at.text(r.label);
    if (is(option, {"--data-dir"})) return at.text(r.data_dir);
    if (is(option, {"--out", "--out-dir"})) return at.text(r.out_dir);
    if (is(option, {"--max-age-min"})) return at.f64(r.max_age_min);
    if (is(option, {"--width"})) return at.u32(r.width);
    if (is(option, {"--height"})) return at.u32(r.height);
    if (is(option, {"--high-speed-png"})) return Cursor::flag(r.high_speed_png);
    return Step::Unknown;
  };
  // No option of this command collects a list, so the reader is passed directly and the loop's
  // result needs no further step.
  return run_option_loop<RenderGlmLightningRequestJson>(args, "render-lightning",
                                                        &read_render_glm_lightning_request, apply);
}

CliResult<RenderGoesSatelliteRequestJson> render_satellite_request_from_cli(Arguments args) {
  std::vector<std::string> products;
  auto apply = [&](const std::string& option, std::size_t& cursor,
                   RenderGoesSatelliteRequestJson& r) -> CliResult<Step> {
    const Cursor at{args, cursor, option};
    if (is(option, {"--satellite"})) return at.text(r.satellite);
    if (is(option, {"--sector", "--abi-sector"})) return at.text(r.sector);
    if (is(option, {"--abi-product"})) return at.text(r.abi_product);
    // The only option of this table that collects a list; --domain, unlike in render-maps, holds a
    // single text.
    if (is(option, {"--product", "--products"})) return at.list(products);
    if (is(option, {"--domain", "--region"})) return at.text(r.domain);
    if (is(option, {"--bounds"})) return at.bounds(r.bounds);
    if (is(option, {"--label"})) return at.text(r.label);
    if (is(option, {"--auto-bounds"})) return Cursor::flag(r.auto_bounds);
    if (is(option, {"--allow-high-resolution-full-disk"}))
      return Cursor::flag(r.allow_high_resolution_full_disk);
    if (is(option, {"--sequence-count"})) return at.u64(r.sequence_count);
    if (is(option, {"--sequence-gif"})) return Cursor::flag(r.sequence_gif);
    if (is(option, {"--sequence-gif-delay-ms"})) return at.u32(r.sequence_gif_delay_ms);
    if (is(option, {"--width"})) return at.u32(r.width);
    if (is(option, {"--height"})) return at.u32(r.height);
    if (is(option, {"--out", "--out-dir"})) return at.text(r.out_dir);
    if (is(option, {"--cache-dir"})) return at.text(r.cache_dir);
    if (is(option, {"--no-cache"})) return Cursor::flag(r.no_cache);
    if (is(option, {"--scan-lookback-hours"})) return at.u32(r.scan_lookback_hours);
    if (is(option, {"--discovery-retries"})) return at.u32(r.discovery_retries);
    if (is(option, {"--retry-sleep-ms"})) return at.u64(r.retry_sleep_ms);
    if (is(option, {"--skip-scan-id"})) return at.text(r.skip_scan_id);
    if (is(option, {"--no-glm"})) return Cursor::flag(r.no_glm);
    if (is(option, {"--glm-fetch-count"})) return at.u64(r.glm_fetch_count);
    if (is(option, {"--glm-lookback-hours"})) return at.u32(r.glm_lookback_hours);
    if (is(option, {"--glm-max-age-min"})) return at.f64(r.glm_max_age_min);
    if (is(option, {"--high-speed-png"})) return Cursor::flag(r.high_speed_png);
    return Step::Unknown;
  };
  bool from_document = false;
  auto reader = [&](std::string_view text) {
    from_document = true;
    return read_render_goes_satellite_request(text);
  };
  auto request = run_option_loop<RenderGoesSatelliteRequestJson>(args, "render-satellite", reader, apply);
  // The lists are moved in only for a request built from options. A failed result has no request
  // to write to, so it is tested first.
  if (request && !from_document) {
    move_list(products, request->products);
  }
  return request;
}

CliResult<SamplePointTimeseriesRequestJson> sample_point_timeseries_request_from_cli(Arguments args) {
  std::vector<std::string> variables;
  auto apply = [&](const std::string& option, std::size_t& cursor,
                   SamplePointTimeseriesRequestJson& r) -> CliResult<Step> {
    const Cursor at{args, cursor, option};
    if (is(option, {"--lat", "--latitude"})) return at.f64(r.lat);
    if (is(option, {"--lon", "--longitude"})) return at.f64(r.lon);
    if (is(option, {"--model"})) return at.text(r.model);
    if (is(option, {"--source"})) return at.text(r.source);
    if (is(option, {"--date", "--date-yyyymmdd"})) return at.text(r.date_yyyymmdd);
    if (is(option, {"--cycle", "--cycle-utc"})) return at.u8(r.cycle_utc);
    if (is(option, {"--forecast-hour-start", "--fhour-start"})) return at.u16(r.forecast_hour_start);
    if (is(option, {"--forecast-hour-end", "--fhour-end"})) return at.u16(r.forecast_hour_end);
    // Parsed as a whole instead of through the list helper, because the hours are numbers. A
    // second use therefore replaces the first list, whereas --variable adds to its own. The option
    // is passed on so that the message shows the spelling used, --forecast-hours or --fhours.
    if (is(option, {"--forecast-hours", "--fhours"})) {
      auto value = next_cli_value(args, cursor, option);
      if (!value) {
        return std::unexpected(value.error());
      }
      return Cursor::store(parse_comma_hours(*value, option), r.forecast_hours);
    }
    if (is(option, {"--variable", "--variables"})) return at.list(variables);
    if (is(option, {"--method"})) return at.text(r.method);
    if (is(option, {"--cache-dir"})) return at.text(r.cache_dir);
    if (is(option, {"--no-cache"})) return Cursor::flag(r.no_cache);
    return Step::Unknown;
  };
  bool from_document = false;
  auto reader = [&](std::string_view text) {
    from_document = true;
    return read_sample_point_timeseries_request(text);
  };
  auto request =
      run_option_loop<SamplePointTimeseriesRequestJson>(args, "sample-point-timeseries", reader, apply);
  // As with the other list commands, variables given before a JSON document are dropped, and an
  // empty list leaves the key absent.
  if (request && !from_document) {
    move_list(variables, request->variables);
  }
  return request;
}

}  // namespace corvane_agent
