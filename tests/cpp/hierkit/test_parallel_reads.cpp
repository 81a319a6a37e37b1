// Chunked reads that load their chunks on the worker pool: the same values, bit for bit, as the walk
// in order (a handle without a chunk budget reads that way), at most as many chunks decoded at once as
// the budget holds, the first failing chunk's error, and a file cut short under its map.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "hierkit/file.hpp"
#include "hierkit/filters.hpp"
#include "hierkit/read.hpp"
#include "test_support.hpp"

// A named namespace: the batched build puts this file in one unit with other test files.
namespace hierkit_parallel_reads_test {

using namespace hierkit;

std::string data_file(const std::string& relative) {
  return std::string(CORVANE_TEST_DATA_DIR) + "/" + relative;
}

std::string leaf(const std::string& name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Every dataset below `g` with its path from the root.
void collect_datasets(const Group& g, const std::string& prefix, int depth,
                      std::vector<std::pair<std::string, Dataset>>& out) {
  auto members = g.resolve_member_objects();
  ASSERT_TRUE(members) << g.name() << ": " << members.error().message();
  for (const auto& d : members->second) out.emplace_back(prefix + leaf(d.name()), d);
  if (depth < 8) {
    for (const auto& child : members->first) collect_datasets(child, prefix + leaf(child.name()) + "/", depth + 1, out);
  }
}

std::vector<std::pair<std::string, Dataset>> every_dataset(const Hdf5File& file) {
  std::vector<std::pair<std::string, Dataset>> out;
  auto root = file.root_group();
  EXPECT_TRUE(root);
  if (root) collect_datasets(*root, "", 0, out);
  return out;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Every read form of one dataset through `serial` and `parallel` handles of the same path.
template <class T>
void compare_reads(const Dataset& serial, const Dataset& parallel, const Dataset& keeping) {
  const auto reference = read_array<T>(serial);
  for (const Dataset* d : {&parallel, &keeping}) {
    const auto whole = read_array<T>(*d);
    ASSERT_EQ(reference.has_value(), whole.has_value()) << (reference ? whole.error() : reference.error()).message();
    if (!reference) {
      EXPECT_EQ(reference.error().message(), whole.error().message());
      continue;
    }
    EXPECT_TRUE(same_bits(reference->data, whole->data));
    // Widened while leaving the chunks: the same as widening the stored-type result.
    const auto widened = read_array_as<T, double>(*d);
    ASSERT_TRUE(widened) << widened.error().message();
    EXPECT_TRUE(same_bits(std::vector<double>(reference->data.begin(), reference->data.end()), widened->data));
  }
  // A strided window that starts inside the first chunk and runs past every end.
  Selection window;
  for (auto n : serial.shape()) window.push_back(sel::Slice{n > 1 ? 1u : 0u, n + 5, n > 3 ? 2u : 1u});
  const auto serial_window = read_slice_as<T, double>(serial, window);
  const auto parallel_window = read_slice_as<T, double>(parallel, window);
  ASSERT_EQ(serial_window.has_value(), parallel_window.has_value());
  if (serial_window) {
    EXPECT_EQ(serial_window->shape, parallel_window->shape);
    EXPECT_TRUE(same_bits(serial_window->data, parallel_window->data));
  }
  const auto* chunked = std::get_if<layout::Chunked>(&serial.layout());
  if (chunked != nullptr && serial_window) {
    auto resolved = normalize_selection(window, serial.shape());
    ASSERT_TRUE(resolved);
    const auto serial_bytes = read_selection_bytes(serial, *resolved);
    const auto parallel_bytes = read_selection_bytes(parallel, *resolved);
    ASSERT_TRUE(serial_bytes && parallel_bytes);
    EXPECT_EQ(*serial_bytes, *parallel_bytes);
  }
}

template <class Fn>
bool with_numeric_type(const Datatype& t, Fn&& fn) {
  if (const auto* x = t.get_if<dt::FixedPoint>()) {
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
  if (const auto* f = t.get_if<dt::FloatingPoint>()) {
    if (f->size == 4) return fn(float{});
    if (f->size == 8) return fn(double{});
  }
  return false;
}

TEST(HierkitParallelReads, EveryVariableReadsAsTheWalkInOrder) {
  Hdf5OpenOptions serial_options;
  serial_options.chunk_cache_bytes = 0;  // one chunk at a time, in list order
  serial_options.limits.max_kept_whole_bytes = 0;
  Hdf5OpenOptions parallel_options;
  parallel_options.limits.max_kept_whole_bytes = 0;
  parallel_options.pool_read_bytes = 0;  // every read of two chunks or more on the pool
  std::size_t chunked_read = 0;
  for (const char* path :
       {"hierkit/chunks_earliest.h5", "hierkit/chunks_latest.h5", "hierkit/layouts_earliest.h5",
        "hierkit/layouts_latest.h5", "hierkit/types_latest.h5", "hierkit/nc4_attrs.nc",
        "satellite/packed_layouts.nc", "satellite/grouped.nc",
        "satellite/OR_ABI-L2-CMIPC-M6C13_G18_s20230010001000_e20230010003000_c20230010003050.nc",
        "satellite/glm/OR_GLM-L2-LCFA_G17_s20200160612000_e20200160612110_c20200160612335.nc",
        "varfile/netcdf4/nctest_netcdf4_classic.nc", "varfile/netcdf4/ref_tst_interops4.nc"}) {
    SCOPED_TRACE(path);
    auto serial = Hdf5File::open_with_options(data_file(path), serial_options);
    auto parallel = Hdf5File::open_with_options(data_file(path), parallel_options);
    Hdf5OpenOptions keeping_options;
    keeping_options.pool_read_bytes = 0;
    auto keeping = Hdf5File::open_with_options(data_file(path), keeping_options);
    ASSERT_TRUE(serial && parallel && keeping);
    const auto datasets = every_dataset(*serial);
    for (const auto& [path_in_file, s] : datasets) {
      SCOPED_TRACE(path_in_file);
      auto p = parallel->dataset(path_in_file);
      auto k = keeping->dataset(path_in_file);
      ASSERT_TRUE(p && k);
      const bool numeric = with_numeric_type(s.datatype(), [&]<class T>(T) {
        compare_reads<T>(s, *p, *k);
        return true;
      });
      if (numeric && has_allocated_chunk_index(s)) ++chunked_read;
    }
  }
  EXPECT_GT(chunked_read, 30u);
}

// A deflate filter that counts the decodes running at once and can fail chosen chunks.
struct CountingDeflate {
  std::atomic<int> running{0}, most{0};
  std::mutex mutex;
  std::map<std::vector<std::uint8_t>, std::size_t> index_of;  // stored bytes -> list position
  std::set<std::size_t> failing;

  FilterFn fn() {
    return [this](const FilterDescription&, std::span<const std::uint8_t> in, std::size_t) -> Result<Bytes> {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::optional<std::size_t> index;
      {
        std::lock_guard lock(mutex);
        auto it = index_of.find(std::vector<std::uint8_t>(in.begin(), in.end()));
        if (it != index_of.end()) index = it->second;
      }
      // Long enough for the decodes of one read to meet (the bound is what is checked, not speed).
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      auto out = filters::deflate_decompress(in);
      --running;
      if (index && failing.contains(*index)) return invalid_data(fmt::format("refused chunk {}", *index));
      return out;
    };
  }
};

TEST(HierkitParallelReads, BudgetBoundsDecodesAndTheFirstFailureIsReported) {
  const auto bytes = hierkit_test::read_file(hierkit_test::data_path("chunks_latest.h5"));
  auto plain = Hdf5File::from_vec_with_options(bytes);
  ASSERT_TRUE(plain);
  auto plain_d = plain->dataset("fa_filtered");
  ASSERT_TRUE(plain_d);
  const auto expected = read_array<std::int32_t>(*plain_d);
  ASSERT_TRUE(expected);
  auto listed = plain_d->collect_chunk_entries(std::nullopt);
  ASSERT_TRUE(listed && (*listed)->size() > 8);
  const auto& chunked = std::get<layout::Chunked>(plain_d->layout());
  std::size_t nominal = 4;  // i32
  for (std::size_t k = 0; k < plain_d->shape().size(); ++k) nominal *= chunked.chunk_dims[k];

  for (const std::size_t fit : {1u, 2u, 3u}) {
    SCOPED_TRACE(fit);
    // Chunks of equal content share stored bytes: each content is named by its first position.
    auto counting = std::make_shared<CountingDeflate>();
    std::vector<std::size_t> firsts;
    for (std::size_t i = 0; i < (*listed)->size(); ++i) {
      const auto& e = (**listed)[i];
      const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(e.address);
      if (counting->index_of.emplace(std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(e.size)), i)
              .second)
        firsts.push_back(i);
    }
    ASSERT_GT(firsts.size(), 6u);
    const std::string first_refused = fmt::format("refused chunk {}", firsts[5]);
    auto registry = std::make_shared<FilterRegistry>(FilterRegistry::builtin());
    registry->register_filter(1, counting->fn());
    Hdf5OpenOptions options;
    options.filter_registry = registry;
    options.chunk_cache_bytes = fit * nominal + nominal / 2;
    options.limits.max_kept_whole_bytes = 0;
    options.pool_read_bytes = 0;
    auto f = Hdf5File::from_vec_with_options(bytes, options);
    ASSERT_TRUE(f);
    auto d = f->dataset("fa_filtered");
    ASSERT_TRUE(d);
    auto whole = read_array<std::int32_t>(*d);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->data, expected->data);
    EXPECT_LE(counting->most.load(), static_cast<int>(fit));

    // Two refused chunks: the earlier in list order names the failure, whichever finished first.
    counting->failing = {firsts[5], firsts.back()};
    auto g = Hdf5File::from_vec_with_options(bytes, options);
    for (int round = 0; round < 4; ++round) {
      auto r = read_array_as<std::int32_t, double>(*g->dataset("fa_filtered"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(first_refused), std::string::npos) << r.error().message();
      Selection all;
      for (auto n : d->shape()) all.push_back(sel::Slice{0, n, 1});
      auto s = read_slice<std::int32_t>(*g->dataset("fa_filtered"), all);
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(first_refused), std::string::npos) << s.error().message();
    }
  }
}

// Chunks read by pool workers from a map whose file was cut short: an error, not a signal.
TEST(HierkitParallelReads, FileCutShortUnderTheMapIsAnError) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("hierkit_cut_{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "chunks.h5";
  std::filesystem::copy_file(hierkit_test::data_path("chunks_latest.h5"), path,
                             std::filesystem::copy_options::overwrite_existing);
  {
    auto map = MemoryMap::map_file(path.string());
    ASSERT_TRUE(map);
    Hdf5OpenOptions options;
    options.limits.max_kept_whole_bytes = 0;
    options.pool_read_bytes = 0;
    auto f = Hdf5File::from_mmap_with_options(*map, options);
    ASSERT_TRUE(f);
    auto d = f->dataset("fa_filtered");
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->collect_chunk_entries(std::nullopt));  // the list is kept; the chunks are not read yet
    std::filesystem::resize_file(path, 0);
    auto whole = read_array<std::int32_t>(*d);
    EXPECT_FALSE(whole);
    auto widened = read_array_as<std::int32_t, double>(*d);
    EXPECT_FALSE(widened);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace hierkit_parallel_reads_test
