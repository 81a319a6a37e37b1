// Chunk indexes, filters, the decoded-chunk cache and typed reads over h5py-written fixtures whose
// values follow one formula: v(i) = (7 i mod 1000) - 300 over the flattened index.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "hierkit/file.hpp"
#include "hierkit/filters.hpp"
#include "hierkit/read.hpp"
#include "test_support.hpp"

namespace {

using namespace hierkit;
using hierkit_test::data_path;

double formula(std::uint64_t i) {
  return static_cast<double>(static_cast<std::int64_t>((i * 7) % 1000) - 300);
}

Dataset open_dataset(const char* file, const std::string& name, Hdf5OpenOptions options = {}) {
  auto f = Hdf5File::open_with_options(data_path(file), options);
  EXPECT_TRUE(f);
  auto d = f->dataset(name);
  EXPECT_TRUE(d) << name << ": " << d.error().message();
  return *d;
}

template <class T>
std::vector<double> as_doubles(const std::vector<T>& v) {
  return {v.begin(), v.end()};
}

TEST(HierkitReads, EveryIndexKindReadsTheWrittenValues) {
  struct Case {
    const char* file;
    const char* name;
    std::function<Result<std::vector<double>>(const Dataset&)> read;
    std::function<double(std::uint64_t)> expect;
  };
  auto i16 = [](const Dataset& d) -> Result<std::vector<double>> {
    HK_TRY(auto v, read_1d<std::int16_t>(d));
    return as_doubles(v);
  };
  auto i32 = [](const Dataset& d) -> Result<std::vector<double>> {
    HK_TRY(auto v, read_1d<std::int32_t>(d));
    return as_doubles(v);
  };
  auto f32 = [](const Dataset& d) -> Result<std::vector<double>> {
    HK_TRY(auto v, read_1d<float>(d));
    return as_doubles(v);
  };
  auto f64 = [](const Dataset& d) -> Result<std::vector<double>> {
    HK_TRY(auto v, read_1d<double>(d));
    return v;
  };
  const std::vector<Case> cases = {
      {"chunks_latest.h5", "fa_paged", i16,
       [](std::uint64_t i) { return (i < 100 || (i >= 1500 && i < 1600)) ? formula(i) : -7.0; }},
      {"chunks_latest.h5", "fa_filtered", i32, formula},
      {"chunks_latest.h5", "ea", i16, formula},
      {"chunks_latest.h5", "ea_second", i32, formula},
      {"chunks_latest.h5", "bt2", i32, formula},
      {"chunks_latest.h5", "bt2_filtered", f64, formula},
      {"chunks_latest.h5", "bt2_partial", f32,
       [](std::uint64_t i) { return (i / 20 < 4 && i % 20 < 8) ? formula((i / 20) * 8 + i % 20) : -1.5; }},
      {"chunks_latest.h5", "shuffle_i2", i16, formula},
      {"chunks_latest.h5", "shuffle_i4", i32, formula},
      {"chunks_latest.h5", "shuffle_f8", f64, formula},
      {"chunks_latest.h5", "fletcher_even", i16, formula},
      {"chunks_latest.h5", "scaleoffset_i2", i16, formula},
      {"chunks_earliest.h5", "btree_v1", i32, [](std::uint64_t i) { return i < 6000 ? formula(i) : -999.0; }},
      {"chunks_earliest.h5", "btree_v1_be", f32, formula},
      {"layouts_latest.h5", "implicit", i16, [](std::uint64_t i) { return static_cast<double>(i); }},
      {"layouts_latest.h5", "single_chunk", i32, [](std::uint64_t i) { return static_cast<double>(i); }},
      {"layouts_latest.h5", "compact", i32, [](std::uint64_t i) { return static_cast<double>(i); }},
      {"layouts_latest.h5", "contiguous_unwritten", i32, [](std::uint64_t) { return 0.0; }},
      {"layouts_earliest.h5", "fill_999", i32, [](std::uint64_t) { return -999.0; }},
      // 12-bit values 4 bits up their element: h5py reads 0, 3, ... 45, not the element shifted.
      {"layouts_latest.h5", "nbit", i32, [](std::uint64_t i) { return 3.0 * static_cast<double>(i); }},
      {"layouts_earliest.h5", "nbit", i32, [](std::uint64_t i) { return 3.0 * static_cast<double>(i); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ":" + c.name);
    const auto d = open_dataset(c.file, c.name);
    auto values = c.read(d);
    ASSERT_TRUE(values) << values.error().message();
    for (std::uint64_t i = 0; i < values->size(); ++i) {
      ASSERT_EQ((*values)[i], c.expect(i)) << "element " << i;
    }
  }
  // Scale-offset floats keep 2 and 3 decimal digits.
  const auto so = open_dataset("chunks_latest.h5", "scaleoffset_f4");
  auto v = read_1d<float>(so);
  ASSERT_TRUE(v);
  for (std::size_t i = 0; i < v->size(); ++i) EXPECT_NEAR((*v)[i], formula(i) / 8, 0.006) << i;
}

TEST(HierkitReads, HyperslabsAndSelectionErrors) {
  const auto d = open_dataset("chunks_earliest.h5", "btree_v1");
  // Rows 58..63 step 2 (crossing into unwritten chunks), columns 97.. to the end.
  auto s = read_slice<std::int32_t>(d, {sel::Slice{58, 64, 2}, sel::Slice{97, 1000, 1}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->shape, (std::vector<std::uint64_t>{3, 3}));
  EXPECT_EQ(s->data[0], formula(58 * 100 + 97));
  EXPECT_EQ(s->data[3], -999);
  auto point = read_slice<std::int32_t>(d, {sel::Index{3}, sel::Index{4}});
  ASSERT_TRUE(point);
  EXPECT_TRUE(point->shape.empty());
  EXPECT_EQ(point->data, std::vector<std::int32_t>{static_cast<std::int32_t>(formula(304))});
  struct Case {
    Selection selection;
    const char* text;
  };
  const Case errors[] = {
      {{sel::Index{0}}, "invalid data: slice has 1 dimensions but dataset has 2"},
      {{sel::Slice{0, 5, 0}, sel::Index{0}}, "invalid data: slice step cannot be 0"},
      {{sel::Slice{101, 105, 1}, sel::Index{0}}, "slice out of bounds: dimension 0, index 101, size 100"},
      {{sel::Index{0}, sel::Index{100}}, "slice out of bounds: dimension 1, index 100, size 100"},
  };
  for (const auto& e : errors) EXPECT_EQ(read_slice<std::int32_t>(d, e.selection).error().message(), e.text);
  EXPECT_EQ(read_array<double>(d).error().message(),
            "btree_v1: type mismatch: expected f64, got FixedPoint { size: 4, signed: true, byte_order: "
            "LittleEndian }");
  const auto f = open_dataset("chunks_earliest.h5", "btree_v1_be");
  EXPECT_EQ(read_array<double>(f).error().message(),
            "btree_v1_be: type mismatch: expected f64, got FloatingPoint(size=4)");
  // An empty selection decodes nothing, whatever the type.
  auto empty = read_slice<double>(f, {sel::Slice{3, 3, 1}, sel::Slice{0, 7, 1}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape, (std::vector<std::uint64_t>{0, 7}));
}

TEST(HierkitReads, ChunkListingsAndTheirCache) {
  const auto d = open_dataset("chunks_latest.h5", "fa_paged");
  auto all = d.collect_chunk_entries(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)->size(), 200u);  // only written chunks are stored
  auto again = d.collect_chunk_entries(std::nullopt);
  EXPECT_EQ(all->get(), again->get());
  const ChunkBounds b{{1490}, {1509}};
  auto some = d.collect_chunk_entries(b);
  ASSERT_TRUE(some);
  EXPECT_EQ((*some)->size(), 10u);
  EXPECT_EQ(d.collect_chunk_entries(b)->get(), some->get());
  const auto e = open_dataset("chunks_latest.h5", "ea_second");
  auto rect = e.collect_chunk_entries(ChunkBounds{{1, 5}, {2, 6}});
  ASSERT_TRUE(rect);
  std::set<std::vector<std::uint64_t>> origins;
  for (const auto& c : **rect) origins.insert(c.offsets);
  EXPECT_EQ(origins, (std::set<std::vector<std::uint64_t>>{{2, 15}, {2, 18}, {4, 15}, {4, 18}}));
}

TEST(HierkitFilters, PipelineEdgeCasesAndTexts) {
  const auto registry = FilterRegistry::builtin();
  const std::vector<std::uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(filters::unshuffle(ten, 4), (std::vector<std::uint8_t>{0, 2, 4, 6, 1, 3, 5, 7, 8, 9}));
  EXPECT_TRUE(filters::fletcher32_verify_and_strip(std::vector<std::uint8_t>{0, 0, 0, 0})->empty());
  EXPECT_EQ(filters::fletcher32_verify_and_strip(std::vector<std::uint8_t>{1}).error().message(),
            "filter pipeline error: data too short for Fletcher-32 checksum");
  const FilterDescription unknown{32015, {}, {}, true};
  EXPECT_EQ(registry.apply(unknown, ten, 1).error().message(), "unsupported filter: filter id 32015");
  // Every mask bit set: the stored bytes come back unchanged.
  EXPECT_EQ(*apply_pipeline(ten, {FilterDescription{1, {}, {}, false}}, 1, 1, registry), ten);
  const std::vector<std::uint32_t> short_nbit = {2, 0};
  EXPECT_EQ(filters::nbit_decompress(ten, short_nbit).error().message(),
            "filter pipeline error: nbit filter is missing required client data");
  EXPECT_EQ(
      filters::scaleoffset_decompress(ten, std::vector<std::uint32_t>(19, 0)).error().message(),
      "filter pipeline error: scaleoffset client data length does not match the required parameter count");
  EXPECT_EQ(filters::lz4_decompress(std::vector<std::uint8_t>{0, 0, 0}).error().message(),
            "decompression error: LZ4: input too short for header");
  // N-bit: little-endian, size 4, precision 12, offset 4: 12 bits per element, stored shifted.
  const std::vector<std::uint32_t> nbit_cd = {8, 0, 1, 1, 4, 0, 12, 4};
  const std::vector<std::uint8_t> packed = {0xAB, 0xC0};
  EXPECT_EQ(*filters::nbit_decompress(packed, nbit_cd), (std::vector<std::uint8_t>{0xC0, 0xAB, 0, 0}));
}

TEST(HierkitFilters, Lz4Framing) {
  std::vector<std::uint8_t> plain(5000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i % 13);
  std::vector<char> block(LZ4_compressBound(static_cast<int>(plain.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()), block.data(),
                                     static_cast<int>(plain.size()), static_cast<int>(block.size()));
  ASSERT_GT(n, 0);
  std::vector<std::uint8_t> framed;
  auto be = [&](std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) framed.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  be(plain.size(), 8);
  be(plain.size(), 4);
  be(static_cast<std::uint64_t>(n), 4);
  framed.insert(framed.end(), block.begin(), block.begin() + n);
  EXPECT_EQ(*filters::lz4_decompress(framed), plain);
  framed.resize(framed.size() - 3);
  EXPECT_EQ(filters::lz4_decompress(framed).error().message(),
            "decompression error: LZ4: truncated block data");
}

TEST(HierkitFilters, DamagedChunksAreErrors) {
  auto bytes = hierkit_test::read_file(data_path("chunks_latest.h5"));
  auto f = Hdf5File::from_vec_with_options(bytes);
  ASSERT_TRUE(f);
  for (const char* name : {"fletcher_odd", "fa_filtered"}) {
    SCOPED_TRACE(name);
    auto d = f->dataset(name);
    ASSERT_TRUE(d);
    auto entries = d->collect_chunk_entries(std::nullopt);
    ASSERT_TRUE(entries && !(*entries)->empty());
    const ChunkEntry first = (**entries)[0];
    auto copy = bytes;
    copy[first.address + 3] ^= 0x5A;  // inside the stored chunk
    auto g = Hdf5File::from_vec_with_options(copy);
    auto result = read_array<std::int32_t>(*g->dataset(name));
    auto result_u8 = read_array<std::uint8_t>(*g->dataset(name));
    const std::string text =
        std::string(name) == "fletcher_odd" ? result_u8.error().message() : result.error().message();
    const std::string prefix = std::string(name) + ": ";
    EXPECT_TRUE(text.starts_with(prefix + "checksum mismatch") ||
                text.starts_with(prefix + "decompression error"))
        << text;
  }
  // The odd-length Fletcher-32 chunk (25 bytes) verifies as the library computes it.
  EXPECT_TRUE(read_array<std::uint8_t>(*f->dataset("fletcher_odd")));
}

TEST(HierkitCache, BudgetSlotsAndReplacement) {
  ChunkCache cache(100, 2);
  auto key = [](std::uint64_t o) { return ChunkKey{1, {o}}; };
  cache.insert(key(0), std::vector<std::uint8_t>(40));
  cache.insert(key(1), std::vector<std::uint8_t>(40));
  cache.insert(key(2), std::vector<std::uint8_t>(40));  // slot limit: key 0 goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.current_bytes(), 80u);
  cache.insert(key(1), std::vector<std::uint8_t>(10));  // replaced, only the new length counts
  EXPECT_EQ(cache.current_bytes(), 50u);
  auto big = cache.insert(key(3), std::vector<std::uint8_t>(101));  // over budget: returned, not kept
  EXPECT_EQ(big->size(), 101u);
  EXPECT_EQ(cache.size(), 2u);
  cache.insert(key(4), std::vector<std::uint8_t>(100));  // equal to the budget: everything else goes
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.current_bytes(), 100u);
}

// Sixteen threads read one deflated dataset through one handle; a counting deflate filter shows
// each chunk decoded exactly once with a budget, and once per reader without one.
TEST(HierkitCache, SingleFlightDecoding) {
  for (std::size_t budget : {std::size_t{64} << 20, std::size_t{0}}) {
    SCOPED_TRACE(budget);
    std::mutex m;
    std::map<std::vector<std::uint8_t>, int> decodes;
    std::atomic<int> concurrent{0}, max_concurrent{0};
    auto registry = std::make_shared<FilterRegistry>(FilterRegistry::builtin());
    registry->register_filter(1,
                              [&](const FilterDescription&, std::span<const std::uint8_t> in, std::size_t) {
                                const int now = ++concurrent;
                                int seen = max_concurrent.load();
                                while (now > seen && !max_concurrent.compare_exchange_weak(seen, now)) {
                                }
                                {
                                  std::lock_guard lock(m);
                                  ++decodes[std::vector<std::uint8_t>(in.begin(), in.end())];
                                }
                                std::this_thread::sleep_for(std::chrono::microseconds(200));
                                auto out = filters::deflate_decompress(in);
                                --concurrent;
                                return out;
                              });
    Hdf5OpenOptions options;
    options.filter_registry = registry;
    options.chunk_cache_bytes = budget;
    // Every whole read goes to the chunks: a kept whole image would let late readers skip them.
    options.limits.max_kept_whole_bytes = 0;
    options.pool_read_bytes = 0;  // each reader's chunks loaded on the pool as well
    const auto d = open_dataset("chunks_latest.h5", "fa_filtered", options);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        auto v = read_1d<std::int32_t>(d);
        if (!v || (*v)[100] != formula(100)) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // 64 chunks: decoded once each with a budget; once per reader without one.
    int total = 0;
    for (const auto& [chunk, count] : decodes) total += count;
    EXPECT_EQ(total, budget != 0 ? 64 : 16 * 64);
  }
}

}  // namespace

namespace {

// Seeded random selections (indexes and slices with steps 1-4, ends past the dimension) over
// datasets of every storage and index kind, byte order and element type, with and without fill,
// partly written: each must equal the same selection taken from the expected whole array.
TEST(HierkitReads, RandomHyperslabsMatchTheWholeArray) {
  struct Case {
    const char* file;
    const char* name;
  };
  const Case cases[] = {
      {"chunks_latest.h5", "fa_paged"},    {"chunks_latest.h5", "fa_filtered"},
      {"chunks_latest.h5", "ea"},          {"chunks_latest.h5", "ea_second"},
      {"chunks_latest.h5", "bt2"},         {"chunks_latest.h5", "bt2_filtered"},
      {"chunks_latest.h5", "bt2_partial"}, {"chunks_latest.h5", "shuffle_i1"},
      {"chunks_earliest.h5", "btree_v1"},  {"chunks_earliest.h5", "btree_v1_be"},
      {"layouts_latest.h5", "implicit"},   {"layouts_latest.h5", "compact"},
      {"layouts_latest.h5", "contiguous"}, {"layouts_latest.h5", "single_chunk_gzip"},
      {"layouts_earliest.h5", "chunked"},  {"sb_latest.h5", "be_i4"},
      {"sb_earliest.h5", "le_f8"},
  };
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&](std::uint64_t n) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return n == 0 ? 0 : seed % n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ":" + c.name);
    const auto d = open_dataset(c.file, c.name);
    // Read everything as f64 through the element type that matches the stored one.
    auto read = [&](const Selection& s) -> Result<NdArray<double>> {
      const auto& t = d.datatype();
      NdArray<double> out;
      auto convert = [&](auto r) -> Result<NdArray<double>> {
        if (!r) return fail(r.error());
        out.shape = r->shape;
        out.data.assign(r->data.begin(), r->data.end());
        return out;
      };
      if (const auto* f = t.get_if<dt::FloatingPoint>()) {
        return f->size == 4 ? convert(read_slice<float>(d, s)) : convert(read_slice<double>(d, s));
      }
      const auto* x = t.get_if<dt::FixedPoint>();
      switch (x->size) {
        case 1:
          return convert(read_slice<std::int8_t>(d, s));
        case 2:
          return convert(read_slice<std::int16_t>(d, s));
        case 4:
          return convert(read_slice<std::int32_t>(d, s));
        default:
          return convert(read_slice<std::int64_t>(d, s));
      }
    };
    const auto& dims = d.shape();
    Selection all;
    for (auto n : dims) all.push_back(sel::Slice{0, n, 1});
    auto whole = read(all);
    ASSERT_TRUE(whole) << whole.error().message();
    for (int trial = 0; trial < 40; ++trial) {
      Selection s;
      for (auto n : dims) {
        if (next(5) == 0 && n > 0) {
          s.push_back(sel::Index{next(n)});
        } else {
          const std::uint64_t start = next(n + 1);
          s.push_back(sel::Slice{start, start + next(n + 3), 1 + next(4)});
        }
      }
      auto got = read(s);
      ASSERT_TRUE(got) << got.error().message();
      // The expected values, gathered from the whole array.
      auto resolved = normalize_selection(s, dims);
      ASSERT_TRUE(resolved);
      std::vector<double> expect;
      std::vector<std::uint64_t> idx(dims.size(), 0);
      for (std::uint64_t n = 0; n < resolved->total; ++n) {
        std::uint64_t flat = 0;
        for (std::size_t k = 0; k < dims.size(); ++k) {
          flat = flat * dims[k] + resolved->dims[k].start + idx[k] * resolved->dims[k].step;
        }
        expect.push_back(whole->data[flat]);
        for (std::size_t k = dims.size(); k-- > 0;) {
          if (++idx[k] < resolved->dims[k].count) break;
          idx[k] = 0;
        }
      }
      ASSERT_EQ(got->shape, resolved->result_dims);
      ASSERT_EQ(got->data, expect) << "trial " << trial;
    }
  }
}

}  // namespace

