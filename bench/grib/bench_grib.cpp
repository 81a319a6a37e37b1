// Decoding speed of fieldcodec against ecCodes on the same GRIB2 messages, judged fairly.
//
//   grib_bench [--reps N] [--batch K] FILE[:INDEX] ...
//
// For each file, message INDEX (0-based, default 0) is decoded by
//   - fieldcodec: Grib2File::from_bytes_borrowed + unpack_message (both sides decode from the
//     message buffer in place: ecCodes' codes_handle_new_from_message does not copy it either);
//   - ecCodes: codes_handle_new_from_message + codes_get_double_array("values"),
// and the values of both are compared (NaN against ecCodes' missing value). Three figures, each the
// median of N runs:
//   1 core   one field, fieldcodec held to one thread against ecCodes (single-threaded);
//   pool     one field, fieldcodec on the whole worker pool against the same ecCodes figure;
//   batch    K copies of the message (default: one per hardware thread) decoded concurrently:
//            fieldcodec over the worker pool, ecCodes on one std::thread per hardware thread.
// The two sides of the 1-core and batch figures are timed alternately, run by run. Each ratio is
// ecCodes time / fieldcodec time (above 1 = fieldcodec faster).
#include <eccodes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "bench_support.hpp"
#include "grib/message.hpp"
#include "grib/unpack.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fieldcodec::grib2::Grib2File;
using fieldcodec::grib2::unpack::unpack_message;

using corvane_bench::Timing;

Timing time_it(int reps, const std::function<void()>& f) {
  return corvane_bench::time_runs(reps, f, 1);
}

