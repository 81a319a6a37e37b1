#include "hierkit/read.hpp"

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "hierkit/file.hpp"
#include "hierkit/filters.hpp"

namespace hierkit {

namespace {

Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b, const char* label) {
  if (a != 0 && b > UINT64_MAX / a)
    return invalid_data(fmt::format("{} exceeds platform usize capacity", label));
  return a * b;
}

// A block of stored elements in row-major order: the whole of compact or contiguous storage, or
// one decoded chunk. `first` is the element index (within the block) its bytes start at.
struct Block {
  std::vector<std::uint64_t> origin;
  std::vector<std::uint64_t> dims;
  std::span<const std::uint8_t> bytes;
  std::uint64_t first = 0;
};

// Calls `run(block_element, result_element, n)` for every run of selected elements that lie in `b`:
// n elements consecutive both in the block (from `block_element`, counted from the block's start)
// and in the row-major result.
template <class Run>
void for_each_selected_run(const Block& b, const ResolvedSelection& s,
                           const std::vector<std::uint64_t>& dataset_dims, Run&& run) {
  const std::size_t rank = s.dims.size();
  if (rank == 0) {
    run(std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1});
    return;
  }
  if (std::all_of(s.dims.begin(), s.dims.end(), [](const ResolvedDim& d) { return d.step == 1; })) {
    // Unit steps everywhere: per dimension one interval of the block, rows of it are runs.
    std::vector<std::uint64_t> lo(rank), extent(rank), src_stride(rank, 1), dst_stride(rank, 1);
    for (std::size_t k = 0; k < rank; ++k) {
      const auto& d = s.dims[k];
      const std::uint64_t o = b.origin[k];
      const std::uint64_t hi = std::min({o + b.dims[k], dataset_dims[k], d.end});
      lo[k] = std::max(o, d.start);
      if (lo[k] >= hi) return;
      extent[k] = hi - lo[k];
    }
    for (std::size_t k = rank - 1; k > 0; --k) {
      src_stride[k - 1] = src_stride[k] * b.dims[k];
      dst_stride[k - 1] = dst_stride[k] * s.dims[k].count;
    }
    std::vector<std::uint64_t> idx(rank - 1, 0);
    while (true) {
      std::uint64_t src = lo[rank - 1] - b.origin[rank - 1];
      std::uint64_t dst = lo[rank - 1] - s.dims[rank - 1].start;
      for (std::size_t k = 0; k + 1 < rank; ++k) {
        src += (lo[k] + idx[k] - b.origin[k]) * src_stride[k];
        dst += (lo[k] + idx[k] - s.dims[k].start) * dst_stride[k];
      }
      run(src, dst, extent[rank - 1]);
      std::size_t k = rank - 1;
      while (k > 0) {
        if (++idx[k - 1] < extent[k - 1]) break;
        idx[k - 1] = 0;
        --k;
      }
      if (k == 0) return;
    }
  }
  // Per dimension: the selected positions inside the block, as (block index, result index).
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> pairs(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    const auto& d = s.dims[k];
    const std::uint64_t o = b.origin[k];
    const std::uint64_t block_end = std::min(o + b.dims[k], dataset_dims[k]);
    const std::uint64_t end = std::min(block_end, d.end);
    std::uint64_t p = d.start >= o ? d.start : d.start + ((o - d.start + d.step - 1) / d.step) * d.step;
    for (; p < end; p += d.step) {
      pairs[k].emplace_back(p - o, (p - d.start) / d.step);
      if (d.step > UINT64_MAX - p) break;
    }
    if (pairs[k].empty()) return;
  }
  std::vector<std::uint64_t> src_stride(rank, 1), dst_stride(rank, 1);
  std::vector<std::uint64_t> collapsed(rank);
  for (std::size_t k = 0; k < rank; ++k) collapsed[k] = s.dims[k].count;
  for (std::size_t k = rank - 1; k > 0; --k) {
    src_stride[k - 1] = src_stride[k] * b.dims[k];
    dst_stride[k - 1] = dst_stride[k] * collapsed[k];
  }
  const auto& last = pairs[rank - 1];
  // With step 1 in the last dimension the selected elements of a row are one run.
  const bool one_run = s.dims[rank - 1].step == 1;
  std::vector<std::size_t> idx(rank - 1, 0);
  while (true) {
    std::uint64_t src = 0, dst = 0;
    for (std::size_t k = 0; k + 1 < rank; ++k) {
      src += pairs[k][idx[k]].first * src_stride[k];
      dst += pairs[k][idx[k]].second * dst_stride[k];
    }
    if (one_run) {
      run(src + last.front().first, dst + last.front().second, static_cast<std::uint64_t>(last.size()));
    } else {
      for (const auto& [bi, ri] : last) run(src + bi, dst + ri, std::uint64_t{1});
    }
    std::size_t k = rank - 1;
    while (k > 0) {
      if (++idx[k - 1] < pairs[k - 1].size()) break;
      idx[k - 1] = 0;
      --k;
    }
    if (k == 0) break;
  }
}