namespace {

// Contiguous storage declared shorter than the dataspace: the stored elements are read and the
// rest are zero bytes (not the fill value, not an error).
TEST(HierkitReads, ShortContiguousStorageReadsZeros) {
  auto bytes = hierkit_test::read_file(data_path("layouts_earliest.h5"));
  auto f = Hdf5File::from_vec_with_options(bytes);
  ASSERT_TRUE(f);
  auto d = f->dataset("contiguous");
  ASSERT_TRUE(d);
  const auto& c = std::get<layout::Contiguous>(d->layout());
  ASSERT_EQ(c.size, 40u);
  // The layout message holds the address then the size (8 bytes each); shorten the size to 30.
  std::vector<std::uint8_t> pattern;
  for (int i = 0; i < 8; ++i) pattern.push_back(static_cast<std::uint8_t>(c.address >> (8 * i)));
  for (int i = 0; i < 8; ++i) pattern.push_back(static_cast<std::uint8_t>(c.size >> (8 * i)));
  const auto at = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end());
  ASSERT_NE(at, bytes.end());
  *(at + 8) = 30;
  auto g = Hdf5File::from_vec_with_options(bytes);
  auto v = read_1d<std::int16_t>(*g->dataset("contiguous"));
  ASSERT_TRUE(v) << v.error().message();
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ((*v)[i], i < 15 ? static_cast<std::int16_t>(i) : 0) << i;
}

}  // namespace

