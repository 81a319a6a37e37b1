// ncprobe: inspect NetCDF files with the library's own reader.
//
//   ncprobe header FILE [--strict]               format, dimensions, global attributes and variables
//                                                (type, dimensions, attributes) as JSON; --strict
//                                                builds NetCDF-4 metadata in Strict mode
//   ncprobe read FILE VARIABLE OUT [START COUNT STRIDE]
//                                                the variable's values (or the hyperslab given by comma
//                                                lists, one entry per dimension) as little-endian
//                                                float64 in C order, no scale or offset applied; the
//                                                shape is printed as JSON
//   ncprobe read-each FILE OUT_DIR < NAMES        the same for every variable named on standard input
//                                                (one a line) from one opening of the file: the k-th
//                                                one's values into OUT_DIR/k.f64, and one JSON line
//                                                each, {"shape": [...]} or {"error": "..."}
//
// Failures print the reader's message on standard error and exit with status 1 (2 for usage).
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "varfile/nc_file.hpp"

namespace {

using Json = nlohmann::ordered_json;
using varfile::NcFile;

// The entry is picked by the index of the attribute's variant alternative, so the order here has
// to match the order of the alternatives. Adding or moving one there without changing this list
// would give attributes the wrong type name or read past the end.
constexpr std::string_view kValueTypes[] = {"Byte",  "Char",   "Short", "Int",   "Float",  "Double",
                                            "UByte", "UShort", "UInt",  "Int64", "UInt64", "String"};

// JSON has no notation for NaN or infinity, and nlohmann::json would write either as null. The
// texts keep the three cases apart in the output.
Json number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return v;
}

// Gives an array of objects rather than one object keyed by name, so the attributes keep their
// order and two with the same name would both show.
Json attributes(const std::vector<varfile::NcAttribute>& list) {
  Json out = Json::array();
  for (const auto& a : list) {
    Json value = std::visit(
        [](const auto& v) -> Json {
          using V = std::decay_t<decltype(v)>;
          // The text alternatives are tested first because the floating-point test below names
          // V::value_type, which is only asked for once these two are ruled out.
          if constexpr (std::is_same_v<V, varfile::attr::Chars>) {
            return v.text;
          } else if constexpr (std::is_same_v<V, varfile::attr::Strings>) {
            return v.texts;
          } else if constexpr (std::is_floating_point_v<typename V::value_type>) {
            // Floating-point values go one by one through number(), since a plain conversion would
            // lose NaN and infinity. A single value stays an array: 1.5 comes out as [1.5].
            Json arr = Json::array();
            for (auto x : v) arr.push_back(number(x));
            return arr;
          } else {
            return v;
          }
        },
        a.value);
    out.push_back({{"name", a.name}, {"type", kValueTypes[a.value.index()]}, {"value", std::move(value)}});
  }
  return out;
}

// Needs a file whose root group can be read: value() throws otherwise, so main asks for the root
// group before calling this. Only the root group's own dimensions and variables are listed.
Json header(const NcFile& file) {
  const auto& root = *file.root_group().value();
  Json dims = Json::array();
  for (const auto& d : root.dimensions)
    dims.push_back({{"name", d.name}, {"size", d.size}, {"unlimited", d.is_unlimited}});
  Json vars = Json::array();
  for (const auto& v : root.variables) {
    Json names = Json::array();
    for (const auto& d : v.dimensions) names.push_back(d.name);
    vars.push_back({{"name", v.name},
                    {"type", v.dtype.debug()},
                    {"dimensions", names},
                    {"attributes", attributes(v.attributes)}});
  }
  return {{"format", varfile::format_name(file.format)},
          {"dimensions", dims},
          {"attributes", attributes(root.attributes)},
          {"variables", vars}};
}

// Maps the file first and lets its bytes decide the format. NetCDF-4 is opened from those bytes
// with options; every other detected format goes to the classic reader, where strict has no
// effect.
std::expected<NcFile, varfile::error::Error> open(const std::string& path, bool strict = false) {
  auto map = varfile::classic::MemoryMap::map_file(path);
  if (!map) return std::unexpected(map.error());
  auto format = varfile::detect_format(map->bytes());
  if (!format) return std::unexpected(format.error());
  if (*format == varfile::NcFormat::Nc4) {
    varfile::NcOpenOptions options;
    if (strict) options.metadata_mode = varfile::NcMetadataMode::Strict;
    return NcFile::from_bytes_with_options(map->bytes(), options);
  }
  // The map is moved into the classic reader here, so anything that needs its bytes, such as the
  // format detection, has to come before.
  auto classic = varfile::classic::ClassicFile::from_mmap(std::move(*map), *format);
  if (!classic) return std::unexpected(classic.error());
  return NcFile(NcFile::Inner(std::move(*classic)), *format);
}

