// wrfmap: one WRF field from a NetCDF file drawn as a projected map PNG, as render_wrf_map draws it.
//
//   wrfmap FILE VARIABLE OUT.png [--time N] [--basemap filled|white|none] [--wind U V]
//
// The variable is read through the array file layer (time record N of a variable with a leading time
// axis; XLAT and XLONG likewise when they have one), unpacked as netCDF4 does it (values equal to
// _FillValue or missing_value, or to the type's default fill value when neither is given, become NaN;
// scale_factor and add_offset applied in their own type), and drawn on the projection of the global
// attributes MAP_PROJ, TRUELAT1, TRUELAT2, STAND_LON, CEN_LAT and CEN_LON. The colour scale is the
// palette of the units (temperature for K and degC, winds for m s-1, rh for %, precip for mm,
// temperature otherwise) over levels of a round step (1, 2, 2.5 or 5 times a power of ten, the
// smallest that gives at most 20 bins) spanning the finite values. The title is the variable's
// description (or its name), the left subtitle the record's Times text, the right one the units.
// --wind draws barbs of U and V (converted to knots from m s-1), about 25 across the grid's wider side.
//
// Prints the render document on standard output. Failures print "wrfmap: {}" on standard error and
// exit with status 1 (2 for usage).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "arrayfile/file.hpp"
#include "core/settings.hpp"
#include "hierkit/read.hpp"
#include "render/settings.hpp"
#include "products/arraymap/projection.hpp"
#include "products/arraymap/render.hpp"
#include "products/arraymap/results.hpp"
#include "products/arraymap/spec.hpp"

