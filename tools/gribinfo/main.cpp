// gribinfo: inspect GRIB2 files with the library's own decoder.
//
//   gribinfo list FILE           one JSON object per field and line
//   gribinfo stats FILE          every field decoded: one JSON object per field and line with its
//                                point count, missing count, minimum, maximum and mean
//   gribinfo values FILE N OUT   decoded values of field N (0-based) as little-endian float32 in the
//                                file's scan order, NaN where the bitmap marks a point missing
//   gribinfo latlon FILE N OUT   latitude then longitude of every point (float64, little-endian),
//                                same order
//   gribinfo extract MODEL FILE SELECTOR... [--write DIR]
//                                the system's field extraction (see extract_cmd.cpp)
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "extract_cmd.hpp"

namespace {

using fieldcodec::GribError;
using fieldcodec::grib2::parser::Grib2File;
using fieldcodec::grib2::parser::Grib2Message;

constexpr const char* kUsage =
    "usage: gribinfo list FILE\n"
    "       gribinfo stats FILE\n"
    "       gribinfo values FILE N OUT\n"
    "       gribinfo latlon FILE N OUT\n"
    "       gribinfo extract MODEL FILE SELECTOR... [--write DIR]\n";

std::expected<std::vector<std::uint8_t>, GribError> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected<GribError>(
        GribError::Io{std::error_code(errno ? errno : ENOENT, std::generic_category())});
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return std::unexpected<GribError>(GribError::Io{std::error_code(EIO, std::generic_category())});
  return bytes;
}

int fail(std::string_view text) {
  std::cerr << "gribinfo: " << text << '\n';
  return 1;
}

// Outputs go through the one atomic writer: a failed run never leaves a partial file behind, and a
// link planted at the temporary name is never followed.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return !corvane_core::write_file_atomic(path, std::span<const std::uint8_t>(bytes));
}

template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  auto bits = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
  if constexpr (std::endian::native == std::endian::big) std::reverse(bits.begin(), bits.end());
  out.insert(out.end(), bits.begin(), bits.end());
}

int cmd_list(const Grib2File& file) {
  for (std::size_t i = 0; i < file.messages.size(); ++i) {
    const Grib2Message& m = file.messages[i];
    nlohmann::ordered_json j;
    j["index"] = i;
    j["discipline"] = m.discipline;
    j["category"] = m.product.parameter_category;
    j["number"] = m.product.parameter_number;
    j["level_type"] = m.product.first_surface_type;
    j["level_value"] = m.product.first_surface_value;
    j["product_template"] = m.product.template_number;
    j["data_template"] = m.data_representation.template_number;
    j["grid_template"] = m.grid.template_number;
    j["nx"] = m.grid.ni;
    j["ny"] = m.grid.nj;
    j["num_points"] = m.grid.num_data_points;
    std::cout << j.dump() << '\n';
  }
  return 0;
}

// Every field decoded, within the buffer's total budget.
int cmd_stats(const Grib2File& file, std::size_t buffer_octets) {
  fieldcodec::grib2::unpack::DecodeBudget budget(buffer_octets);
  for (std::size_t i = 0; i < file.messages.size(); ++i) {
    auto values = fieldcodec::grib2::unpack::unpack_message(file.messages[i], budget);
    if (!values) return fail(fmt::format("field {}: {}", i, values.error().message()));
    std::size_t missing = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, sum = 0;
    for (double v : *values) {
      if (std::isnan(v)) {
        ++missing;
        continue;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
    const std::size_t present = values->size() - missing;
    nlohmann::ordered_json j;
    j["index"] = i;
    j["points"] = values->size();
    j["missing"] = missing;
    j["min"] = present ? nlohmann::json(lo) : nlohmann::json(nullptr);
    j["max"] = present ? nlohmann::json(hi) : nlohmann::json(nullptr);
    j["mean"] = present ? nlohmann::json(sum / static_cast<double>(present)) : nlohmann::json(nullptr);
    std::cout << j.dump() << '\n';
  }
  return 0;
}

int cmd_values(const Grib2Message& m, const std::string& out_path) {
  auto values = fieldcodec::grib2::unpack::unpack_message(m);
  if (!values) return fail(values.error().message());
  std::vector<std::uint8_t> out;
  out.reserve(values->size() * 4);
  for (double v : *values) append_le(out, static_cast<float>(v));
  if (!write_file(out_path, out)) return fail(fmt::format("cannot write {}", out_path));
  return 0;
}

int cmd_latlon(const Grib2Message& m, const std::string& out_path) {
  const auto coords = fieldcodec::grib2::grid::grid_latlon(m.grid);
  if (coords.lat.empty())
    return fail(fmt::format("grid template {} has no computable coordinates", m.grid.template_number));
  std::vector<std::uint8_t> out;
  out.reserve(coords.lat.size() * 16);
  for (std::size_t k = 0; k < coords.lat.size(); ++k) {
    append_le(out, coords.lat[k]);
    append_le(out, coords.lon[k]);
  }
  if (!write_file(out_path, out)) return fail(fmt::format("cannot write {}", out_path));
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "extract") return gribinfo_extract(argc, argv);
  const bool field_cmd = cmd == "values" || cmd == "latlon";
  const bool file_cmd = cmd == "list" || cmd == "stats";
  if (!(file_cmd && argc == 3) && !(field_cmd && argc == 5)) {
    std::cerr << kUsage;
    return 2;
  }
  auto bytes = read_file(argv[2]);
  if (!bytes) return fail(fmt::format("{}: {}", argv[2], bytes.error().message()));
  auto file = Grib2File::from_bytes(*bytes);
  if (!file) return fail(file.error().message());
  if (cmd == "list") return cmd_list(*file);
  if (cmd == "stats") return cmd_stats(*file, bytes->size());

  const std::string_view idx_text = argv[3];
  std::size_t index = 0;
  const auto [ptr, ec] = std::from_chars(idx_text.data(), idx_text.data() + idx_text.size(), index);
  if (ec != std::errc{} || ptr != idx_text.data() + idx_text.size())
    return fail(fmt::format("invalid field index '{}'", idx_text));
  if (index >= file->messages.size())
    return fail(fmt::format("field {} out of range ({} fields)", index, file->messages.size()));
  const Grib2Message& m = file->messages[index];
  return cmd == "values" ? cmd_values(m, argv[4]) : cmd_latlon(m, argv[4]);
}

int main(int argc, char** argv) {
  // The library reports its own allocation failures as errors; reading the file is the tool's.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}