// Copies the selected elements that lie in `block` to their places in `out`.
void copy_block(const Block& b, const ResolvedSelection& s, const std::vector<std::uint64_t>& dataset_dims,
                std::uint64_t E, std::vector<std::uint8_t>& out) {
  if (s.dims.empty()) {
    if (b.first == 0 && b.bytes.size() >= E) std::memcpy(out.data(), b.bytes.data(), E);
    return;
  }
  for_each_selected_run(b, s, dataset_dims, [&](std::uint64_t s_el, std::uint64_t d_el, std::uint64_t n) {
    if (s_el < b.first) return;
    const std::uint64_t so = (s_el - b.first) * E, d_off = d_el * E, len = n * E;
    if (so + len <= b.bytes.size() && d_off + len <= out.size()) {
      std::memcpy(out.data() + d_off, b.bytes.data() + so, len);
      return;
    }
    // Compact or contiguous storage shorter than the dataspace: what is present is copied and
    // the rest reads as zero bytes, as the whole-dataset read has always decoded short data
    // (the satellite readers rely on getting the data that is there rather than an error).
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t a = so + i * E, c = d_off + i * E;
      if (c + E > out.size()) break;
      if (a + E <= b.bytes.size()) {
        std::memcpy(out.data() + c, b.bytes.data() + a, E);
      } else {
        std::memset(out.data() + c, 0, E);
        if (a < b.bytes.size()) std::memcpy(out.data() + c, b.bytes.data() + a, b.bytes.size() - a);
      }
    }
  });
}

// The selected elements of one decoded chunk (always the full chunk size) handed to `sink`.
void deliver_block(const Block& b, const ResolvedSelection& s, const std::vector<std::uint64_t>& dataset_dims,
                   std::uint64_t E, std::uint64_t result_count, const ElementSink& sink) {
  for_each_selected_run(b, s, dataset_dims, [&](std::uint64_t s_el, std::uint64_t d_el, std::uint64_t n) {
    const std::uint64_t so = s_el * E, len = n * E;
    if (so + len <= b.bytes.size() && d_el + n <= result_count) sink.put(sink.context, d_el, b.bytes.data() + so, n);
  });
}

// Calls `row(chunk_element, dataset_element, n)` for every row (along the last dimension) of the part
// of a chunk at `origin` that lies inside the dataset; elements are counted row-major from the
// chunk's and the dataset's start.
template <class Row>
void for_each_chunk_row(const std::vector<std::uint64_t>& origin, const std::vector<std::uint64_t>& chunk_dims,
                        const std::vector<std::uint64_t>& dims, const std::vector<std::uint64_t>& dataset_stride,
                        const std::vector<std::uint64_t>& chunk_stride, Row&& row) {
  const std::size_t rank = dims.size();
  if (rank == 0) {
    row(std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1});
    return;
  }
  if (origin.size() < rank) return;
  std::vector<std::uint64_t> extent(rank);
  std::uint64_t base = 0;
  for (std::size_t k = 0; k < rank; ++k) {
    if (origin[k] >= dims[k]) return;  // a chunk wholly outside the dataset supplies nothing
    extent[k] = std::min(chunk_dims[k], dims[k] - origin[k]);
    base += origin[k] * dataset_stride[k];
  }
  std::vector<std::uint64_t> i(rank - 1, 0);
  while (true) {
    std::uint64_t src = 0, dst = base;
    for (std::size_t k = 0; k + 1 < rank; ++k) {
      src += i[k] * chunk_stride[k];
      dst += i[k] * dataset_stride[k];
    }
    row(src, dst, extent[rank - 1]);
    std::size_t k = rank - 1;
    while (k > 0) {
      if (++i[k - 1] < extent[k - 1]) break;
      i[k - 1] = 0;
      --k;
    }
    if (k == 0) return;
  }
}

