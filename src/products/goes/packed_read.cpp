#include "products/goes/packed_read.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>

#include <libdeflate.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/interrupt.hpp"
#include "hierkit/cursor.hpp"
#include "hierkit/element.hpp"
#include "hierkit/file.hpp"
#include "hierkit/filters.hpp"
#include "products/goes/large_buffer.hpp"

namespace corvane_products::satellite::netcdf {

namespace {

using hierkit::ByteOrder;

template <class T>
using Bits =
    std::conditional_t<sizeof(T) == 1, std::uint8_t,
                       std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                          std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// Stored elements of type T to scaled values. One- and two-byte types go through a table indexed by
// the stored bits (built with the rule itself, so it gives exactly what the rule gives).
template <class T>
class Converter {
 public:
  Converter(ByteOrder order, const ScaleRule& rule) : order_(order), rule_(rule) {
    if constexpr (sizeof(T) <= 2) {
      table_.resize(std::size_t{1} << (8 * sizeof(T)));
      for (std::size_t u = 0; u < table_.size(); ++u) {
        const auto stored = static_cast<Bits<T>>(u);
        std::uint8_t bytes[sizeof(T)];
        std::memcpy(bytes, &stored, sizeof(T));
        table_[u] = rule_.apply(static_cast<double>(hierkit::H5Type<T>::load(bytes, order_)));
      }
    }
  }

  // Elements `first` .. `first + n - 1` of a shuffled chunk of `count` elements (byte plane j of the
  // chunk holds byte j of every element).
  void run_shuffled(const std::uint8_t* chunk, std::size_t count, std::size_t first, float* dst,
                    std::size_t n) const {
    if constexpr (sizeof(T) == 1) {
      run(chunk + first, dst, n);
    } else if constexpr (sizeof(T) == 2) {
      const std::uint8_t* p0 = chunk + first;
      const std::uint8_t* p1 = chunk + count + first;
      const float* table = table_.data();
      // The table is indexed by the stored bytes read as a native integer: first byte lowest.
      static_assert(std::endian::native == std::endian::little);
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = table[static_cast<std::uint16_t>(p0[i] | (p1[i] << 8))];
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t bytes[sizeof(T)];
        for (std::size_t j = 0; j < sizeof(T); ++j) bytes[j] = chunk[j * count + first + i];
        dst[i] = rule_.apply(static_cast<double>(hierkit::H5Type<T>::load(bytes, order_)));
      }
    }
  }

  void run(const std::uint8_t* src, float* dst, std::size_t n) const {
    if constexpr (sizeof(T) <= 2) {
      const float* table = table_.data();
      for (std::size_t i = 0; i < n; ++i) {
        Bits<T> u;
        std::memcpy(&u, src + i * sizeof(T), sizeof(T));
        dst[i] = table[u];
      }
    } else if (order_ == ByteOrder::LittleEndian && std::endian::native == std::endian::little) {
      for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, src + i * sizeof(T), sizeof(T));
        dst[i] = rule_.apply(static_cast<double>(v));
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = rule_.apply(static_cast<double>(hierkit::H5Type<T>::load(src + i * sizeof(T), order_)));
      }
    }
  }

 private:
  ByteOrder order_;
  const ScaleRule& rule_;
  std::vector<float> table_;
};

// The element type of a stored numeric datatype, called with a value of that type.
template <class Fn>
bool with_element(const hierkit::Datatype& type, Fn&& fn) {
  if (const auto* f = type.get_if<hierkit::dt::FixedPoint>()) {
    switch (f->size) {
      case 1:
        return f->is_signed ? fn(std::int8_t{}, f->byte_order) : fn(std::uint8_t{}, f->byte_order);
      case 2:
        return f->is_signed ? fn(std::int16_t{}, f->byte_order) : fn(std::uint16_t{}, f->byte_order);
      case 4:
        return f->is_signed ? fn(std::int32_t{}, f->byte_order) : fn(std::uint32_t{}, f->byte_order);
      case 8:
        return f->is_signed ? fn(std::int64_t{}, f->byte_order) : fn(std::uint64_t{}, f->byte_order);
      default:
        return false;
    }
  }
  if (const auto* f = type.get_if<hierkit::dt::FloatingPoint>()) {
    if (f->size == 4) return fn(float{}, f->byte_order);
    if (f->size == 8) return fn(double{}, f->byte_order);
  }
  return false;
}

