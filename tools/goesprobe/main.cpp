// goesprobe: inspect GOES ABI Level-2 files with the satellite reads.
//
//   goesprobe scene FILE                        the scene (identity, grid size, projection constants,
//                                               sweep) and its 96-sample bounds as JSON
//   goesprobe read FILE VAR OUT [Y0 NY X0 NX]   the variable's physical values (or a window) as float32
//                                               little-endian, row-major; the shape and units go to
//                                               standard output as JSON
//   goesprobe mesh FILE LAT LON                 the scene's cell latitudes and longitudes as float32
//                                               little-endian, row-major, NaN off the Earth
//
// Errors go to standard error as the reader's message; the exit status is 1.
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "products/goes/abi.hpp"
#include "products/goes/netcdf.hpp"

namespace {

namespace abi = corvane_products::satellite::abi;
namespace nc = corvane_products::satellite::netcdf;
using nlohmann::ordered_json;

// write_f32 copies the floats' memory unchanged, so a big-endian build has to stop here instead of
// writing swapped bytes.
static_assert(std::endian::native == std::endian::little, "float32 output is written in native order");

constexpr const char* kUsage =
    "usage: goesprobe scene FILE\n       goesprobe read FILE VAR OUT [Y0 NY X0 NX]\n"
    "       goesprobe mesh FILE LAT LON\n";

// Returns the exit status, so that a command can end with `return fail(...)`.
int fail(std::string_view message) {
  std::cerr << message << '\n';
  return 1;
}

// The time is split into whole seconds and a remainder, since fmt's %S would print a fraction
// itself for a finer clock. floor keeps the remainder non-negative before 1970 too. The nine
// padded digits rely on UtcTime counting nanoseconds: 5 ms past the second gives 5000000 and
// prints as ".005000000Z".
std::string utc_text(corvane_products::satellite::goes::UtcTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto ns = (t - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", secs, ns);
}

std::string sector_text(const abi::AbiSector& s) {
  using K = abi::AbiSector::Kind;
  switch (s.kind) {
    case K::FullDisk:
      return "FullDisk";
    case K::Conus:
      return "Conus";
    case K::Mesoscale1:
      return "Mesoscale1";
    case K::Mesoscale2:
      return "Mesoscale2";
    case K::Mesoscale:
      return "Mesoscale";
    // Leaves the switch for the return below, which adds the sector's own text.
    case K::Other:
      break;
  }
  return "Other(" + s.other + ")";
}

// Prints its own error, so callers return 1 directly; passing through fail as well would report
// twice.
bool write_f32(const std::string& path, std::span<const float> values) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
  if (auto ec = corvane_core::write_file_atomic(path, std::span(p, values.size_bytes())); ec) {
    std::cerr << "cannot write " << path << ": " << ec.message() << '\n';
    return false;
  }
  return true;
}

// The whole text must be a number that fits: "12x" stops at the x and is refused, as are "", "-1"
// and an overflowing count. `out` may already hold 12 after the refused "12x", so use it only on
// true.
bool parse_size(std::string_view text, std::size_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

int scene(const std::string& path) {
  auto s = abi::read_goes_abi_scene(path);
  if (!s) return fail(s.error().message());
  // ordered_json prints the keys in the order they are assigned here.
  ordered_json j;
  j["path"] = s->path;
  j["product"] = s->product;
  j["satellite"] = s->satellite.as_str();
  j["sector"] = sector_text(s->sector);
  j["channel"] = s->channel ? ordered_json(*s->channel) : ordered_json(nullptr);
  j["start"] = utc_text(s->start);
  j["end"] = utc_text(s->end);
  j["width"] = s->width;
  j["height"] = s->height;
  j["perspective_point_height"] = s->perspective_point_height;
  j["semi_major_axis"] = s->semi_major_axis;
  j["semi_minor_axis"] = s->semi_minor_axis;
  j["longitude_of_projection_origin"] = s->longitude_of_projection_origin;
  j["sweep_angle_axis"] = s->sweep_angle_axis == abi::SweepAngleAxis::Y ? "y" : "x";
  // Just the two ends of each coordinate array are shown; y_first greater than y_last means y
  // falls as the row number grows.
  j["x_first"] = s->x.front();
  j["x_last"] = s->x.back();
  j["y_first"] = s->y.front();
  j["y_last"] = s->y.back();
  // Without bounds the key is still printed, as null.
  if (const auto b = s->approximate_lat_lon_bounds(96)) {
    j["bounds"] = {{"west", b->west}, {"east", b->east}, {"south", b->south}, {"north", b->north}};
  } else {
    j["bounds"] = nullptr;
  }
  std::cout << j.dump(2) << '\n';
  return 0;
}

// Relies on main having checked the count: argv[2] to argv[4] are FILE, VAR and OUT, and argv[5]
// to argv[8] the window when argc is 9.
int read(int argc, char** argv) {
  auto file = nc::open_goes_netcdf_lossy(argv[2]);
  if (!file) return fail(file.error().message());
  // A result needs some starting state; this empty error is replaced in both branches below before
  // it is tested.
  nc::ReadResult<nc::ScaledVariable> v = std::unexpected(nc::SatelliteReadError::message_error(""));
  if (argc == 5) {
    v = nc::read_scaled_f32(*file, argv[3]);
  } else {
    std::size_t w[4];
    for (int i = 0; i < 4; ++i) {
      if (!parse_size(argv[5 + i], w[i])) return fail(fmt::format("not a count: {}", argv[5 + i]));
    }
    // Start and count for rows, then for columns: "10 5 20 8" asks for rows 10 to 14 and columns
    // 20 to 27.
    v = nc::read_scaled_f32_window(*file, argv[3], w[0], w[1], w[2], w[3]);
  }
  if (!v) return fail(v.error().message());
  // The file is written before the JSON is printed, so a shape on standard output means OUT is
  // complete.
  if (!write_f32(argv[4], v->values)) return 1;
  ordered_json j;
  j["name"] = v->name;
  j["shape"] = v->shape;
  j["units"] = v->units ? ordered_json(*v->units) : ordered_json(nullptr);
  std::cout << j.dump() << '\n';
  return 0;
}

int mesh(const std::string& path, const std::string& lat, const std::string& lon) {
  auto s = abi::read_goes_abi_scene(path);
  if (!s) return fail(s.error().message());
  const auto m = s->lat_lon_mesh();
  // Latitude goes first. If it fails, longitude is not tried; if longitude fails, the latitude
  // file stays behind although the status is 1.
  if (!write_f32(lat, m.lat) || !write_f32(lon, m.lon)) return 1;
  std::cout << ordered_json{{"shape", {s->height, s->width}}}.dump() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "scene" && argc == 3) return scene(argv[2]);
  // argc counts the program name, so 5 is the whole variable and 9 adds all four window numbers. A
  // partial window matches neither and gets the usage text.
  if (cmd == "read" && (argc == 5 || argc == 9)) return read(argc, argv);
  if (cmd == "mesh" && argc == 5) return mesh(argv[2], argv[3], argv[4]);
  std::cerr << kUsage;
  return 2;
}