// Copies the part of one decoded chunk that lies inside the dataset into the whole dataset's
// row-major image, one block copy per row along the last dimension. Rows that do not fit either
// buffer are skipped (a decoded chunk always has the full chunk size here).
void copy_chunk_rows(std::span<const std::uint8_t> chunk, std::span<std::uint8_t> out,
                     const std::vector<std::uint64_t>& origin, const std::vector<std::uint64_t>& chunk_dims,
                     const std::vector<std::uint64_t>& dims, const std::vector<std::uint64_t>& dataset_stride,
                     const std::vector<std::uint64_t>& chunk_stride, std::uint64_t E) {
  if (dims.empty()) {
    std::memcpy(out.data(), chunk.data(), std::min<std::size_t>({out.size(), chunk.size(), E}));
    return;
  }
  for_each_chunk_row(origin, chunk_dims, dims, dataset_stride, chunk_stride,
                     [&](std::uint64_t src, std::uint64_t dst, std::uint64_t n) {
                       const std::uint64_t row = n * E;
                       src *= E;
                       dst *= E;
                       if (src + row <= chunk.size() && dst + row <= out.size())
                         std::memcpy(out.data() + dst, chunk.data() + src, row);
                     });
}

// The same rows handed to `sink` (a result of `count` elements).
void deliver_chunk_rows(std::span<const std::uint8_t> chunk, const std::vector<std::uint64_t>& origin,
                        const std::vector<std::uint64_t>& chunk_dims, const std::vector<std::uint64_t>& dims,
                        const std::vector<std::uint64_t>& dataset_stride,
                        const std::vector<std::uint64_t>& chunk_stride, std::uint64_t E, std::uint64_t count,
                        const ElementSink& sink) {
  for_each_chunk_row(origin, chunk_dims, dims, dataset_stride, chunk_stride,
                     [&](std::uint64_t src, std::uint64_t dst, std::uint64_t n) {
                       if ((src + n) * E <= chunk.size() && dst + n <= count)
                         sink.put(sink.context, dst, chunk.data() + src * E, n);
                     });
}

// How many of its `chunks` chunks of `nominal` decoded bytes one read may hold at once: as many as the
// chunk cache's budget takes (one without a budget, so that such a read stays a plain walk in order),
// no more than the pool has workers, and one for a read too small to share out.
std::size_t chunk_readers(const Dataset& dataset, std::uint64_t nominal, std::uint64_t chunks) {
  const std::size_t budget = dataset.context()->chunk_cache->max_bytes();
  if (budget == 0 || nominal == 0) return 1;
  const std::uint64_t small = dataset.context()->options.pool_read_bytes;
  if (chunks < 2 || nominal > UINT64_MAX / chunks || nominal * chunks < small) return 1;
  const std::uint64_t fit = budget / nominal;
  const auto workers = static_cast<std::uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, workers));
}

// True when no two listed chunks can cover the same element: every origin lies on the chunk grid and
// no origin is listed twice. Otherwise the chunks are written in list order, the later one winning,
// exactly as a walk in order writes them.
bool chunks_disjoint(const std::vector<ChunkEntry>& entries, const std::vector<std::uint64_t>& chunk_dims) {
  std::vector<const std::vector<std::uint64_t>*> origins;
  origins.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.offsets.size() < chunk_dims.size()) return false;
    for (std::size_t k = 0; k < chunk_dims.size(); ++k) {
      if (chunk_dims[k] == 0 || e.offsets[k] % chunk_dims[k] != 0) return false;
    }
    origins.push_back(&e.offsets);
  }
  std::sort(origins.begin(), origins.end(), [](const auto* a, const auto* b) { return *a < *b; });
  return std::adjacent_find(origins.begin(), origins.end(), [](const auto* a, const auto* b) {
           return *a == *b;
         }) == origins.end();
}

// One chunk's bytes as a read uses them: decoded (and shared with the chunk cache), or, for a dataset
// stored without filters, the stored bytes themselves.
struct LoadedChunk {
  SharedBytes decoded;
  StorageBuffer stored;
  std::span<const std::uint8_t> bytes() const { return decoded ? std::span(*decoded) : stored.bytes(); }
};