// Appends the numbers of a comma list: "0,10,5" adds 0, 10 and 5. Empty text succeeds and adds
// nothing, and one trailing comma is accepted, but an empty entry before a comma, as in ",1",
// fails. After a failure, out still holds the numbers read before the bad entry.
bool parse_list(std::string_view text, std::vector<std::uint64_t>& out) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto part = text.substr(0, comma);
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // Both tests are needed. from_chars reports no error for "12x", it just stops at the x, so the
    // end pointer is compared too; ec covers entries with no digits and values over 64 bits.
    if (ec != std::errc() || p != part.data() + part.size()) return false;
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

int usage() {
  std::cerr << "usage: ncprobe header FILE [--strict]\n       ncprobe read FILE VARIABLE OUT [START COUNT "
               "STRIDE]\n       ncprobe read-each FILE OUT_DIR < NAMES\n";
  return 2;
}

// The values as little-endian float64 into `out`; the write's failure as text.
std::optional<std::string> write_values(const std::string& out, const varfile::NdArrayF64& values) {
  std::vector<std::uint8_t> bytes(values.values.size() * 8);
  for (std::size_t i = 0; i < values.values.size(); ++i) {
    const auto bits = std::bit_cast<std::uint64_t>(values.values[i]);
    // Shifting takes the lowest byte first whatever the host's byte order. 1.0 has the bits
    // 0x3FF0000000000000 and is written as six zero bytes, then F0 and 3F.
    for (int k = 0; k < 8; ++k) bytes[i * 8 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  if (auto ec = corvane_core::write_file_atomic(out, bytes, {.fsync = false}); ec)
    return "cannot write " + out + ": " + ec.message();
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "--strict")) && args[0] == "header") {
    auto file = open(args[1], args.size() == 3);
    if (!file) {
      std::cerr << file.error().message() << "\n";
      return 1;
    }
    if (auto root = file->root_group(); !root) {
      std::cerr << root.error().message() << "\n";
      return 1;
    }
    std::cout << header(*file).dump(2) << "\n";
    return 0;
  }
  if ((args.size() == 4 || args.size() == 7) && args[0] == "read") {
    auto file = open(args[1]);
    if (!file) {
      std::cerr << file.error().message() << "\n";
      return 1;
    }
    std::expected<varfile::NdArrayF64, varfile::error::Error> values;
    if (args.size() == 4) {
      values = file->read_variable_as_f64(args[2]);
    } else {
      std::vector<std::uint64_t> start, count, stride;
      // The loop below indexes all three lists with one counter, so their lengths must agree.
      // Whether that length fits the variable is left to the reader.
      if (!parse_list(args[4], start) || !parse_list(args[5], count) || !parse_list(args[6], stride) ||
          start.size() != count.size() || start.size() != stride.size()) {
        return usage();
      }
      varfile::Selection sel;
      for (std::size_t i = 0; i < start.size(); ++i) {
        // The selection takes an end, not a count, so the end is set one stride past the last
        // wanted index: start 2, count 3, stride 4 gives end 14 for indices 2, 6 and 10. On
        // overflow it becomes the largest value, since a wrapped end could fall before the start.
        std::uint64_t span = 0, end = 0;
        if (__builtin_mul_overflow(count[i], stride[i], &span) ||
            __builtin_add_overflow(start[i], span, &end)) {
          end = UINT64_MAX;
        }
        sel.push_back(varfile::SelectionElem::slice(start[i], end, stride[i]));
      }
      values = file->read_variable_slice_as_f64(args[2], sel);
    }
    if (!values) {
      std::cerr << values.error().message() << "\n";
      return 1;
    }
    if (auto failed = write_values(args[3], *values)) {
      std::cerr << *failed << "\n";
      return 1;
    }
    std::cout << Json({{"shape", values->shape}}).dump() << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "read-each") {
    auto file = open(args[1]);
    if (!file) {
      std::cerr << file.error().message() << "\n";
      return 1;
    }
    std::string name;
    // k counts input lines, not successes, so a name that fails leaves its number unused and later
    // files still match their lines. A blank line counts as a name too.
    for (std::size_t k = 0; std::getline(std::cin, name); ++k) {
      auto values = file->read_variable_as_f64(name);
      std::optional<std::string> failed;
      if (!values) failed = values.error().message();
      else failed = write_values(args[2] + "/" + std::to_string(k) + ".f64", *values);
      // A failure is reported on the name's own line and the loop goes on, so the exit status
      // stays 0 and callers have to look at each line for "error".
      std::cout << (failed ? Json({{"error", *failed}}) : Json({{"shape", values->shape}})).dump() << "\n";
    }
    return 0;
  }
  return usage();
}