namespace {

// A deflate filter that counts the chunks it decodes.
std::shared_ptr<FilterRegistry> counting_deflate(std::atomic<int>& decodes) {
  auto registry = std::make_shared<FilterRegistry>(FilterRegistry::builtin());
  registry->register_filter(
      1, [&decodes](const FilterDescription&, std::span<const std::uint8_t> in, std::size_t) {
        ++decodes;
        return filters::deflate_decompress(in);
      });
  return registry;
}

// Whole reads of a fully stored chunked dataset keep its assembled bytes from the second read on:
// with no decoded-chunk cache at all, every later whole read (through the same handle, another handle
// of the same path, or as the other signedness of the same width) decodes nothing and returns the
// same values.
TEST(HierkitWholeRead, KeptBytesServeLaterWholeReads) {
  std::atomic<int> decodes{0};
  Hdf5OpenOptions options;
  options.filter_registry = counting_deflate(decodes);
  options.chunk_cache_bytes = 0;
  auto f = Hdf5File::open_with_options(data_path("chunks_latest.h5"), options);
  ASSERT_TRUE(f);
  auto d = f->dataset("fa_filtered");  // 64 x 64 int32 in 64 deflated chunks
  ASSERT_TRUE(d);
  auto first = read_array<std::int32_t>(*d);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(decodes.load(), 64);
  for (std::size_t i = 0; i < first->data.size(); ++i) ASSERT_EQ(first->data[i], formula(i)) << i;
  // A dataset read once keeps no copy of itself; the second whole read assembles again (no chunk
  // cache here) and keeps its image for every later one.
  EXPECT_EQ(d->meta()->caches->whole_bytes, nullptr);
  auto second = read_array<std::int32_t>(*d);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(decodes.load(), 128);
  EXPECT_EQ(second->data, first->data);

  auto again = read_array<std::int32_t>(*d);
  auto other_handle = f->dataset("/fa_filtered");
  ASSERT_TRUE(other_handle);
  auto through_other = read_array<std::int32_t>(*other_handle);
  auto as_unsigned = read_array<std::uint32_t>(*d);
  ASSERT_TRUE(again && through_other && as_unsigned);
  EXPECT_EQ(decodes.load(), 128);
  EXPECT_EQ(again->data, first->data);
  EXPECT_EQ(through_other->data, first->data);
  EXPECT_EQ(as_unsigned->data.size(), first->data.size());
  EXPECT_EQ(static_cast<std::int32_t>(as_unsigned->data[5]), first->data[5]);
  EXPECT_EQ(again->shape, (std::vector<std::uint64_t>{64, 64}));

  // A hyperslab read never uses the kept bytes: it loads the chunks it needs.
  auto window = read_slice<std::int32_t>(*d, {sel::Slice{0, 8, 1}, sel::Slice{0, 8, 1}});
  ASSERT_TRUE(window);
  EXPECT_EQ(decodes.load(), 129);
}

// The read limit bounds a whole read before anything is sized by the dataset's extents, on the
// path that assembles into the result as on the one that assembles an image first.
TEST(HierkitWholeRead, ReadLimitRefusesLargeDatasetsFirst) {
  Hdf5OpenOptions options;
  options.limits.max_decoded_bytes = 500;
  const auto d = open_dataset("chunks_latest.h5", "fa_filtered", options);  // 64 x 64 int32
  auto direct = read_array<std::int32_t>(d);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(),
            "fa_filtered: invalid data: dataset of 4096 elements exceeds the limit of 500 bytes");
  const auto be = open_dataset("chunks_latest.h5", "ea_second", options);  // 5 x 40 big-endian int32
  auto swapped = read_array<std::int32_t>(be);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "ea_second: invalid data: dataset of 200 elements exceeds the limit of 500 bytes");
}