bool mul_ok(std::uint64_t& acc, std::uint64_t v) {
  return !__builtin_mul_overflow(acc, v, &acc);
}

enum class Pipeline : std::uint8_t { None, Deflate, ShuffleDeflate, Other };

// The filters of a dataset as far as the fused decoding knows them: deflate alone or after shuffle,
// when the file was opened with the built-in filters.
Pipeline pipeline_of(const hierkit::Dataset& dataset) {
  const auto& p = dataset.filters();
  if (!p || p->filters.empty()) return Pipeline::None;
  if (dataset.context()->options.filter_registry) return Pipeline::Other;
  const auto& f = p->filters;
  if (f.size() == 1 && f[0].id == 1) return Pipeline::Deflate;
  if (f.size() == 2 && f[0].id == 2 && f[1].id == 1) return Pipeline::ShuffleDeflate;
  return Pipeline::Other;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

std::vector<std::uint8_t>& thread_buffer() {
  thread_local std::vector<std::uint8_t> buffer;
  return buffer;
}

// Lets go of this thread's buffer when a chunk far larger than a satellite file's grew it (the limit
// on decoded bytes allows chunks of hundreds of megabytes), so a pool thread keeps only chunk-sized
// memory between reads.
void trim_thread_buffer() {
  constexpr std::size_t kKeepBytes = std::size_t{16} << 20;
  auto& buffer = thread_buffer();
  if (buffer.capacity() > kKeepBytes) std::vector<std::uint8_t>().swap(buffer);
}

// One zlib stream into this thread's buffer, which then holds exactly `size` bytes; false when the
// stream is damaged or does not decode to exactly that size.
bool inflate_chunk(std::span<const std::uint8_t> input, std::uint64_t size) {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  if (!d) return false;
  auto& buffer = thread_buffer();
  buffer.resize(static_cast<std::size_t>(size));
  std::size_t produced = 0;
  const auto r = libdeflate_zlib_decompress_ex(d.get(), input.data(), input.size(), buffer.data(),
                                               buffer.size(), nullptr, &produced);
  return r == LIBDEFLATE_SUCCESS && produced == size;
}

// The row-major geometry of a chunked dataset: extents, chunk extents and the chunk grid.
struct ChunkGrid {
  std::vector<std::uint64_t> dims, chunk, grid, out_stride;
  std::uint64_t cells = 1;  // chunks in the grid

  // The grid cell of a chunk origin; nullopt when the origin is not on the grid.
  std::optional<std::uint64_t> cell_of(std::span<const std::uint64_t> origin) const {
    std::uint64_t cell = 0;
    for (std::size_t k = 0; k < dims.size(); ++k) {
      if (origin[k] % chunk[k] != 0 || origin[k] >= dims[k]) return std::nullopt;
      cell = cell * grid[k] + origin[k] / chunk[k];
    }
    return cell;
  }

  std::vector<std::uint64_t> origin_of(std::uint64_t cell) const {
    std::vector<std::uint64_t> origin(dims.size());
    for (std::size_t k = dims.size(); k-- > 0;) {
      origin[k] = (cell % grid[k]) * chunk[k];
      cell /= grid[k];
    }
    return origin;
  }

  // Calls fn(element offset in the chunk, element offset in the output, run length) for each row of
  // the chunk at `origin` that lies inside the dataset.
  template <class Fn>
  void for_each_row(std::span<const std::uint64_t> origin, Fn&& fn) const {
    const std::size_t rank = dims.size();
    std::vector<std::uint64_t> extent(rank), idx(rank, 0);
    for (std::size_t k = 0; k < rank; ++k) extent[k] = std::min(chunk[k], dims[k] - origin[k]);
    while (true) {
      std::uint64_t src = 0, dst = origin[rank - 1];
      for (std::size_t k = 0; k + 1 < rank; ++k) {
        src = src * chunk[k] + idx[k];
        dst += (origin[k] + idx[k]) * out_stride[k];
      }
      fn(src * chunk[rank - 1], dst, extent[rank - 1]);
      std::size_t k = rank - 1;
      while (k > 0) {
        if (++idx[k - 1] < extent[k - 1]) break;
        idx[k - 1] = 0;
        --k;
      }
      if (k == 0) return;
    }
  }
};

template <class T>
std::optional<std::vector<float>> read_chunked(const hierkit::Dataset& dataset,
                                               const hierkit::layout::Chunked& layout,
                                               const Converter<T>& convert, std::uint64_t total) {
  const auto& ctx = *dataset.context();
  const std::size_t rank = dataset.shape().size();
  if (layout.chunk_dims.size() < rank || hierkit::is_undefined_address(layout.index_address, ctx.O())) {
    return std::nullopt;
  }
  ChunkGrid g;
  g.dims = dataset.shape();
  g.chunk.assign(layout.chunk_dims.begin(), layout.chunk_dims.begin() + static_cast<std::ptrdiff_t>(rank));
  g.out_stride.assign(rank, 1);
  std::uint64_t nominal = sizeof(T);
  for (std::size_t k = 0; k < rank; ++k) {
    if (g.chunk[k] == 0 || !mul_ok(nominal, g.chunk[k])) return std::nullopt;
    g.grid.push_back((g.dims[k] + g.chunk[k] - 1) / g.chunk[k]);
    if (!mul_ok(g.cells, g.grid.back())) return std::nullopt;
  }
  for (std::size_t k = rank - 1; k > 0; --k) g.out_stride[k - 1] = g.out_stride[k] * g.dims[k];
  const std::uint64_t limit = ctx.limits().max_decoded_bytes;
  if (nominal > limit || g.cells > total) return std::nullopt;

  auto listed = dataset.collect_chunk_entries(std::nullopt);
  if (!listed) return std::nullopt;
  const auto& entries = **listed;
  // Chunks wholly past the current extent hold nothing visible; a chunk listed twice or off the grid
  // is left to the general read.
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(g.cells), 0);
  std::vector<std::size_t> used;
  used.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.offsets.size() < rank) return std::nullopt;
    bool outside = false;
    for (std::size_t k = 0; k < rank; ++k) outside = outside || e.offsets[k] >= g.dims[k];
    if (outside) continue;
    const auto cell = g.cell_of(e.offsets);
    if (!cell || seen[*cell] != 0) return std::nullopt;
    seen[*cell] = 1;
    used.push_back(i);
  }

  std::vector<float> out = zeroed_floats(static_cast<std::size_t>(total));
  const Pipeline pipeline = pipeline_of(dataset);
  std::atomic<bool> failed = false;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, used.size(), 1), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end() && !failed.load(std::memory_order_relaxed); ++i) {
      // A chunk (up to a few megabytes inflated) between two asks for Ctrl-C.
      corvane_core::stop_if_interrupted();
      const auto& e = entries[used[i]];
      const std::uint64_t stored = e.size != 0 ? e.size : nominal;
      auto raw = ctx.storage->read_range(e.address, std::min(stored, limit));
      if (stored > limit || !raw) {
        failed = true;
        return;
      }
      // The deflate (and shuffle) chunks of satellite files decode into this thread's buffer; other
      // pipelines, and chunks that skip a filter, through the reader's filter pipeline.
      std::span<const std::uint8_t> bytes = raw->bytes();
      hierkit::Bytes decoded;
      bool shuffled = false;
      if (pipeline != Pipeline::None) {
        if (e.filter_mask == 0 && pipeline != Pipeline::Other) {
          if (!inflate_chunk(bytes, nominal)) {
            trim_thread_buffer();
            failed = true;
            return;
          }
          bytes = thread_buffer();
          shuffled = pipeline == Pipeline::ShuffleDeflate;
        } else {
          auto d = hierkit::apply_pipeline(bytes, dataset.filters()->filters, e.filter_mask, sizeof(T),
                                           *ctx.filter_registry, nominal);
          if (!d) {
            failed = true;
            return;
          }
          decoded = std::move(*d);
          bytes = decoded;
        }
      }
      if (bytes.size() != nominal) {
        failed = true;
        return;
      }
      const std::size_t count = static_cast<std::size_t>(nominal / sizeof(T));
      g.for_each_row(std::span<const std::uint64_t>(e.offsets.data(), rank),
                     [&](std::uint64_t src, std::uint64_t dst, std::uint64_t n) {
                       if (shuffled) {
                         convert.run_shuffled(bytes.data(), count, static_cast<std::size_t>(src),
                                              out.data() + dst, static_cast<std::size_t>(n));
                       } else {
                         convert.run(bytes.data() + src * sizeof(T), out.data() + dst,
                                     static_cast<std::size_t>(n));
                       }
                     });
      trim_thread_buffer();
    }
  });
  if (failed) return std::nullopt;

  // Chunks never written read as the fill value (zero bytes without one).
  std::vector<std::uint64_t> missing;
  for (std::uint64_t c = 0; c < g.cells; ++c) {
    if (seen[c] == 0) missing.push_back(c);
  }
  if (!missing.empty()) {
    std::uint8_t fill_bytes[sizeof(T)] = {};
    const auto& fill = dataset.fill_value();
    if (fill && fill->value && fill->value->size() == sizeof(T))
      std::memcpy(fill_bytes, fill->value->data(), sizeof(T));
    float fill_value = 0.0f;
    convert.run(fill_bytes, &fill_value, 1);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, missing.size()), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        const auto origin = g.origin_of(missing[i]);
        g.for_each_row(origin, [&](std::uint64_t, std::uint64_t dst, std::uint64_t n) {
          std::fill_n(out.data() + dst, n, fill_value);
        });
      }
    });
  }
  return out;
}

