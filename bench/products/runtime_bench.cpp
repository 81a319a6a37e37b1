// Product runtime speed, each against its anchor in the same run (ratio = ours / anchor; below 1
// is faster than the anchor):
//   1. decoding the GFS 2.5 degree file's surface and pressure bundles, and an HRRR-sized pressure
//      bundle (the real 1799x1059 HRRR temperature message relabelled in section 4 as five
//      variables on N levels), against unpacking the same messages one by one on one thread;
//      ours on one pool thread and on every core;
//   2. loading an HRRR-sized surface record from the decoded-field cache against reading its file
//      and `openssl dgst -sha256` of it;
//   3. heavy-volume heights of an HRRR-sized pair against one copy of gh_m_3d.
//
//   runtime_bench [levels (default 40)] [testdata folder]

#include <tbb/global_control.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "grib/message.hpp"
#include "grib/unpack.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/runtime/heavy_volume.hpp"
#include "products/runtime/pressure_decode.hpp"
#include "products/runtime/surface_decode.hpp"

#include "bench_support.hpp"

namespace {

using corvane_bench::best_of;
using corvane_bench::read_bytes;

namespace fs = std::filesystem;
using namespace corvane_products;
using Clock = std::chrono::steady_clock;
using fieldcodec::grib2::parser::Grib2File;

// Messages a bundle decode reads, unpacked one after another on this thread.
void unpack_serially(std::span<const std::uint8_t> bytes,
                     const std::function<bool(const Grib2Message&)>& wanted) {
  auto file = Grib2File::from_bytes(bytes);
  if (!file) std::abort();
  for (const auto& m : file->messages) {
    if (!wanted(m)) continue;
    auto values = fieldcodec::grib2::unpack::unpack_message(m);
    if (!values) std::abort();
  }
}

bool gfs_wanted(const Grib2Message& m) {
  const auto& p = m.product;
  const auto c = p.parameter_category, n = p.parameter_number;
  if (m.discipline != 0) return false;
  if (p.first_surface_type == 100)
    return (c == 0 && n == 0) || (c == 2 && (n == 2 || n == 3)) || (c == 3 && n == 5) ||
           (c == 1 && (n == 0 || n == 1));
  if (p.first_surface_type == 1) return c == 3 && (n == 0 || n == 5 || n == 196);
  if (p.first_surface_type == 103)
    return (c == 0 && n == 0) || (c == 1 && n == 0) || (c == 2 && (n == 2 || n == 3));
  return false;
}

// The HRRR message relabelled: section 4 category and number, isobaric level in Pa.
std::vector<std::uint8_t> hrrr_pressure_bundle(const std::vector<std::uint8_t>& message, int levels) {
  std::size_t s4 = 16;
  while (s4 + 5 <= message.size() && message[s4 + 4] != 4) {
    s4 += (std::size_t{message[s4]} << 24) | (std::size_t{message[s4 + 1]} << 16) |
          (std::size_t{message[s4 + 2]} << 8) | message[s4 + 3];
  }
  const std::pair<int, int> vars[] = {{0, 0}, {1, 0}, {2, 2}, {2, 3}, {3, 5}};
  std::vector<std::uint8_t> out;
  out.reserve(message.size() * 5 * static_cast<std::size_t>(levels));
  for (const auto& [category, number] : vars) {
    for (int k = 0; k < levels; ++k) {
      const std::uint32_t pa = static_cast<std::uint32_t>(100000 - k * 2250);
      std::vector<std::uint8_t> m = message;
      m[s4 + 9] = static_cast<std::uint8_t>(category);
      m[s4 + 10] = static_cast<std::uint8_t>(number);
      m[s4 + 22] = 100;
      m[s4 + 23] = 0;
      m[s4 + 24] = static_cast<std::uint8_t>(pa >> 24);
      m[s4 + 25] = static_cast<std::uint8_t>(pa >> 16);
      m[s4 + 26] = static_cast<std::uint8_t>(pa >> 8);
      m[s4 + 27] = static_cast<std::uint8_t>(pa);
      out.insert(out.end(), m.begin(), m.end());
    }
  }
  return out;
}

void report(const char* what, double ours, double anchor) {
  std::printf("%-58s ours %8.3f s  anchor %8.3f s  ratio %.2f\n", what, ours, anchor, ours / anchor);
}

}  // namespace