// A chunk stored without filters has nothing to decode: its bytes are taken from storage as they
// are, with no copy into the chunk cache (which exists to decode each chunk once). Checked as a
// decoded chunk is: the limit on one chunk, then the full chunk size.
Result<LoadedChunk> load_chunk(const Dataset& dataset, const ChunkEntry& entry) {
  if (dataset.filters() && !dataset.filters()->filters.empty()) {
    HK_TRY(SharedBytes decoded, dataset.load_chunk_data(entry));
    return LoadedChunk{std::move(decoded), {}};
  }
  const auto& ctx = *dataset.context();
  const auto& chunked = std::get<layout::Chunked>(dataset.layout());
  std::uint64_t nominal = dataset.element_size();
  for (std::size_t k = 0; k < dataset.shape().size(); ++k) {
    HK_SET(nominal, checked_mul(nominal, chunked.chunk_dims[k], "chunk byte size"));
  }
  if (nominal > ctx.limits().max_decoded_bytes) {
    return invalid_data(fmt::format("chunk of {} bytes exceeds the limit of {} bytes", nominal,
                                    ctx.limits().max_decoded_bytes));
  }
  const std::uint64_t stored = entry.size != 0 ? entry.size : nominal;
  if (stored > ctx.limits().max_decoded_bytes) return invalid_data("stored chunk size exceeds the limit");
  HK_TRY(StorageBuffer raw, ctx.storage->read_range(entry.address, stored));
  if (raw.size() != nominal) {
    return invalid_data(fmt::format("decoded chunk at address {} has {} bytes, expected {}", entry.address,
                                    raw.size(), nominal));
  }
  return LoadedChunk{nullptr, std::move(raw)};
}

// Loads every listed chunk (through the chunk cache, single-flight, when it must be decoded) and
// hands its bytes to `use`. With `readers` above one the chunks are loaded on the shared pool, that
// many at most at once, and `use` runs on several threads for different chunks; the calling thread
// takes part and takes no unrelated work while it waits. The error returned is that of the first
// failing chunk in list order, as a walk in order would return it; chunks after a failure may be
// skipped.
template <class Use>
Result<void> for_each_loaded_chunk(const Dataset& dataset, const std::vector<ChunkEntry>& entries,
                                   std::size_t readers, Use&& use) {
  const std::size_t n = entries.size();
  if (readers <= 1 || n <= 1) {
    for (const auto& entry : entries) {
      HK_TRY(const LoadedChunk chunk, load_chunk(dataset, entry));
      use(entry, chunk.bytes());
    }
    return {};
  }
  std::atomic<std::size_t> first_failed{n};
  std::mutex failure_mutex;
  std::optional<Error> failure;
  tbb::this_task_arena::isolate([&] {
    std::size_t next = 0;
    tbb::parallel_pipeline(
        readers,
        tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                            [&](tbb::flow_control& control) -> std::size_t {
                                              if (next >= n || next > first_failed.load()) {
                                                control.stop();
                                                return 0;
                                              }
                                              return next++;
                                            }) &
            tbb::make_filter<std::size_t, void>(tbb::filter_mode::parallel, [&](std::size_t i) {
              if (i > first_failed.load()) return;
              auto chunk = load_chunk(dataset, entries[i]);
              if (!chunk) {
                std::lock_guard lock(failure_mutex);
                if (i < first_failed.load()) {
                  first_failed = i;
                  failure = std::move(chunk.error());
                }
                return;
              }
              use(entries[i], chunk->bytes());
            }));
  });
  if (failure) return fail(std::move(*failure));
  return {};
}

}  // namespace

Result<ResolvedSelection> normalize_selection(const Selection& selection,
                                              const std::vector<std::uint64_t>& dims) {
  if (selection.size() != dims.size()) {
    return invalid_data(
        fmt::format("slice has {} dimensions but dataset has {}", selection.size(), dims.size()));
  }
  ResolvedSelection r;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    const std::uint64_t d = dims[k];
    if (const auto* sl = std::get_if<sel::Slice>(&selection[k])) {
      if (sl->step == 0) return invalid_data("slice step cannot be 0");
      if (sl->start > d) return fail(error_payload::SliceOutOfBounds{k, sl->start, d});
      const std::uint64_t end = std::min(sl->end, d);
      const std::uint64_t count = sl->start >= end ? 0 : (end - sl->start - 1) / sl->step + 1;
      r.dims.push_back({sl->start, end, sl->step, count});
      r.result_dims.push_back(count);
      HK_SET(r.total, checked_mul(r.total, count, "slice result element count"));
    } else {
      const std::uint64_t i = std::get<sel::Index>(selection[k]).i;
      if (i >= d) return fail(error_payload::SliceOutOfBounds{k, i, d});
      r.dims.push_back({i, i + 1, 1, 1});
    }
  }
  return r;
}

std::uint64_t Dataset::element_size() const {
  return dtype_element_size(datatype()).value_or(0);
}