namespace {

namespace spec = corvane_products::arraymap::spec;
namespace projection = corvane_products::arraymap::projection;
namespace wr = corvane_products::arraymap::render;
using Kind = varfile::NcType::Kind;

constexpr double kMsToKnots = 1.943844;

int usage() {
  std::cerr << "usage: wrfmap FILE VARIABLE OUT.png [--time N] [--basemap filled|white|none] [--wind U V]\n";
  return 2;
}

struct Plane {
  projection::Array2Data data;
  std::string units;
  std::string description;
};

std::optional<double> number_attribute(const arrayfile::Attribute* a) {
  if (a == nullptr) return std::nullopt;
  return a->value.as_f64();
}

bool is_float_attribute(const arrayfile::Attribute* a) {
  return a != nullptr && std::holds_alternative<varfile::attr::Floats>(a->value.value);
}

// netCDF's default fill value of a type, which netCDF4 masks when no _FillValue is given.
std::optional<double> default_fill(Kind kind) {
  switch (kind) {
    case Kind::Short:
      return -32767.0;
    case Kind::Int:
      return -2147483647.0;
    case Kind::Float:
      return static_cast<double>(9.9692099683868690e+36f);
    case Kind::Double:
      return 9.9692099683868690e+36;
    case Kind::UShort:
      return 65535.0;
    case Kind::UInt:
      return 4294967295.0;
    default:
      return std::nullopt;  // bytes are not masked by default
  }
}

// The stored values as netCDF4 hands them out, converted to 64-bit floats.
std::vector<double> unpack(const arrayfile::Variable& var, std::vector<double> raw) {
  const auto* fill = var.attribute("_FillValue");
  const auto* missing = var.attribute("missing_value");
  std::vector<double> masked;
  if (auto f = number_attribute(fill)) masked.push_back(*f);
  if (auto m = number_attribute(missing)) masked.push_back(*m);
  if (fill == nullptr) {
    if (auto d = default_fill(var.dtype)) masked.push_back(*d);
  }
  const auto* scale_attr = var.attribute("scale_factor");
  const auto* offset_attr = var.attribute("add_offset");
  const auto scale = number_attribute(scale_attr);
  const auto offset = number_attribute(offset_attr);
  // NumPy's promotion: small integers and 32-bit floats times a 32-bit float stay 32-bit.
  const bool narrow_data = var.dtype == Kind::Byte || var.dtype == Kind::UByte || var.dtype == Kind::Short ||
                           var.dtype == Kind::UShort || var.dtype == Kind::Float;
  const bool single = narrow_data && (!scale || is_float_attribute(scale_attr)) &&
                      (!offset || is_float_attribute(offset_attr));
  for (double& v : raw) {
    if (std::find(masked.begin(), masked.end(), v) != masked.end()) {
      v = std::numeric_limits<double>::quiet_NaN();
      continue;
    }
    if (!scale && !offset) continue;
    if (single) {
      float x = static_cast<float>(v);
      if (scale) x = x * static_cast<float>(*scale);
      if (offset) x = x + static_cast<float>(*offset);
      v = x;
    } else {
      if (scale) v = v * *scale;
      if (offset) v = v + *offset;
    }
  }
  return raw;
}

std::expected<Plane, std::string> read_plane(const arrayfile::File& file, const std::string& name,
                                             std::uint64_t time) {
  auto var = file.variable(name);
  if (!var) return std::unexpected(fmt::format("no variable {}", name));
  auto read = file.read_array_f64(name);
  if (!read) return std::unexpected(read.error().message());
  const auto& shape = read->shape;
  if (shape.size() < 2 || shape.size() > 3) {
    return std::unexpected(fmt::format("{} has {} dimensions; a 2-D field or a time series of them is needed",
                                       name, shape.size()));
  }
  const std::uint64_t rows = shape[shape.size() - 2], cols = shape[shape.size() - 1];
  const std::uint64_t records = shape.size() == 3 ? shape[0] : 1;
  const std::uint64_t record = shape.size() == 3 ? time : 0;
  if (record >= records) {
    return std::unexpected(fmt::format("time {} is beyond the {} records of {}", time, records, name));
  }
  const std::uint64_t plane = rows * cols;
  if (rows == 0 || cols == 0 || read->data.size() / plane != records || read->data.size() % plane != 0) {
    return std::unexpected(fmt::format("{} holds {} values for its shape", name, read->data.size()));
  }
  std::vector<double> values(read->data.begin() + static_cast<std::ptrdiff_t>(record * plane),
                             read->data.begin() + static_cast<std::ptrdiff_t>((record + 1) * plane));
  Plane p;
  p.data = projection::Array2Data{unpack(*var, std::move(values)), rows, cols};
  if (const auto* u = var->attribute("units")) p.units = std::string(u->as_string().value_or(""));
  if (const auto* d = var->attribute("description")) p.description = std::string(d->as_string().value_or(""));
  return p;
}

// The Times text of a record ("2005-09-21_00:00:00"), when the file has one: its characters are read
// as stored, from the HDF5 image of a NetCDF-4 file or as numbers from a classic one.
std::string times_text(const arrayfile::File& file, std::uint64_t time) {
  std::string text;
  if (const auto& h5 = file.hdf5_fallback()) {
    auto ds = h5->dataset("Times");
    if (!ds || ds->shape().size() != 2 || time >= ds->shape()[0]) return {};
    const hierkit::Selection selection{hierkit::sel::Index{time}, hierkit::sel::Slice{0, ds->shape()[1], 1}};
    auto resolved = hierkit::normalize_selection(selection, ds->shape());
    if (!resolved) return {};
    auto bytes = hierkit::read_selection_bytes(*ds, *resolved);
    if (!bytes) return {};
    text.assign(bytes->begin(), bytes->end());
  } else {
    auto read = file.read_array_f64("Times");
    if (!read || read->shape.size() != 2 || time >= read->shape[0]) return {};
    for (std::uint64_t i = 0; i < read->shape[1]; ++i) text.push_back(static_cast<char>(read->data[time * read->shape[1] + i]));
  }
  std::erase_if(text, [](char c) { return c <= 0 || c >= 127; });
  return text;
}

spec::PaletteSpec palette_for(const std::string& units) {
  if (units == "K" || units == "degC" || units == "C") return spec::PaletteSpec::Temperature;
  if (units == "m s-1" || units == "m/s") return spec::PaletteSpec::Winds;
  if (units == "%") return spec::PaletteSpec::Rh;
  if (units == "mm") return spec::PaletteSpec::Precip;
  return spec::PaletteSpec::Temperature;
}

std::expected<std::vector<double>, std::string> round_levels(const std::vector<double>& values) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!(lo <= hi)) return std::unexpected(std::string("the field has no finite value"));
  const double span = hi > lo ? hi - lo : 1.0;
  const double raw = span / 20.0;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10.0 * magnitude;
  for (double m : {1.0, 2.0, 2.5, 5.0}) {
    if (m * magnitude >= raw) {
      step = m * magnitude;
      break;
    }
  }
  const double start = std::floor(lo / step) * step;
  const double end = std::ceil(hi / step) * step;
  const auto count = static_cast<std::int64_t>(std::llround((end - start) / step));
  std::vector<double> levels;
  for (std::int64_t k = 0; k <= std::max<std::int64_t>(count, 1); ++k) levels.push_back(start + double(k) * step);
  return levels;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool is the entry: the renderer's settings (and the map text fonts) come from the
  // environment here, once.
  const auto settings = corvane_render::RenderSettings::from(corvane_core::process_settings());
  corvane_render::text::use_fonts(settings.fonts);
  std::vector<std::string> positional;
  std::uint64_t time = 0;
  std::optional<spec::BasemapStyle> basemap = spec::BasemapStyle::Filled;
  std::optional<std::pair<std::string, std::string>> wind;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--time" && i + 1 < argc) {
      char* end = nullptr;
      const std::string value = argv[++i];
      time = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || value[0] == '-') return usage();
    } else if (a == "--basemap" && i + 1 < argc) {
      const std::string s = argv[++i];
      if (s == "filled") {
        basemap = spec::BasemapStyle::Filled;
      } else if (s == "white") {
        basemap = spec::BasemapStyle::White;
      } else if (s == "none") {
        basemap = spec::BasemapStyle::None;
      } else {
        return usage();
      }
    } else if (a == "--wind" && i + 2 < argc) {
      wind = std::pair<std::string, std::string>{argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 3) return usage();
  const std::string& path = positional[0];
  const std::string& name = positional[1];

  auto fail = [](const std::string& message) {
    std::cerr << "wrfmap: " << message << "\n";
    return 1;
  };
  auto file = arrayfile::File::open_with_options(path, {});
  if (!file) return fail(file.error().message());

  auto field = read_plane(*file, name, time);
  if (!field) return fail(field.error());
  auto lat = read_plane(*file, "XLAT", time);
  if (!lat) return fail(lat.error());
  auto lon = read_plane(*file, "XLONG", time);
  if (!lon) return fail(lon.error());

  spec::RenderSpec s;
  s.output_path = positional[2];
  s.product_key = name;
  s.field_units = field->units;
  auto levels = round_levels(field->data.values);
  if (!levels) return fail(levels.error());
  s.scale.value = spec::PaletteScale{palette_for(field->units), std::move(*levels), spec::ExtendMode::Both, {}};
  auto global = [&](const char* key) -> std::optional<double> {
    auto a = file->attribute(key);
    return a ? a->value.as_f64() : std::nullopt;
  };
  const auto map_proj = global("MAP_PROJ");
  if (!map_proj) return fail("the file has no MAP_PROJ attribute");
  s.projection.map_proj = static_cast<std::int32_t>(*map_proj);
  s.projection.truelat1 = global("TRUELAT1");
  s.projection.truelat2 = global("TRUELAT2");
  s.projection.stand_lon = global("STAND_LON");
  s.projection.cen_lat = global("CEN_LAT");
  s.projection.cen_lon = global("CEN_LON");
  s.title = field->description.empty() ? name : field->description;
  s.subtitle_left = times_text(*file, time);
  s.subtitle_right = field->units;
  s.basemap_style = basemap;

  projection::ProjectedRenderArrays arrays{std::move(lat->data), std::move(lon->data), std::move(field->data),
                                           {}, {}, {}, {}};
  if (wind) {
    auto u = read_plane(*file, wind->first, time);
    if (!u) return fail(u.error());
    auto v = read_plane(*file, wind->second, time);
    if (!v) return fail(v.error());
    for (auto* c : {&*u, &*v}) {
      if (c->units == "m s-1" || c->units == "m/s") {
        for (double& x : c->data.values) x *= kMsToKnots;
      }
    }
    const std::size_t wider = std::max(arrays.field.rows, arrays.field.columns);
    const std::size_t stride = std::max<std::size_t>(1, (wider + 12) / 25);
    s.wind_barbs = spec::WindBarbStyle{stride, stride, spec::Color{0, 0, 0, 255}, 1, 20.0};
    arrays.wind_u = std::move(u->data);
    arrays.wind_v = std::move(v->data);
  }

  auto record = wr::render_projected_map_impl(s, std::move(arrays), settings);
  if (!record) return fail(record.error().message);
  std::cout << wr::serialize_pretty(*record) << "\n";
  return 0;
}