int main(int argc, char** argv) {
  const int levels = argc > 1 ? std::atoi(argv[1]) : 40;
  const fs::path data = (argc > 2 ? fs::path(argv[2]) : fs::path(CORVANE_COLLECTION_DIR)) / "grib2-noaa";
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  const auto gfs = read_bytes(data / "gfs.t00z.pgrb2.2p50.f000");
  const auto hrrr = hrrr_pressure_bundle(read_bytes(data / "hrrr.t06z.wrfsfcf01-TMP.grib2"), levels);
  std::printf("GFS %zu bytes; HRRR-sized bundle: 5 variables x %d levels, %zu bytes; %u cores\n", gfs.size(),
              levels, hrrr.size(), cores);

  const double gfs_anchor = best_of(3, [&] { unpack_serially(gfs, gfs_wanted); });
  const double hrrr_anchor =
      best_of(1, [&] { unpack_serially(hrrr, [](const Grib2Message&) { return true; }); });
  for (const unsigned threads : {1u, cores}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const double gfs_ours = best_of(3, [&] {
      if (!decode_surface_fields(gfs) || !decode_pressure_with_shape(gfs)) std::abort();
    });
    const double hrrr_ours = best_of(2, [&] {
      if (!decode_pressure_with_shape(hrrr)) std::abort();
    });
    std::printf("[%u pool thread%s]\n", threads, threads == 1 ? "" : "s");
    report("GFS surface + pressure decode vs serial unpack", gfs_ours, gfs_anchor);
    report("HRRR-sized pressure decode vs serial unpack", hrrr_ours, hrrr_anchor);
  }

  // An HRRR-sized surface record in the cache.
  SurfaceFields s;
  s.nx = 1799;
  s.ny = 1059;
  const std::size_t n = s.nx * s.ny;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (auto* list :
       {&s.lat_deg, &s.lon_deg, &s.psfc_pa, &s.orog_m, &s.t2_k, &s.q2_kgkg, &s.u10_ms, &s.v10_ms}) {
    list->resize(n);
    for (double& v : *list) v = u(random);
  }
  const fs::path path =
      fs::temp_directory_path() / ("corvane_runtime_bench_" + std::to_string(::getpid())) / "surface.bin";
  if (!store_cache_record(path, s)) std::abort();
  const double load = best_of(5, [&] {
    auto hit = load_cache_record<SurfaceFields>(path);
    if (!hit || !*hit) std::abort();
  });
  const std::string command = "openssl dgst -sha256 -r '" + path.string() + "' > /dev/null";
  const double anchor = best_of(5, [&] {
    if (read_bytes(path).empty() || std::system(command.c_str()) != 0) std::abort();
  });
  report("HRRR-sized surface record load vs read + openssl dgst", load, anchor);
  fs::remove_all(path.parent_path());

  // Heavy volume on an HRRR-sized pair.
  PressureFields p;
  for (int k = 0; k < levels; ++k) p.pressure_levels_hpa.push_back(1000.0 - k * 22.5);
  p.gh_m_3d.resize(n * static_cast<std::size_t>(levels));
  for (std::size_t i = 0; i < p.gh_m_3d.size(); ++i)
    p.gh_m_3d[i] = static_cast<double>(i / n) * 250.0 + u(random) * 50;
  const double heavy = best_of(3, [&] {
    if (!prepare_heavy_volume_timed(s, p, false)) std::abort();
  });
  const double copy = best_of(3, [&] {
    std::vector<double> c = p.gh_m_3d;
    if (c.size() != p.gh_m_3d.size()) std::abort();
  });
  report("HRRR-sized heavy volume heights vs one gh_m_3d copy", heavy, copy);
  return 0;
}