Result<std::shared_ptr<const std::vector<ChunkEntry>>> Dataset::collect_chunk_entries(
    const std::optional<ChunkBounds>& bounds) const {
  const auto* chunked = std::get_if<layout::Chunked>(&layout());
  if (chunked == nullptr) return invalid_data("dataset is not chunked");
  auto& caches = *meta_->caches;
  {
    std::lock_guard lock(caches.mutex);
    if (!bounds && caches.full) return caches.full;
    if (bounds) {
      for (auto it = caches.bounded.begin(); it != caches.bounded.end(); ++it) {
        if (it->first == *bounds) {
          caches.bounded.splice(caches.bounded.begin(), caches.bounded, it);
          return caches.bounded.front().second;
        }
      }
    }
  }
  ChunkIndexRequest request{shape(), dataspace().max_dims, element_size(), bounds};
  HK_TRY(auto entries, collect_chunk_entries_storage(*context_->storage, context_->O(), context_->L(),
                                                     chunked->index_address, chunked->chunk_dims,
                                                     chunked->index, request, context_->limits()));
  auto shared = std::make_shared<const std::vector<ChunkEntry>>(std::move(entries));
  std::lock_guard lock(caches.mutex);
  if (!bounds) {
    if (!caches.full) caches.full = shared;
    return shared;
  }
  caches.bounded.remove_if([&](const auto& e) { return e.first == *bounds; });
  caches.bounded.emplace_front(*bounds, shared);
  if (caches.bounded.size() > 32) caches.bounded.pop_back();
  return shared;
}

Result<SharedBytes> Dataset::load_chunk_data(const ChunkEntry& entry) const {
  const auto& chunked = std::get<layout::Chunked>(layout());
  const std::uint64_t E = element_size();
  std::uint64_t nominal = E;
  for (std::size_t k = 0; k < shape().size(); ++k) {
    HK_SET(nominal, checked_mul(nominal, chunked.chunk_dims[k], "chunk byte size"));
  }
  if (nominal > context_->limits().max_decoded_bytes) {
    return invalid_data(fmt::format("chunk of {} bytes exceeds the limit of {} bytes", nominal,
                                    context_->limits().max_decoded_bytes));
  }
  const ChunkKey key{chunked.index_address, entry.offsets};
  return context_->chunk_cache->get_or_decode(key, [&]() -> Result<std::vector<std::uint8_t>> {
    const std::uint64_t stored = entry.size != 0 ? entry.size : nominal;
    if (stored > context_->limits().max_decoded_bytes)
      return invalid_data("stored chunk size exceeds the limit");
    HK_TRY(const auto raw, context_->storage->read_range(entry.address, stored));
    std::vector<std::uint8_t> bytes;
    if (filters() && !filters()->filters.empty()) {
      HK_SET(bytes, apply_pipeline(raw.bytes(), filters()->filters, entry.filter_mask,
                                   static_cast<std::size_t>(E), *context_->filter_registry, nominal));
    } else {
      bytes.assign(raw.bytes().begin(), raw.bytes().end());
    }
    // Every stored chunk decodes to the full chunk shape (edge chunks included); anything else is
    // a damaged chunk, not data.
    if (bytes.size() != nominal) {
      return invalid_data(fmt::format("decoded chunk at address {} has {} bytes, expected {}", entry.address,
                                      bytes.size(), nominal));
    }
    return bytes;
  });
}

