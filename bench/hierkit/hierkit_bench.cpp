// hierkit_bench FILE DATASET THREADS: seconds to read the dataset whole (one thread, file opened
// afresh so no chunk is cached), a 1/4 x 1/4 hyperslab, and the whole dataset read by THREADS
// caller threads each reading its own band of rows through one handle. Prints JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hierkit/file.hpp"
#include "hierkit/read.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the process exit status. The shape is indexed at 0 and 1 and each slice call passes two
// ranges, so the dataset must have two dimensions.
template <class T>
int run(const char* path, const char* name, unsigned threads) {
  // Ends the process on failure, so callers use the result unchecked. The file object is local to
  // the lambda, so only the dataset handle outlives the call.
  auto open = [&] {
    auto file = hierkit::Hdf5File::open_with_options(path);
    if (!file) {
      std::fprintf(stderr, "%s\n", file.error().message().c_str());
      std::exit(1);
    }
    auto d = file->dataset(name);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().message().c_str());
      std::exit(1);
    }
    return *d;
  };
  const auto t0 = Clock::now();
  // Opening happens inside this interval, so whole_s includes it; the two later timings start
  // after their open() has returned.
  const auto whole = hierkit::read_array<T>(open());
  const double whole_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!whole) {
    std::fprintf(stderr, "%s\n", whole.error().message().c_str());
    return 1;
  }
  auto d = open();
  const auto rows = d.shape()[0], cols = d.shape()[1];
  const auto t1 = Clock::now();
  // Slices are start, end (exclusive) and step: 1000 rows give 250 to 499, so a quarter per axis
  // and a sixteenth of the elements.
  auto part = hierkit::read_slice<T>(
      d, {hierkit::sel::Slice{rows / 4, rows / 2, 1}, hierkit::sel::Slice{cols / 4, cols / 2, 1}});
  const double slab_s = std::chrono::duration<double>(Clock::now() - t1).count();
  auto shared = open();
  const auto t2 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      // Multiplying before dividing makes each band start where the previous one ends: 10 rows on
      // 4 threads give 0-2, 2-5, 5-7 and 7-10. The index is captured by value because the loop
      // changes it while threads run.
      const auto lo = rows * i / threads, hi = rows * (i + 1) / threads;
      (void)hierkit::read_slice<T>(shared, {hierkit::sel::Slice{lo, hi, 1}, hierkit::sel::Slice{0, cols, 1}});
    });
  }
  // The threads hold references to locals of this function, so they must finish before it goes on;
  // the time therefore covers the slowest band.
  for (auto& t : pool) t.join();
  const double threaded_s = std::chrono::duration<double>(Clock::now() - t2).count();
  std::printf("{\"whole_s\": %.4f, \"hyperslab_s\": %.4f, \"threads\": %u, \"threaded_whole_s\": %.4f}\n",
              whole_s, slab_s, threads, threaded_s);
  return part ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: hierkit_bench FILE DATASET i16|f32 THREADS\n");
    return 2;
  }
  const unsigned threads = static_cast<unsigned>(std::stoul(argv[4]));
  // Any type argument other than "i16" selects float.
  return std::string(argv[3]) == "i16" ? run<std::int16_t>(argv[1], argv[2], threads)
                                       : run<float>(argv[1], argv[2], threads);
}