template <class T>
std::optional<std::vector<float>> read_contiguous(const hierkit::Dataset& dataset,
                                                  const hierkit::layout::Contiguous& layout,
                                                  const Converter<T>& convert, std::uint64_t total) {
  const auto& ctx = *dataset.context();
  // Storage shorter than the dataspace, or never written, is the general read's business.
  if (hierkit::is_undefined_address(layout.address, ctx.O()) || layout.size / sizeof(T) < total) {
    return std::nullopt;
  }
  auto raw = ctx.storage->read_range(layout.address, total * sizeof(T));
  if (!raw) return std::nullopt;
  std::vector<float> out = zeroed_floats(static_cast<std::size_t>(total));
  constexpr std::size_t kBlock = 1 << 16;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), kBlock), [&](const auto& range) {
    convert.run(raw->data() + range.begin() * sizeof(T), out.data() + range.begin(), range.size());
  });
  return out;
}

}  // namespace

std::optional<std::vector<float>> read_packed_whole(const hierkit::Dataset& dataset, const ScaleRule& rule) {
  const auto& shape = dataset.shape();
  if (shape.empty() || dataset.dataspace().kind != hierkit::DataspaceKind::Simple) return std::nullopt;
  std::uint64_t total = 1;
  for (const auto d : shape) {
    if (!mul_ok(total, d)) return std::nullopt;
  }
  std::optional<std::vector<float>> out;
  with_element(dataset.datatype(), [&]<class T>(T, ByteOrder order) {
    std::uint64_t bytes = total;
    if (total == 0 || !mul_ok(bytes, sizeof(T)) || bytes > dataset.context()->limits().max_decoded_bytes) {
      return false;
    }
    const Converter<T> convert(order, rule);
    if (const auto* chunked = std::get_if<hierkit::layout::Chunked>(&dataset.layout())) {
      out = read_chunked<T>(dataset, *chunked, convert, total);
    } else if (const auto* contiguous = std::get_if<hierkit::layout::Contiguous>(&dataset.layout())) {
      out = read_contiguous<T>(dataset, *contiguous, convert, total);
    }
    return out.has_value();
  });
  return out;
}

}  // namespace corvane_products::satellite::netcdf