Result<std::vector<std::uint8_t>> read_selection_bytes(const Dataset& dataset, const ResolvedSelection& s) {
  const auto& ctx = *dataset.context();
  const std::uint64_t E = dataset.element_size();
  if (E == 0) return invalid_data("dataset element size is 0");
  HK_TRY(const std::uint64_t total_bytes, checked_mul(s.total, E, "slice result size in bytes"));
  if (total_bytes > ctx.limits().max_decoded_bytes) {
    return invalid_data(fmt::format("selection of {} bytes exceeds the limit of {} bytes", total_bytes,
                                    ctx.limits().max_decoded_bytes));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total_bytes), 0);
  if (s.total == 0) return out;
  const auto& fill = dataset.fill_value();
  if (fill && fill->value && fill->value->size() == E) {
    for (std::uint64_t i = 0; i < s.total; ++i) std::memcpy(out.data() + i * E, fill->value->data(), E);
  }
  const auto& dims = dataset.shape();
  const std::size_t rank = dims.size();
  const std::vector<std::uint64_t> zeros(rank, 0);
  if (const auto* compact = std::get_if<layout::Compact>(&dataset.layout())) {
    copy_block(Block{zeros, dims, compact->data, 0}, s, dims, E, out);
    return out;
  }
  if (const auto* contiguous = std::get_if<layout::Contiguous>(&dataset.layout())) {
    if (contiguous->size == 0 || is_undefined_address(contiguous->address, ctx.O())) return out;
    // Only the span between the first and the last selected element is read.
    std::uint64_t first = 0, last = 0, stride = 1;
    for (std::size_t k = rank; k-- > 0;) {
      const auto& d = s.dims[k];
      first += d.start * stride;
      last += (d.start + (d.count - 1) * d.step) * stride;
      HK_SET(stride, checked_mul(stride, dims[k], "contiguous dataset stride"));
    }
    HK_TRY(const std::uint64_t begin, checked_mul(first, E, "contiguous selection byte offset"));
    HK_TRY(std::uint64_t end, checked_mul(last + 1, E, "contiguous selection byte end"));
    end = std::min(end, contiguous->size);
    if (begin >= end) {
      // The selection lies wholly past the stored bytes. Stored data that ends early reads as zero
      // bytes, exactly as the part of a selection that runs past the end does (and as the whole
      // read decodes it); the fill value stands only for storage that was never allocated.
      std::fill(out.begin(), out.end(), 0);
      return out;
    }
    if (contiguous->address > UINT64_MAX - begin) {
      return invalid_data(
          fmt::format("contiguous selection address {} + {} overflows", contiguous->address, begin));
    }
    HK_TRY(const auto buf, ctx.storage->read_range(contiguous->address + begin, end - begin));
    copy_block(Block{zeros, dims, buf.bytes(), first}, s, dims, E, out);
    return out;
  }
  const auto& chunked = std::get<layout::Chunked>(dataset.layout());
  if (is_undefined_address(chunked.index_address, ctx.O())) return out;
  // Stored elements go straight into the byte result.
  struct Bytes {
    std::uint8_t* out;
    std::uint64_t E;
  } bytes_sink{out.data(), E};
  const ElementSink sink{
      &bytes_sink,
      [](const void* c, std::uint64_t first, const std::uint8_t* src, std::uint64_t n) {
        const auto& b = *static_cast<const Bytes*>(c);
        std::memcpy(b.out + first * b.E, src, static_cast<std::size_t>(n * b.E));
      },
      nullptr};
  HK_CHECK(read_chunked_selection_to(dataset, s, sink));
  return out;
}

Result<void> read_chunked_selection_to(const Dataset& dataset, const ResolvedSelection& s,
                                       const ElementSink& sink) {
  if (s.total == 0) return {};
  const auto& chunked = std::get<layout::Chunked>(dataset.layout());
  if (is_undefined_address(chunked.index_address, dataset.context()->O())) return {};
  const std::uint64_t E = dataset.element_size();
  if (E == 0) return invalid_data("dataset element size is 0");
  const auto& dims = dataset.shape();
  const std::size_t rank = dims.size();
  if (chunked.chunk_dims.size() < rank) return invalid_data("chunk dimensions fewer than the dataset's rank");
  std::vector<std::uint64_t> chunk_dims(chunked.chunk_dims.begin(), chunked.chunk_dims.begin() + rank);
  std::uint64_t nominal = E;
  for (auto c : chunk_dims) {
    if (c == 0) return invalid_data("chunk dimension of 0");
    nominal = nominal > UINT64_MAX / c ? UINT64_MAX : nominal * c;
  }
  ChunkBounds bounds;
  for (std::size_t k = 0; k < rank; ++k) {
    bounds.first.push_back(s.dims[k].start / chunk_dims[k]);
    bounds.last.push_back((s.dims[k].end - 1) / chunk_dims[k]);
  }
  HK_TRY(const auto entries, dataset.collect_chunk_entries(rank == 0 ? std::nullopt : std::optional(bounds)));
  const bool disjoint = chunks_disjoint(*entries, chunk_dims);
  if (sink.fill != nullptr) {
    // Disjoint chunks as many as the grid cells of the selection's bounds cover all of it.
    std::uint64_t cells = 1;
    for (std::size_t k = 0; k < rank; ++k) {
      const std::uint64_t span = bounds.last[k] - bounds.first[k] + 1;
      cells = cells > UINT64_MAX / span ? UINT64_MAX : cells * span;
    }
    std::uint64_t inside = 0;
    for (const auto& e : *entries) {
      bool in = e.offsets.size() >= rank;
      for (std::size_t k = 0; in && k < rank; ++k) {
        const std::uint64_t c = e.offsets[k] / chunk_dims[k];
        in = c >= bounds.first[k] && c <= bounds.last[k];
      }
      inside += in ? 1 : 0;
    }
    if (!disjoint || inside < cells) sink.fill(sink.context, 0, s.total);
  }
  const std::size_t readers =
      disjoint ? chunk_readers(dataset, nominal, static_cast<std::uint64_t>(entries->size())) : 1;
  return for_each_loaded_chunk(dataset, *entries, readers,
                               [&](const ChunkEntry& entry, std::span<const std::uint8_t> bytes) {
                                 deliver_block(Block{entry.offsets, chunk_dims, bytes, 0}, s, dims, E, s.total,
                                               sink);
                               });
}

