// gribcolumn FILE LAT LON
//
// Writes to standard output the sounding column document (the JSON that render_sounding_column_json
// reads) at the grid point nearest LAT/LON, decoded with the project's own GRIB2 decoder:
//   - the surface level from surface pressure, orography, 2 m temperature, 2 m dewpoint (else the
//     dewpoint of 2 m relative humidity) and the 10 m wind;
//   - every isobaric level whose pressure lies below the surface pressure: geopotential height,
//     temperature, dewpoint from relative humidity (Magnus, humidity held to 1-100 %), wind, and the
//     vertical velocity as omega only when every written level has one (the surface then takes the
//     omega of the lowest isobaric level above it).
// Only deterministic instantaneous fields (product template 4.0) are used.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "grib/grid.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"

namespace {

using fieldcodec::grib2::parser::Grib2File;
using fieldcodec::grib2::parser::Grib2Message;

constexpr double kMagnusA = 17.67;
constexpr double kMagnusB = 243.5;

double dewpoint_from_rh(double t_c, double rh) {
  rh = std::clamp(rh, 1.0, 100.0);
  const double g = std::log(rh / 100.0) + kMagnusA * t_c / (t_c + kMagnusB);
  return kMagnusB * g / (kMagnusA - g);
}

// (discipline, category, number, level type) of the fields a column needs.
enum class Var { Sp, Orog, T, Dew, Rh, U, V, Gh, W };

std::optional<Var> classify(const Grib2Message& m) {
  const auto& p = m.product;
  if (m.discipline != 0 || p.template_number != 0) return std::nullopt;
  const int cat = p.parameter_category, num = p.parameter_number, lev = p.first_surface_type;
  if (lev == 1 && cat == 3 && num == 0) return Var::Sp;
  if (lev == 1 && cat == 3 && num == 5) return Var::Orog;
  if (lev == 103 && p.first_surface_value == 2.0) {
    if (cat == 0 && num == 0) return Var::T;
    if (cat == 0 && num == 6) return Var::Dew;
    if (cat == 1 && num == 1) return Var::Rh;
  }
  if (lev == 103 && p.first_surface_value == 10.0 && cat == 2 && (num == 2 || num == 3)) {
    return num == 2 ? Var::U : Var::V;
  }
  if (lev == 100) {
    if (cat == 3 && num == 5) return Var::Gh;
    if (cat == 0 && num == 0) return Var::T;
    if (cat == 1 && num == 1) return Var::Rh;
    if (cat == 2 && num == 2) return Var::U;
    if (cat == 2 && num == 3) return Var::V;
    if (cat == 2 && num == 8) return Var::W;
  }
  return std::nullopt;
}

// Reference time plus the forecast time when it is counted in hours, as "YYYY-MM-DDTHH:MMZ".
std::string valid_time(const Grib2Message& m) {
  using namespace std::chrono;
  const auto& rt = m.reference_time;
  sys_seconds when = sys_days(year_month_day(year(rt.year), month(rt.month), day(rt.day))) + hours(rt.hour) +
                     minutes(rt.minute);
  if (m.product.time_unit == 1) when += hours(m.product.forecast_time);
  return fmt::format("{:%Y-%m-%dT%H:%MZ}", when);
}

int fail(const std::string& text) {
  std::fprintf(stderr, "gribcolumn: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: gribcolumn FILE LAT LON");
  const double lat = std::strtod(argv[2], nullptr);
  const double lon = std::strtod(argv[3], nullptr);
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", argv[1]));
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  auto file = Grib2File::from_bytes(bytes);
  if (!file) return fail(file.error().message());

  // The nearest point of the first usable grid; every field used must share it.
  std::optional<std::size_t> point;
  std::size_t point_count = 0;
  double point_lat = 0, point_lon = 0;
  std::map<Var, double> surface;
  std::map<double, std::map<Var, double>> isobaric;  // by pressure in Pa
  for (const auto& m : file->messages) {
    const auto var = classify(m);
    if (!var) continue;
    if (!point) {
      const auto ll = fieldcodec::grib2::grid::grid_latlon(m.grid);
      if (ll.lat.empty()) return fail("grid coordinates could not be derived");
      double best = INFINITY;
      for (std::size_t k = 0; k < ll.lat.size(); ++k) {
        const double dlon = std::remainder(ll.lon[k] - lon, 360.0) * M_PI / 180.0;
        const double p1 = lat * M_PI / 180.0, p2 = ll.lat[k] * M_PI / 180.0;
        const double a = std::pow(std::sin((p2 - p1) / 2), 2) +
                         std::cos(p1) * std::cos(p2) * std::pow(std::sin(dlon / 2), 2);
        if (a < best) {
          best = a;
          point = k;
        }
      }
      point_count = ll.lat.size();
      point_lat = ll.lat[*point];
      point_lon = ll.lon[*point];
    }
    auto values = fieldcodec::grib2::unpack::unpack_message(m);
    if (!values) return fail(values.error().message());
    if (values->size() != point_count) return fail("fields on different grids");
    const double value = (*values)[*point];
    if (m.product.first_surface_type == 100) {
      isobaric[m.product.first_surface_value][*var] = value;
    } else {
      surface[*var] = value;
    }
  }
  for (Var need : {Var::Sp, Var::Orog, Var::T, Var::U, Var::V}) {
    if (!surface.contains(need)) return fail("the file lacks a surface field the column needs");
  }
  if (!surface.contains(Var::Dew) && !surface.contains(Var::Rh)) return fail("the file has no 2 m humidity");

  const double sp = surface[Var::Sp];
  std::vector<double> p{sp / 100.0}, z{surface[Var::Orog]}, t{surface[Var::T] - 273.15};
  std::vector<double> td{surface.contains(Var::Dew) ? surface[Var::Dew] - 273.15
                                                    : dewpoint_from_rh(t[0], surface[Var::Rh])};
  std::vector<double> u{surface[Var::U]}, v{surface[Var::V]}, w{NAN};
  bool every_omega = true;
  for (auto it = isobaric.rbegin(); it != isobaric.rend(); ++it) {
    const auto& [pa, level] = *it;
    if (!(pa < sp)) continue;
    if (!level.contains(Var::Gh) || !level.contains(Var::T) || !level.contains(Var::Rh) ||
        !level.contains(Var::U) || !level.contains(Var::V)) {
      continue;
    }
    const double tc = level.at(Var::T) - 273.15;
    p.push_back(pa / 100.0);
    z.push_back(level.at(Var::Gh));
    t.push_back(tc);
    td.push_back(dewpoint_from_rh(tc, level.at(Var::Rh)));
    u.push_back(level.at(Var::U));
    v.push_back(level.at(Var::V));
    if (level.contains(Var::W)) {
      w.push_back(level.at(Var::W));
    } else {
      every_omega = false;
    }
  }
  if (every_omega && w.size() > 1) {
    w[0] = w[1];
  } else {
    w.clear();
  }

  nlohmann::ordered_json doc;
  doc["pressure_hpa"] = p;
  doc["height_m_msl"] = z;
  doc["temperature_c"] = t;
  doc["dewpoint_c"] = td;
  doc["u_ms"] = u;
  doc["v_ms"] = v;
  doc["omega_pa_s"] = w;
  doc["metadata"] = {
      {"station_id", fmt::format("{:.2f},{:.2f}", point_lat, point_lon)},
      {"valid_time", valid_time(file->messages.front())},
      {"latitude_deg", point_lat},
      {"longitude_deg", point_lon},
      {"elevation_m", z[0]},
      {"sample_method", "nearest"},
  };
  std::puts(corvane_core::to_pretty_json(doc).c_str());
  return 0;
}