// Times f and g alternately, run by run, so that a change in the machine's load (other work on
// it) falls on both sides alike.
std::pair<Timing, Timing> time_pair(int reps, const std::function<void()>& f,
                                    const std::function<void()>& g) {
  f();  // warm-up
  g();
  std::vector<double> a, b;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    f();
    a.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    g();
    b.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {{a.front(), a[a.size() / 2]}, {b.front(), b[b.size() / 2]}};
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Byte range of message `index` of a buffer: scans "GRIB" markers and section-0 lengths.
bool message_range(const std::vector<std::uint8_t>& b, std::size_t index, std::size_t& begin,
                   std::size_t& end) {
  std::size_t p = 0, k = 0;
  while (p + 16 <= b.size()) {
    if (b[p] == 'G' && b[p + 1] == 'R' && b[p + 2] == 'I' && b[p + 3] == 'B') {
      std::uint64_t len = 0;
      for (int i = 8; i < 16; ++i) len = (len << 8) | b[p + i];
      if (len < 16 || p + len > b.size()) return false;
      if (k++ == index) {
        begin = p;
        end = p + len;
        return true;
      }
      p += len;
    } else {
      ++p;
    }
  }
  return false;
}

const char* packing_name(unsigned tmpl) {
  switch (tmpl) {
    case 0:
      return "simple (5.0)";
    case 2:
      return "complex (5.2)";
    case 3:
      return "spatial differencing (5.3)";
    case 4:
      return "IEEE (5.4)";
    case 40:
      return "JPEG 2000 (5.40)";
    case 41:
      return "PNG (5.41)";
    case 42:
      return "CCSDS (5.42)";
    default:
      return "other";
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 15;
  std::size_t batch = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--batch" && i + 1 < argc) {
      batch = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s [--reps N] [--batch K] FILE[:INDEX] ...\n", argv[0]);
    return 2;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const int batch_reps = std::max(3, reps / 3);
  std::printf("%-27s %-34s %9s | %8s %8s %6s | %8s %6s | %9s %9s %6s\n", "packing", "file", "points",
              "ours 1c", "ecc 1c", "1v1", "ours pool", "pool", "ours batch", "ecc batch", "all");
  int status = 0;
  for (const std::string& input : inputs) {
    std::string path = input;
    std::size_t index = 0;
    if (const auto colon = input.rfind(':');
        colon != std::string::npos && colon + 1 < input.size() &&
        input.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
      path = input.substr(0, colon);
      index = std::stoul(input.substr(colon + 1));
    }
    const auto file = read_file(path);
    std::size_t b = 0, e = 0;
    if (!message_range(file, index, b, e)) {
      std::fprintf(stderr, "%s: no message %zu\n", path.c_str(), index);
      status = 1;
      continue;
    }
    const std::vector<std::uint8_t> msg(file.begin() + static_cast<std::ptrdiff_t>(b),
                                        file.begin() + static_cast<std::ptrdiff_t>(e));

    auto parsed = Grib2File::from_bytes(msg);
    if (!parsed || parsed->messages.empty()) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), parsed ? "no field" : parsed.error().message().c_str());
      status = 1;
      continue;
    }
    const auto& field = parsed->messages.front();
    auto ours = unpack_message(field);
    if (!ours) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), ours.error().message().c_str());
      status = 1;
      continue;
    }

    auto eccodes_values = [&](std::vector<double>& out) {
      codes_handle* h = codes_handle_new_from_message(nullptr, msg.data(), msg.size());
      std::size_t n = 0;
      codes_get_size(h, "values", &n);
      out.resize(n);
      codes_get_double_array(h, "values", out.data(), &n);
      codes_handle_delete(h);
    };
    std::vector<double> theirs;
    eccodes_values(theirs);
    double missing = 9999;
    {
      codes_handle* h = codes_handle_new_from_message(nullptr, msg.data(), msg.size());
      codes_get_double(h, "missingValue", &missing);
      codes_handle_delete(h);
    }
    // Agreement: same length, NaN where ecCodes reports its missing value, values equal to a
    // relative 1e-12 (the two scale with differently rounded powers of ten).
    double worst = 0;
    std::size_t nan_mismatch = 0;
    const bool same_size = theirs.size() == ours->size();
    for (std::size_t i = 0; same_size && i < theirs.size(); ++i) {
      const double x = (*ours)[i], y = theirs[i];
      if (x == y) continue;  // a present value equal to ecCodes' missing-value marker
      if (std::isnan(x) || y == missing) {
        nan_mismatch += std::isnan(x) != (y == missing);
        continue;
      }
      worst = std::max(worst, std::fabs(x - y) / std::max(1e-300, std::fabs(y)));
    }
    const std::size_t points = ours->size();
    ours = {};
    theirs = {};

    auto ours_decode = [&] {
      auto f = Grib2File::from_bytes_borrowed(msg);
      auto v = unpack_message(f->messages.front());
    };
    auto eccodes_decode = [&] {
      std::vector<double> v;
      eccodes_values(v);
    };
    const Timing pool = time_it(reps, ours_decode);
    Timing single, ec;
    {
      // One core against one core: fieldcodec held to one thread, ecCodes single-threaded.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      std::tie(single, ec) = time_pair(reps, ours_decode, eccodes_decode);
    }

    // All cores against all cores: `batch` fields at once on each side.
    const auto [ours_batch, ec_batch] = time_pair(
        batch_reps, [&] { tbb::parallel_for(std::size_t{0}, batch, [&](std::size_t) { ours_decode(); }); },
        [&] {
          std::atomic<std::size_t> next{0};
          std::vector<std::thread> pool_threads;
          for (unsigned t = 0; t < std::min<std::size_t>(threads, batch); ++t)
            pool_threads.emplace_back([&] {
              std::vector<double> v;
              while (next.fetch_add(1) < batch) eccodes_values(v);
            });
          for (auto& t : pool_threads) t.join();
        });

    std::string name = path.substr(path.find_last_of('/') + 1);
    if (index) name += ":" + std::to_string(index);
    if (name.size() > 34) name = name.substr(0, 31) + "...";
    std::printf("%-27s %-34s %9zu | %8.2f %8.2f %6.2f | %8.2f %6.2f | %9.1f %9.1f %6.2f\n",
                packing_name(field.data_representation.template_number), name.c_str(), points,
                single.median_ms, ec.median_ms, ec.median_ms / single.median_ms, pool.median_ms,
                ec.median_ms / pool.median_ms, ours_batch.median_ms, ec_batch.median_ms,
                ec_batch.median_ms / ours_batch.median_ms);
    std::fflush(stdout);
    if (!same_size || nan_mismatch || worst > 1e-12) {
      std::printf("  MISMATCH with ecCodes: sizes %s, missing mismatches %zu, max relative difference %.3g\n",
                  same_size ? "equal" : "differ", nan_mismatch, worst);
      status = 1;
    }
  }
  std::printf(
      "median ms of %d runs (batch: %d runs of %zu fields, %u threads); ratio = ecCodes / fieldcodec\n", reps,
      batch_reps, batch, threads);
  return status;
}