bool has_allocated_chunk_index(const Dataset& dataset) {
  const auto* chunked = std::get_if<layout::Chunked>(&dataset.layout());
  return chunked != nullptr && !is_undefined_address(chunked->index_address, dataset.context()->O());
}

namespace {

// What a whole read of a chunked dataset needs before it loads any chunk.
struct WholePlan {
  std::vector<std::uint64_t> chunk_dims, dataset_stride, chunk_stride;
  std::shared_ptr<const std::vector<ChunkEntry>> entries;
  std::uint64_t count = 1, total_bytes = 0, E = 0;
  bool complete = false;  // every chunk of the grid is stored
  bool keep = false;      // complete and small enough for its image to be kept
  std::size_t readers = 1;  // chunks loaded at once
  bool covered = false;     // complete, each chunk once on the grid: every byte is written by a chunk
};

Result<WholePlan> plan_whole(const Dataset& dataset) {
  const auto& ctx = *dataset.context();
  const auto& chunked = std::get<layout::Chunked>(dataset.layout());
  const auto& dims = dataset.shape();
  const std::size_t rank = dims.size();
  WholePlan p;
  p.E = dataset.element_size();
  if (p.E == 0) return invalid_data("dataset element size is 0");
  if (chunked.chunk_dims.size() < rank) return invalid_data("chunk dimensions fewer than the dataset's rank");
  p.chunk_dims.assign(chunked.chunk_dims.begin(), chunked.chunk_dims.begin() + rank);
  std::uint64_t full_chunks = 1;
  for (std::size_t k = 0; k < rank; ++k) {
    if (p.chunk_dims[k] == 0) return invalid_data("chunk dimension of 0");
    HK_SET(p.count, checked_mul(p.count, dims[k], "dataset size in bytes"));
    HK_SET(full_chunks, checked_mul(full_chunks, dims[k] / p.chunk_dims[k] + (dims[k] % p.chunk_dims[k] != 0),
                                    "full dataset chunk count"));
  }
  HK_SET(p.total_bytes, checked_mul(p.count, p.E, "dataset size in bytes"));
  if (p.total_bytes > ctx.limits().max_decoded_bytes) {
    return invalid_data(fmt::format("dataset of {} bytes exceeds the limit of {} bytes", p.total_bytes,
                                    ctx.limits().max_decoded_bytes));
  }
  // Row-major element strides of the dataset and of one chunk.
  p.dataset_stride.assign(rank, 1);
  p.chunk_stride.assign(rank, 1);
  for (std::size_t k = rank; k-- > 1;) {
    HK_SET(p.dataset_stride[k - 1], checked_mul(p.dataset_stride[k], dims[k], "dataset stride"));
    HK_SET(p.chunk_stride[k - 1], checked_mul(p.chunk_stride[k], p.chunk_dims[k], "chunk stride"));
  }
  HK_SET(p.entries, dataset.collect_chunk_entries(std::nullopt));
  // Only a dataset whose every chunk is stored has an image worth keeping: the fill value of
  // missing chunks is cheap to make again, and such datasets are usually still being written.
  p.complete = p.entries->size() == full_chunks;
  p.keep = p.complete && p.total_bytes <= ctx.limits().max_kept_whole_bytes;
  std::uint64_t nominal = p.E;
  for (auto c : p.chunk_dims) nominal = nominal > UINT64_MAX / c ? UINT64_MAX : nominal * c;
  const bool disjoint = chunks_disjoint(*p.entries, p.chunk_dims);
  p.covered = p.complete && disjoint && std::all_of(p.entries->begin(), p.entries->end(), [&](const ChunkEntry& e) {
                for (std::size_t k = 0; k < rank; ++k) {
                  if (e.offsets[k] >= dims[k]) return false;
                }
                return true;
              });
  p.readers = disjoint ? chunk_readers(dataset, nominal, static_cast<std::uint64_t>(p.entries->size())) : 1;
  return p;
}

SharedBytes kept_image(const Dataset& dataset) {
  auto& caches = *dataset.meta()->caches;
  std::lock_guard lock(caches.mutex);
  return caches.whole_bytes;
}

// True when an earlier whole read of the dataset was made into a caller's buffer (and records this
// one): only then is a copy of the image worth keeping.
bool read_whole_before(const Dataset& dataset) {
  auto& caches = *dataset.meta()->caches;
  std::lock_guard lock(caches.mutex);
  return std::exchange(caches.read_whole_before, true);
}

void offer_image(const Dataset& dataset, SharedBytes image) {
  auto& caches = *dataset.meta()->caches;
  std::lock_guard lock(caches.mutex);
  if (!caches.whole_bytes) caches.whole_bytes = std::move(image);  // the first image offered stays
}

// Loads every stored chunk into `out` (total_bytes long and zeroed); where chunks are missing, the
// fill value first.
Result<void> assemble_whole(const Dataset& dataset, const WholePlan& p, std::span<std::uint8_t> out) {
  const auto& fill = dataset.fill_value();
  if (!p.complete && fill && fill->value && fill->value->size() == p.E) {
    for (std::uint64_t i = 0; i < p.count; ++i) std::memcpy(out.data() + i * p.E, fill->value->data(), p.E);
  }
  return for_each_loaded_chunk(dataset, *p.entries, p.readers,
                               [&](const ChunkEntry& entry, std::span<const std::uint8_t> chunk) {
                                 copy_chunk_rows(chunk, out, entry.offsets, p.chunk_dims, dataset.shape(),
                                                 p.dataset_stride, p.chunk_stride, p.E);
                               });
}

}  // namespace

