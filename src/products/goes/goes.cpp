/*
 * Turns the text of GOES object names into typed values, and a satellite designation into its
 * bucket name, by string work alone. parse_goes_abi_filename uses most of the rest: it cuts the
 * last path component at underscores and hands the fields to parse_product_mode_channel,
 * GoesSatellite::parse and parse_goes_timestamp. Numbers end in read_unsigned, which reports
 * failure as an empty optional, and its callers decide whether that becomes an error or an unset
 * field. No state is shared, so the parsers can be called in any order.
 */
#include "products/goes/goes.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace corvane_products::satellite::goes {

namespace {

using namespace std::chrono;

// Optional '+', then one or more ASCII digits; the value must fit `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  // Only one sign is dropped, so "+5" gives 5, while "+" fails the empty check below and "++5"
  // fails at its second sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long run of digits stops here before the 64-bit value can wrap
    // for the limits used in this file.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<std::int32_t> read_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The limit is one above the largest int32 so that "-2147483648" passes; the same magnitude
  // without a minus is refused by the next line.
  const auto magnitude = read_unsigned(text, 2147483648ULL);
  if (!magnitude || (!negative && *magnitude > 2147483647ULL)) return std::nullopt;
  // Negated in 64 bits, because a magnitude of 2147483648 does not fit an int32 before its sign is
  // applied.
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*magnitude))
                  : static_cast<std::int32_t>(*magnitude);
}

// The last plain component of a path; empty when there is none (empty path, root, ".", "..").
std::string_view last_component(std::string_view path) {
  // Each further round works on a shorter path, so the loop ends. "a/b/." loses its "." and then
  // yields "b", whereas "a/.." yields nothing.
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // An inner "." component is no name of its own: the one before it is the last.
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (last == "." || last == "..") return {};
    return last;
  }
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

GoesParseError error(std::string message) {
  return GoesParseError(std::move(message));
}

}  // namespace

std::string GoesParseError::debug() const {
  return fmt::format("GoesParseError({})", corvane_core::debug_quote(message_));
}

GoesSatellite GoesSatellite::parse(std::string_view text) {
  const std::string t = ascii_uppercase(corvane_core::trim_unicode_whitespace(text));
  GoesSatellite s;
  static constexpr std::array<std::string_view, 4> kNumbers = {"16", "17", "18", "19"};
  for (std::size_t i = 0; i < kNumbers.size(); ++i) {
    const std::string n(kNumbers[i]);
    if (t == "G" + n || t == "GOES" + n || t == "GOES-" + n) {
      // The index doubles as the enum value, so kNumbers must keep the order of Kind: "18" is at
      // index 2, which is G18.
      s.kind_ = static_cast<Kind>(i);
      return s;
    }
  }
  s.kind_ = Kind::Other;
  // Set only for Other. Known satellites keep it empty, so "g16" and "GOES-16" compare equal under
  // the defaulted operator.
  s.other_ = t;
  return s;
}

std::string GoesSatellite::as_str() const {
  switch (kind_) {
    case Kind::G16:
      return "G16";
    case Kind::G17:
      return "G17";
    case Kind::G18:
      return "G18";
    case Kind::G19:
      return "G19";
    case Kind::Other:
      break;
  }
  return other_;
}

ProductModeChannel parse_product_mode_channel(std::string_view id) {
  ProductModeChannel out{std::string(id), std::nullopt, std::nullopt};
  // The mode is sought after the last hyphen only, since the product itself holds hyphens.
  // "ABI-L2-CMIPF-M6C13" gives product "ABI-L2-CMIPF", mode 6 and channel 13; "GLM-L2-LCFA" has no
  // 'M' there and stays whole.
  const std::size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash + 1 >= id.size() || id[dash + 1] != 'M') return out;
  out.product = std::string(id.substr(0, dash));
  const std::string_view rest = id.substr(dash + 2);
  const std::size_t c = rest.find('C');
  const auto as_u8 = [](std::string_view text) -> std::optional<std::uint8_t> {
    const auto v = read_unsigned(text, 255);
    if (!v) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
  };
  if (c == std::string_view::npos) {
    out.mode = as_u8(rest);
  } else {
    // Text that is not a number up to 255 leaves its field unset without an error, and the product
    // stays cut at the hyphen.
    out.mode = as_u8(rest.substr(0, c));
    out.channel = as_u8(rest.substr(c + 1));
  }
  return out;
}

std::expected<std::uint32_t, GoesParseError> parse_u32(std::string_view component,
                                                       std::string_view timestamp) {
  // The error quotes the whole timestamp rather than the component that failed.
  const auto v = read_unsigned(component, 4294967295ULL);
  if (!v) return std::unexpected(error(fmt::format("invalid GOES timestamp component in {}", timestamp)));
  return static_cast<std::uint32_t>(*v);
}