// Threads racing the first whole read of one dataset each get the whole array; one image is kept.
TEST(HierkitWholeRead, ConcurrentFirstReadsKeepOneImage) {
  const auto d = open_dataset("chunks_latest.h5", "bt2_filtered");  // 30 x 30 f64, 225 deflated chunks
  std::vector<std::thread> threads;
  std::vector<Result<NdArray<double>>> results(8, fail(Error::invalid_data("not run")));
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] { results[t] = read_array<double>(d); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->data, results[0]->data);
  }
  for (std::size_t i = 0; i < results[0]->data.size(); ++i) ASSERT_EQ(results[0]->data[i], formula(i)) << i;
  const auto kept = d.meta()->caches->whole_bytes;
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->size(), 30u * 30u * 8u);
  auto again = read_whole_chunked_bytes(d);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), kept.get());  // later reads share the kept image
}

// The keep limit is inclusive; a larger image, a dataset with chunks never written and a read that
// fails keep nothing, so every later whole read assembles again. A read into the caller's array keeps
// nothing the first time (a dataset read once needs no copy of itself), only from the second read on.
TEST(HierkitWholeRead, OnlyCompleteImagesWithinTheLimitAreKept) {
  const std::uint64_t image = 64 * 64 * 4;
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool kept;
  };
  for (const Case c : {Case{"fa_filtered", image, true}, Case{"fa_filtered", image - 1, false},
                       Case{"bt2_partial", 1u << 20, false}, Case{"fa_paged", 1u << 20, false}}) {
    SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(c.limit));
    Hdf5OpenOptions options;
    options.limits.max_kept_whole_bytes = c.limit;
    const auto d = open_dataset("chunks_latest.h5", c.name, options);
    auto read_whole = [&]() -> Result<std::size_t> {
      if (d.datatype().get_if<dt::FloatingPoint>() != nullptr) {
        HK_TRY(auto a, read_array<float>(d));
        return a.data.size();
      }
      if (d.element_size() == 2) {
        HK_TRY(auto a, read_array<std::int16_t>(d));
        return a.data.size();
      }
      HK_TRY(auto a, read_array<std::int32_t>(d));
      return a.data.size();
    };
    auto v = read_whole();
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(d.meta()->caches->whole_bytes, nullptr);
    auto again = read_whole();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(d.meta()->caches->whole_bytes != nullptr, c.kept);
  }
}

