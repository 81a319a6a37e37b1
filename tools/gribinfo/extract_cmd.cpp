// gribinfo extract MODEL FILE SELECTOR... [--write DIR]
//
// Runs the system's field extraction on a file: one JSON line per extracted field (selector key,
// nx, ny, units, min, max, native projection), then one line listing the missing selectors. With
// --write, each field's values, latitudes and longitudes go to DIR/<key>.values, .lat and .lon as
// little-endian float64 in the extracted (north-up) order.
#include "extract_cmd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/grid.hpp"
#include "core/selector.hpp"
#include "io/extract.hpp"
#include "io/signature.hpp"

namespace {

using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::VerticalSelector;

// The selector with this key among the common placements, with the plain, ensemble and percentile
// products; one the extraction can translate is preferred, so that an untranslatable one reaches
// the extraction only to be refused with its own text.
std::optional<FieldSelector> selector_from_key(std::string_view key) {
  // This table bounds what the command can ask for: 65 placements (5 fixed, 4 heights, 6 pressure
  // levels, 50 hybrid levels) times 13 products, so 845 combinations for each canonical field. A
  // key outside it is not found, whatever the extraction itself supports, so a new height or level
  // has to be added here too.
  std::vector<VerticalSelector> verticals = {
      VerticalSelector::surface(), VerticalSelector::mean_sea_level(), VerticalSelector::entire_atmosphere(),
      VerticalSelector::nominal_top(), VerticalSelector::height_above_ground_layer_meters(2000, 5000)};
  for (std::uint16_t m : {2, 8, 10, 1000})
    verticals.push_back(VerticalSelector::height_above_ground_meters(m));
  for (std::uint16_t p : {200, 250, 300, 500, 700, 850})
    verticals.push_back(VerticalSelector::isobaric_hpa(p));
  for (std::uint16_t n = 1; n <= 50; ++n) verticals.push_back(VerticalSelector::hybrid_level(n));
  std::vector<FieldProduct> products = {FieldProduct::default_product()};
  for (auto k : {FieldProduct::Kind::EnsembleMean, FieldProduct::Kind::EnsembleStandardDeviation,
                 FieldProduct::Kind::EnsembleSpread, FieldProduct::Kind::EnsembleMinimum,
                 FieldProduct::Kind::EnsembleMaximum})
    products.push_back(FieldProduct::of(k));
  for (std::uint8_t q : {5, 10, 25, 50, 75, 90, 95}) products.push_back(FieldProduct::percentile_of(q));
  // Holds the first match that the extraction cannot translate, returned only when the whole scan
  // finds no better one.
  std::optional<FieldSelector> any;
  for (auto field : corvane_core::all_canonical_fields())
    for (const auto& v : verticals)
      for (const auto& p : products) {
        const FieldSelector s{field, v, p};
        // Selectors are compared by their key text, so the key format is not parsed here and stays
        // defined by key() alone.
        if (s.key() != key) continue;
        if (corvane_io::StructuredMessageSelector::try_from(s)) return s;
        if (!any) any = s;
      }
  return any;
}

// A field without a projection gives JSON null. A projection kind with no branch below still
// compiles and shows only its "kind", so a new kind with parameters needs its own branch.
nlohmann::ordered_json projection_json(const std::optional<corvane_core::NativeProjection>& p) {
  using corvane_core::NativeProjection;
  if (!p) return nullptr;
  nlohmann::ordered_json j;
  j["kind"] = std::string(p->variant_name());
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NativeProjection::LambertConformal>) {
          j["standard_parallel_1_deg"] = v.standard_parallel_1_deg;
          j["standard_parallel_2_deg"] = v.standard_parallel_2_deg;
          j["central_meridian_deg"] = v.central_meridian_deg;
        } else if constexpr (std::is_same_v<T, NativeProjection::PolarStereographic>) {
          j["true_latitude_deg"] = v.true_latitude_deg;
          j["central_meridian_deg"] = v.central_meridian_deg;
          j["south_pole"] = v.projection_centre_flag;
        } else if constexpr (std::is_same_v<T, NativeProjection::Mercator>) {
          j["true_scale_latitude_deg"] = v.true_scale_latitude_deg;
          j["central_longitude_deg"] = v.central_longitude_deg;
        } else if constexpr (std::is_same_v<T, NativeProjection::Other>) {
          j["template"] = v.template_number;
        }
      },
      p->value);
  return j;
}