std::expected<UtcTime, GoesParseError> parse_goes_timestamp(std::string_view text) {
  if (text.empty() || (text.front() != 's' && text.front() != 'e' && text.front() != 'c')) {
    return std::unexpected(error(fmt::format("GOES timestamp missing prefix: {}", text)));
  }
  // Fifteen bytes are the prefix letter and fourteen digits: year 4, day of year 3, hour, minute
  // and second 2 each, tenths 1. Bytes after these are ignored.
  if (text.size() < 15) return std::unexpected(error(fmt::format("GOES timestamp too short: {}", text)));
  const std::string_view digits = text.substr(1, 14);
  const auto component_error = [&] {
    return std::unexpected(error(fmt::format("invalid GOES timestamp component in {}", text)));
  };
  const auto year = read_signed(digits.substr(0, 4));
  if (!year) return component_error();
  std::array<std::uint32_t, 5> parts{};  // day, hour, minute, second, tenths
  // Offset and length of each part within `digits`, in the order in which `parts` is unpacked
  // below.
  const std::array<std::pair<std::size_t, std::size_t>, 5> spans = {
      std::pair{4, 3}, std::pair{7, 2}, std::pair{9, 2}, std::pair{11, 2}, std::pair{13, 1}};
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto v = parse_u32(digits.substr(spans[i].first, spans[i].second), text);
    if (!v) return std::unexpected(v.error());
    parts[i] = *v;
  }
  const auto [doy, hour, minute, second, tenths] = parts;
  const std::chrono::year y{*year};
  const unsigned year_days = y.is_leap() ? 366 : 365;
  // Day 366 passes only in a leap year, so 2024366 is accepted and 2023366 is refused.
  if (!y.ok() || doy == 0 || doy > year_days) {
    return std::unexpected(error(fmt::format("invalid GOES day-of-year timestamp: {}", text)));
  }
  if (hour >= 24 || minute >= 60 || second >= 60) {
    return std::unexpected(error(fmt::format("invalid GOES timestamp clock: {}", text)));
  }
  // The day of year counts from 1, hence the subtraction. "s20240611230205" is day 61 of 2024:
  // January 1 plus 60 days is March 1, at 12:30:20.5.
  const sys_days day = sys_days(y / January / 1) + days(doy - 1);
  return UtcTime(day) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(100 * tenths);
}

std::expected<GoesAbiFilename, GoesParseError> parse_goes_abi_filename(std::string_view path) {
  const std::string_view name = last_component(path);
  // An empty name, as from a path ending in "..", gets this same error.
  if (name.empty() || !corvane_core::is_valid_utf8(name))
    return std::unexpected(error("GOES filename is not valid UTF-8"));
  std::string_view stem = name;
  if (stem.ends_with(".nc")) stem.remove_suffix(3);
  std::vector<std::string_view> fields;
  // Empty fields are kept, so a doubled underscore shifts no later field into the wrong place. At
  // least one field is always pushed, which makes fields[0] valid even for an empty stem.
  for (std::size_t start = 0;;) {
    const std::size_t u = stem.find('_', start);
    fields.push_back(stem.substr(start, u == std::string_view::npos ? std::string_view::npos : u - start));
    if (u == std::string_view::npos) break;
    start = u + 1;
  }
  if (fields[0] != "OR")
    return std::unexpected(error(fmt::format("GOES filename missing OR product prefix: {}", stem)));
  static constexpr std::array<std::string_view, 5> kMissing = {"product id", "satellite id", "start time",
                                                               "end time", "created time"};
  // Names the first absent field: "OR_ABI" has two fields and reports the satellite id. Once the
  // loop passes, fields[1] to fields[5] exist and can be indexed; further fields are ignored.
  for (std::size_t i = 0; i < kMissing.size(); ++i) {
    if (fields.size() <= i + 1) {
      return std::unexpected(error(fmt::format("GOES filename missing {}: {}", kMissing[i], stem)));
    }
  }
  GoesAbiFilename out;
  auto pmc = parse_product_mode_channel(fields[1]);
  out.product = std::move(pmc.product);
  out.mode = pmc.mode;
  out.channel = pmc.channel;
  // An unknown satellite does not fail the name; it is kept as Other with its text.
  out.satellite = GoesSatellite::parse(fields[2]);
  for (auto [field, target] : {std::pair{fields[3], &out.start}, std::pair{fields[4], &out.end},
                               std::pair{fields[5], &out.created}}) {
    auto t = parse_goes_timestamp(field);
    if (!t) return std::unexpected(t.error());
    *target = *t;
  }
  return out;
}

std::expected<std::string, GoesParseError> goes_bucket_for_satellite(std::string_view text) {
  std::string t = corvane_core::ascii_lowercase(corvane_core::trim_unicode_whitespace(text));
  // With hyphens gone, "GOES-18", "goes18" and "g-18" need only the two spellings tested below.
  std::erase(t, '-');
  for (std::string_view n : {"16", "17", "18", "19"}) {
    if (t == fmt::format("g{}", n) || t == fmt::format("goes{}", n))
      return fmt::format("{}{}", kBucketFamilyPrefix, n);
  }
  // The family name loses its hyphen too, to match the stripped input. "noaa-goes18" arrives as
  // "noaagoes18", and the return below puts the prefix with its hyphen back before "18".
  std::string family(kBucketFamilyPrefix);
  std::erase(family, '-');
  // A bucket of the family named directly. The name becomes part of a host name and a path, so only
  // what a bucket name can hold is accepted.
  const bool bucket_like = t.size() >= 8 && t.size() <= 63 && std::all_of(t.begin(), t.end(), [](char c) {
                             return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
                           });
  if (bucket_like && t.starts_with(family)) return std::string(kBucketFamilyPrefix) + t.substr(family.size());
  return std::unexpected(error(fmt::format("unsupported GOES satellite: {}", text)));
}

}  // namespace corvane_products::satellite::goes
