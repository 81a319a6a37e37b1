// Decoding speed of fieldcodec against ecCodes on the same GRIB2 messages.
//
//   grib_bench [--reps N] FILE[:INDEX] ...
//
// For each file, the message INDEX (0-based, default 0) is decoded repeatedly by
//   - fieldcodec: Grib2File::from_bytes + unpack_message (and unpack_message alone),
//     once on the worker pool and once on a single thread;
//   - ecCodes: codes_handle_new_from_message + codes_get_double_array("values").
// The values of both are compared (NaN against ecCodes' missing value) and the best and median
// times are printed with the ratio ecCodes / fieldcodec (above 1 = fieldcodec faster).
#include <eccodes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "grib/message.hpp"
#include "grib/unpack.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using fieldcodec::grib2::Grib2File;
using fieldcodec::grib2::unpack::unpack_message;

struct Timing {
  double best_ms = 0, median_ms = 0;
};

Timing time_it(int reps, const std::function<void()>& f) {
  f();  // warm-up
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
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
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s [--reps N] FILE[:INDEX] ...\n", argv[0]);
    return 2;
  }
  std::printf("%-28s %10s %13s %13s %13s %13s %8s %8s\n", "packing", "points", "ours pool", "ours 1 thr",
              "unpack only", "ecCodes", "ratio", "ratio 1t");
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

    std::vector<double> theirs;
    auto eccodes_decode = [&] {
      codes_handle* h = codes_handle_new_from_message(nullptr, msg.data(), msg.size());
      std::size_t n = 0;
      codes_get_size(h, "values", &n);
      theirs.resize(n);
      codes_get_double_array(h, "values", theirs.data(), &n);
      codes_handle_delete(h);
    };
    eccodes_decode();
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
      if (std::isnan(x) || y == missing) {
        nan_mismatch += std::isnan(x) != (y == missing);
        continue;
      }
      worst = std::max(worst, std::fabs(x - y) / std::max(1e-300, std::fabs(y)));
    }

    const Timing pool = time_it(reps, [&] {
      auto f = Grib2File::from_bytes(msg);
      auto v = unpack_message(f->messages.front());
    });
    const Timing unpack_only = time_it(reps, [&] { auto v = unpack_message(field); });
    Timing single;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      single = time_it(reps, [&] {
        auto f = Grib2File::from_bytes(msg);
        auto v = unpack_message(f->messages.front());
      });
    }
    const Timing ec = time_it(reps, eccodes_decode);

    std::printf("%-28s %10zu %7.2f/%5.2f %7.2f/%5.2f %7.2f/%5.2f %7.2f/%5.2f %8.2f %8.2f\n",
                packing_name(field.data_representation.template_number), ours->size(), pool.best_ms,
                pool.median_ms, single.best_ms, single.median_ms, unpack_only.best_ms, unpack_only.median_ms,
                ec.best_ms, ec.median_ms, ec.median_ms / pool.median_ms, ec.median_ms / single.median_ms);
    if (!same_size || nan_mismatch || worst > 1e-12) {
      std::printf(
          "  MISMATCH with ecCodes: sizes %zu/%zu, missing mismatches %zu, max relative difference %.3g\n",
          ours->size(), theirs.size(), nan_mismatch, worst);
      status = 1;
    }
  }
  std::printf("times in ms as best/median of %d runs; ratio = ecCodes median / fieldcodec median\n", reps);
  return status;
}
