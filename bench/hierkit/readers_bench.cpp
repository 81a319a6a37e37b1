// readers_bench MODE THREADS SPREAD REPS FILE...: every variable of every FILE read whole, each file
// opened afresh in every repetition (so nothing is served from a previous read), best of REPS.
//   MODE hdf5:   every numeric dataset through hierkit, in its stored type (as h5py's d[()] gives it)
//   MODE netcdf: every variable through varfile's NetCDF reader, widened to double
//   THREADS      size of the worker pool (1: one core)
//   SPREAD       files: the files are read at once on the pool (besides their chunks); one: one after
//                another, each read's chunks on the pool
// Prints one JSON line: seconds, variables read, bytes returned, the load average before and after,
// and the process's peak resident memory. MODE hdf5 also gives `spreadable_seconds`: the part of the
// best repetition spent in reads whose chunks the pool can share out (two chunks or more, at least
// the pool's read size); the rest (small reads, metadata, opening) runs on one thread whatever the
// pool, which bounds what files read one after another can gain from more cores.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>

#include "bench_support.hpp"
#include "hierkit/file.hpp"
#include "hierkit/read.hpp"
#include "varfile/nc_file.hpp"

namespace {

template <class Fn>
bool with_numeric_type(const hierkit::Datatype& t, Fn&& fn) {
  if (const auto* x = t.get_if<hierkit::dt::FixedPoint>()) {
    switch (x->size) {
      case 1:
        return x->is_signed ? fn(std::int8_t{}) : fn(std::uint8_t{});
      case 2:
        return x->is_signed ? fn(std::int16_t{}) : fn(std::uint16_t{});
      case 4:
        return x->is_signed ? fn(std::int32_t{}) : fn(std::uint32_t{});
      case 8:
        return x->is_signed ? fn(std::int64_t{}) : fn(std::uint64_t{});
      default:
        return false;
    }
  }
  if (const auto* f = t.get_if<hierkit::dt::FloatingPoint>()) {
    if (f->size == 4) return fn(float{});
    if (f->size == 8) return fn(double{});
  }
  return false;
}

void walk(const hierkit::Group& g, int depth, std::vector<hierkit::Dataset>& out) {
  auto members = g.resolve_member_objects();
  if (!members) return;
  for (const auto& d : members->second) out.push_back(d);
  if (depth < 8)
    for (const auto& child : members->first) walk(child, depth + 1, out);
}

void walk(const varfile::NcGroup& g, const std::string& prefix, std::vector<std::string>& out) {
  for (const auto& v : g.variables) out.push_back(prefix + v.name);
  for (const auto& child : g.groups) walk(child, prefix + child.name + "/", out);
}

struct Tally {
  std::atomic<std::uint64_t> variables{0}, bytes{0}, spreadable_ns{0};
};

// Whether a whole read of `d` (`bytes` decoded) loads its chunks on the pool.
bool spreadable(const hierkit::Dataset& d, std::uint64_t bytes) {
  if (!hierkit::has_allocated_chunk_index(d) || bytes < hierkit::Hdf5OpenOptions{}.pool_read_bytes)
    return false;
  auto entries = d.collect_chunk_entries(std::nullopt);
  return entries && (*entries)->size() >= 2;
}

// Reads every variable of one file; returns false when the file cannot be opened.
bool read_hdf5(const std::string& path, Tally& tally) {
  auto map = hierkit::MemoryMap::map_file(path);
  if (!map) return false;
  auto file = hierkit::Hdf5File::from_mmap_with_options(*map);
  if (!file) return false;
  auto root = file->root_group();
  if (!root) return false;
  std::vector<hierkit::Dataset> datasets;
  walk(*root, 0, datasets);
  for (const auto& d : datasets) {
    with_numeric_type(d.datatype(), [&]<class T>(T) {
      const auto start = std::chrono::steady_clock::now();
      auto v = hierkit::read_array<T>(d);
      const auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
      if (v) {
        ++tally.variables;
        tally.bytes += v->data.size() * sizeof(T);
        if (spreadable(d, v->data.size() * sizeof(T)))
          tally.spreadable_ns += static_cast<std::uint64_t>(ns.count());
      }
      return true;
    });
  }
  return true;
}

bool read_netcdf(const std::string& path, Tally& tally) {
  // The whole file in one read (as the NetCDF library reads what it needs straight from the file).
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  auto file = varfile::NcFile::from_bytes_with_options(bytes, varfile::NcOpenOptions{});
  if (!file) return false;
  auto root = file->root_group();
  if (!root) return false;
  std::vector<std::string> names;
  walk(**root, "", names);
  for (const auto& name : names) {
    auto v = file->read_variable_as_f64(name);
    if (v) {
      ++tally.variables;
      tally.bytes += v->values.size() * sizeof(double);
    }
  }
  return true;
}

std::string fmt_spreadable(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, ", \"spreadable_seconds\": %.4f", seconds);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: readers_bench hdf5|netcdf THREADS files|one REPS FILE...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const int threads = std::atoi(argv[2]);
  const bool spread = std::string(argv[3]) == "files";
  const int reps = std::atoi(argv[4]);
  std::vector<std::string> files(argv + 5, argv + argc);
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                           threads > 0 ? threads : tbb::info::default_concurrency());
  const auto read = mode == "netcdf" ? &read_netcdf : &read_hdf5;
  const std::string load_before = corvane_bench::load_average();
  std::uint64_t variables = 0, bytes = 0;
  bool ok = true;
  double best = 1e30, spreadable_seconds = 0;
  const double seconds = corvane_bench::best_of(reps, [&] {
    const auto start = std::chrono::steady_clock::now();
    Tally tally;
    if (spread) {
      std::atomic<bool> all{true};
      tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
        if (!read(files[i], tally)) all = false;
      });
      ok = ok && all;
    } else {
      for (const auto& f : files) ok = read(f, tally) && ok;
    }
    variables = tally.variables;
    bytes = tally.bytes;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (took < best) {
      best = took;
      spreadable_seconds = static_cast<double>(tally.spreadable_ns.load()) * 1e-9;
    }
  });
  std::printf(
      "{\"mode\": \"%s\", \"threads\": %d, \"spread\": \"%s\", \"seconds\": %.4f, \"variables\": %llu, "
      "\"bytes\": %llu%s, \"load_before\": \"%s\", \"load_after\": \"%s\", \"peak_rss_mb\": %.1f}\n",
      mode.c_str(), threads, spread ? "files" : "one", seconds, static_cast<unsigned long long>(variables),
      static_cast<unsigned long long>(bytes),
      mode == "hdf5" && !spread ? fmt_spreadable(spreadable_seconds).c_str() : "", load_before.c_str(),
      corvane_bench::load_average().c_str(), corvane_bench::peak_rss_mb());
  return ok ? 0 : 1;
}