// Missing chunks read as the fill value in a whole read, and a damaged chunk fails the whole read
// behind the dataset's name without keeping anything.
TEST(HierkitWholeRead, FillForMissingChunksAndNothingKeptOnFailure) {
  const auto partial = open_dataset("chunks_latest.h5", "bt2_partial");  // 20 x 20 in 4 x 4, 2 stored
  auto v = read_array<float>(partial);
  ASSERT_TRUE(v) << v.error().message();
  auto chunks = partial.collect_chunk_entries(std::nullopt);
  ASSERT_TRUE(chunks);
  std::set<std::pair<std::uint64_t, std::uint64_t>> stored;
  for (const auto& e : **chunks) stored.insert({e.offsets[0] / 4, e.offsets[1] / 4});
  auto window = read_slice<float>(partial, {sel::Slice{0, 20, 1}, sel::Slice{0, 20, 1}});
  ASSERT_TRUE(window);
  EXPECT_EQ(v->data, window->data);
  for (std::size_t i = 0; i < 400; ++i) {
    if (!stored.contains({i / 20 / 4, i % 20 / 4})) {
      ASSERT_EQ(v->data[i], -1.5f) << i;
    }
  }

  auto bytes = hierkit_test::read_file(data_path("chunks_latest.h5"));
  auto f = Hdf5File::from_vec_with_options(bytes);
  auto d = f->dataset("fa_filtered");
  auto entries = d->collect_chunk_entries(std::nullopt);
  ASSERT_TRUE(entries);
  const auto& e = (*entries)->at(7);
  for (std::uint64_t i = 2; i < e.size; ++i) bytes[e.address + i] ^= 0x5a;  // keep the zlib header
  auto damaged = Hdf5File::from_vec_with_options(bytes);
  auto dd = damaged->dataset("fa_filtered");
  auto r = read_array<std::int32_t>(*dd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fa_filtered: ")) << r.error().message();
  EXPECT_EQ(dd->meta()->caches->whole_bytes, nullptr);
}

}  // namespace