// Returns true on success. Widening float to double is exact, so each point takes 8 bytes but
// carries only float precision.
bool write_f64(const std::filesystem::path& path, const std::vector<float>& values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 8);
  for (float f : values) {
    auto bits = std::bit_cast<std::array<std::uint8_t, 8>>(static_cast<double>(f));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bits.begin(), bits.end());
    out.insert(out.end(), bits.begin(), bits.end());
  }
  // The writer returns an error code that tests true on failure, hence the negation.
  return !corvane_core::write_file_atomic(path, out);
}

}  // namespace

// Needs argc of at least 2, with the subcommand name in argv[1]. Returns 2 for wrong usage, 1 for
// a failure and 0 otherwise, even when some selectors are missing from the file.
int gribinfo_extract(int argc, char** argv) {
  constexpr const char* kUsage = "usage: gribinfo extract MODEL FILE SELECTOR... [--write DIR]\n";
  std::vector<std::string> args(argv + 2, argv + argc);
  std::optional<std::filesystem::path> out_dir;
  // The option counts only as the last two arguments; anywhere else "--write" is looked up as a
  // selector key. It is removed before the count check, so "MODEL FILE --write DIR" shrinks from 4
  // arguments to 2 and gets the usage text.
  if (args.size() >= 2 && args[args.size() - 2] == "--write") {
    out_dir = args.back();
    args.resize(args.size() - 2);
  }
  if (args.size() < 3) {
    std::cerr << kUsage;
    return 2;
  }
  const auto model = corvane_core::parse_model_id(args[0]);
  if (!model) {
    std::cerr << "gribinfo: " << model.error().message() << '\n';
    return 1;
  }
  std::vector<FieldSelector> selectors;
  // Every key is resolved before the file is opened, so one unknown key ends the run with no
  // output.
  for (std::size_t k = 2; k < args.size(); ++k) {
    const auto s = selector_from_key(args[k]);
    if (!s) {
      std::cerr << "gribinfo: no extractable selector has the key '" << args[k] << "'\n";
      return 1;
    }
    selectors.push_back(*s);
  }
  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    std::cerr << "gribinfo: cannot read " << args[1] << '\n';
    return 1;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  // Selectors that the file does not hold come back in result->missing and do not make the call
  // fail.
  auto result = corvane_io::extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
      *model, bytes, args[1], selectors, std::nullopt, std::nullopt);
  if (!result) {
    std::cerr << "gribinfo: " << result.error().message() << '\n';
    return 1;
  }
  for (const auto& f : result->fields) {
    // NaN here means that no value has been seen yet. With the values NaN, 3, 1 the first is
    // skipped, 3 sets both bounds, and 1 then lowers only the minimum.
    float lo = NAN, hi = NAN;
    for (float v : f.values) {
      if (std::isnan(v)) continue;
      lo = std::isnan(lo) ? v : std::min(lo, v);
      hi = std::isnan(hi) ? v : std::max(hi, v);
    }
    nlohmann::ordered_json j;
    j["selector"] = f.selector.key();
    j["nx"] = f.grid.nx();
    j["ny"] = f.grid.ny();
    j["units"] = f.units;
    // JSON has no NaN, so a field that is empty or entirely NaN reports null for both bounds.
    j["min"] = std::isnan(lo) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(lo);
    j["max"] = std::isnan(hi) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(hi);
    j["native_projection"] = projection_json(f.native_projection);
    std::cout << j.dump() << '\n';
    if (out_dir) {
      const std::string key = f.selector.key();
      // The folder is made only once a field has been extracted, so a run that finds nothing
      // creates none. The field's JSON line is already printed by now, so a failure from here on
      // leaves output without the closing "missing" line.
      if (const std::error_code made = corvane_core::create_folders(*out_dir)) {
        std::cerr << "gribinfo: " << corvane_core::cannot_create_folder_text("output folder", *out_dir, made)
                  << '\n';
        return 1;
      }
      // The writes stop at the first failure; files finished before it stay in place.
      if (!write_f64(*out_dir / (key + ".values"), f.values) ||
          !write_f64(*out_dir / (key + ".lat"), f.grid.lat_deg()) ||
          !write_f64(*out_dir / (key + ".lon"), f.grid.lon_deg())) {
        std::cerr << "gribinfo: cannot write into " << out_dir->string() << '\n';
        return 1;
      }
    }
  }
  // Starts as an array so that a run with nothing missing prints an empty list and not null.
  nlohmann::ordered_json missing = nlohmann::ordered_json::array();
  for (const auto& s : result->missing) missing.push_back(s.key());
  std::cout << nlohmann::ordered_json{{"missing", missing}}.dump() << '\n';
  return 0;
}