Result<SharedBytes> read_whole_chunked_bytes(const Dataset& dataset) {
  HK_TRY(const WholePlan p, plan_whole(dataset));
  if (p.keep) {
    if (auto kept = kept_image(dataset)) return kept;
  }
  auto out = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(p.total_bytes), 0);
  HK_CHECK(assemble_whole(dataset, p, *out));
  if (p.keep) offer_image(dataset, out);
  return SharedBytes(std::move(out));
}

Result<void> read_whole_chunked_into(const Dataset& dataset, std::span<std::uint8_t> out) {
  HK_TRY(const WholePlan p, plan_whole(dataset));
  if (out.size() != p.total_bytes) {
    return invalid_data(
        fmt::format("array shape error: {} bytes for a dataset of {} bytes", out.size(), p.total_bytes));
  }
  if (p.keep) {
    if (auto kept = kept_image(dataset)) {
      if (!out.empty()) std::memcpy(out.data(), kept->data(), out.size());
      return {};
    }
  }
  if (!p.covered) std::fill(out.begin(), out.end(), std::uint8_t{0});
  HK_CHECK(assemble_whole(dataset, p, out));
  // The copy is kept from the second whole read on: a dataset read once costs no extra image.
  if (p.keep && read_whole_before(dataset))
    offer_image(dataset, std::make_shared<const std::vector<std::uint8_t>>(out.begin(), out.end()));
  return {};
}

Result<void> read_whole_chunked_to(const Dataset& dataset, const ElementSink& sink) {
  HK_TRY(const WholePlan p, plan_whole(dataset));
  SharedBytes image = p.keep ? kept_image(dataset) : nullptr;
  if (p.keep && (image || read_whole_before(dataset))) {
    // The image is kept (or made to be kept) as the whole byte read keeps it; the result comes from it.
    if (!image) {
      auto made = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(p.total_bytes), 0);
      HK_CHECK(assemble_whole(dataset, p, *made));
      image = made;
      offer_image(dataset, image);
    }
    if (image->size() != p.total_bytes)
      return invalid_data("array shape error: the stored bytes do not hold every element");
    constexpr std::uint64_t kBlock = 1 << 16;
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, p.count, kBlock), [&](const auto& r) {
        sink.put(sink.context, r.begin(), image->data() + r.begin() * p.E, r.size());
      });
    });
    return {};
  }
  if (!p.complete) sink.fill(sink.context, 0, p.count);
  return for_each_loaded_chunk(dataset, *p.entries, p.readers,
                               [&](const ChunkEntry& entry, std::span<const std::uint8_t> chunk) {
                                 deliver_chunk_rows(chunk, entry.offsets, p.chunk_dims, dataset.shape(),
                                                    p.dataset_stride, p.chunk_stride, p.E, p.count, sink);
                               });
}

}  // namespace hierkit
