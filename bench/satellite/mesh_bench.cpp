// satellite_mesh_bench N THREADS REPEATS [LAT LON]: the latitude/longitude mesh of an N x N full-disk
// fixed grid (scan angles -0.151844 to 0.151844 rad in steps of 56 microradians, stored as the 32-bit
// values a file holds, GOES-East projection) REPEATS times on a pool of THREADS workers (0: all);
// prints the wall time of each, one line, blank-separated. With LAT and LON the last mesh is written
// there as little-endian 32-bit floats, after the timing.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include "products/goes/abi.hpp"

namespace {

// The axis as a file stores it: raw index times the f32 scale plus the f32 offset in f64, rounded to f32.
std::vector<double> axis(std::size_t n, float scale, float offset) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] =
        static_cast<float>(static_cast<double>(i) * static_cast<double>(scale) + static_cast<double>(offset));
  }
  return out;
}

void write(const std::string& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: satellite_mesh_bench N THREADS REPEATS [LAT LON]\n";
    return 2;
  }
  const auto n = static_cast<std::size_t>(std::atol(argv[1]));
  const int threads = std::atoi(argv[2]);
  const int repeats = std::atoi(argv[3]);
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                           threads > 0 ? threads : tbb::info::default_concurrency());
  corvane_products::satellite::abi::GoesAbiScene scene;
  scene.x = axis(n, 5.6e-5f, -0.151844f);
  scene.y = axis(n, -5.6e-5f, 0.151844f);
  scene.width = scene.height = n;
  scene.perspective_point_height = 35786023.0;
  scene.semi_major_axis = 6378137.0;
  scene.semi_minor_axis = 6356752.31414;
  scene.longitude_of_projection_origin = -75.0;
  std::string line;
  corvane_products::satellite::abi::LatLonMesh mesh;
  for (int i = 0; i < repeats; ++i) {
    mesh = {};
    const auto t0 = std::chrono::steady_clock::now();
    mesh = scene.lat_lon_mesh();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    line += fmt::format("{}{:.5f}", line.empty() ? "" : " ", s);
  }
  if (argc >= 6) {
    write(argv[4], mesh.lat);
    write(argv[5], mesh.lon);
  }
  std::cout << line << '\n';
  return 0;
}
