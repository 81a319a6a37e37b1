// Typed reads of datasets: whole (`read_array`) or by hyperslab (`read_slice`), with the fill value
// (or zeros) where storage was never written. No numeric conversion of the stored type (see
// element.hpp); the `_as` forms widen the stored values to the caller's type as they are copied out.
// Chunked datasets load their chunks on the shared worker pool, within the chunk cache's budget.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "hierkit/dataset.hpp"
#include "hierkit/element.hpp"
#include "hierkit/error.hpp"
#include "hierkit/file.hpp"

namespace hierkit {

template <class T>
struct NdArray {
  std::vector<std::uint64_t> shape;  // empty for a 0-dimensional result
  std::vector<T> data;               // row-major
};

namespace sel {
struct Index {
  std::uint64_t i;
};
struct Slice {
  std::uint64_t start, end, step;  // `end` is clamped to the dimension
};
}  // namespace sel
using SelectionElem = std::variant<sel::Index, sel::Slice>;
using Selection = std::vector<SelectionElem>;

struct ResolvedDim {
  std::uint64_t start, end, step, count;
};
struct ResolvedSelection {
  std::vector<ResolvedDim> dims;
  std::vector<std::uint64_t> result_dims;
  std::uint64_t total = 1;
};

Result<ResolvedSelection> normalize_selection(const Selection& selection,
                                              const std::vector<std::uint64_t>& dims);

// The selected elements' stored bytes (E bytes each, row-major over the result), with the fill
// value where nothing was written.
Result<std::vector<std::uint8_t>> read_selection_bytes(const Dataset& dataset,
                                                       const ResolvedSelection& selection);

// The stored bytes of a whole chunked dataset whose chunk index is allocated (E bytes per element,
// row-major), with the fill value (zeros without one) where chunks were never written. Every call
// assembles them from the chunks, except that a dataset whose chunks are all stored and whose image
// is at most `Limits::max_kept_whole_bytes` keeps the image of its first such read (in the caches
// shared by every handle of its path) and later calls return that. Whole reads into the caller's own
// buffer (`read_whole_chunked_into`, `read_whole_chunked_to`, so `read_array`) keep an image only
// from the second such read on, as a copy made once would be wasted on a dataset read once.
Result<SharedBytes> read_whole_chunked_bytes(const Dataset& dataset);

// The same image written into `out` (exactly the image's size): how a whole read fills a result whose
// elements are the stored bytes themselves, without a second copy.
Result<void> read_whole_chunked_into(const Dataset& dataset, std::span<std::uint8_t> out);

// True when the dataset is chunked with an allocated chunk index (`read_whole_chunked_bytes` applies).
bool has_allocated_chunk_index(const Dataset& dataset);

// Where a chunked read delivers stored elements. `put` turns `n` stored elements at `src` (E bytes
// each) into result elements `first` .. `first + n - 1`; `fill` writes the fill value (zero without
// one) there. Both are called from several threads at once, always for disjoint result ranges.
struct ElementSink {
  const void* context = nullptr;
  void (*put)(const void* context, std::uint64_t first, const std::uint8_t* src, std::uint64_t n) = nullptr;
  void (*fill)(const void* context, std::uint64_t first, std::uint64_t n) = nullptr;
};

// The selected elements of a chunked dataset with an allocated chunk index, handed to `sink` straight
// from each decoded chunk. When some chunk of the selection is not stored, `sink.fill` (when given)
// first writes the fill value over the whole result. Chunks are loaded on the shared worker pool, at
// most as many at once as the chunk cache's budget holds; the error is the one of the first failing
// chunk in index order.
Result<void> read_chunked_selection_to(const Dataset& dataset, const ResolvedSelection& selection,
                                       const ElementSink& sink);

// The whole of such a dataset, `count` elements, handed to `sink` (fill included where chunks are
// missing). A kept whole image serves the read when there is one, and is made as the whole byte read
// would make it.
Result<void> read_whole_chunked_to(const Dataset& dataset, const ElementSink& sink);

namespace detail {

// Delivers stored elements of type T (already accepted for the dataset) as `Out` values.
template <ElementType T, class Out>
struct TypedSink {
  Out* out;
  ByteOrder order;
  const Datatype* datatype;
  bool whole_elements;  // no value field to extract: stored bits are the value
  T fill_value{};
  bool fill_is_zero = true;  // by its bits: a fill of -0.0 must still be written

  // `fill`: the dataset's sizeof(T) bytes of fill value, or null for none.
  TypedSink(Out* out, ByteOrder order, const Datatype& datatype, const std::uint8_t* fill)
      : out(out), order(order), datatype(&datatype) {
    const auto* x = datatype.get_if<dt::FixedPoint>();
    whole_elements = x == nullptr || x->fills_element();
    if (fill != nullptr) fill_value = convert(fill);
    const std::array<std::uint8_t, sizeof(T)> zero{};
    fill_is_zero = std::memcmp(&fill_value, zero.data(), sizeof(T)) == 0;
  }

  T convert(const std::uint8_t* p) const {
    T v = H5Type<T>::load(p, order);
    if (!whole_elements) H5Type<T>::extract_value_bits(std::span<T>(&v, 1), *datatype);
    return v;
  }

  static void put(const void* self, std::uint64_t first, const std::uint8_t* src, std::uint64_t n) {
    const auto& s = *static_cast<const TypedSink*>(self);
    Out* o = s.out + first;
    if constexpr (std::endian::native == std::endian::little) {
      if (s.order == ByteOrder::LittleEndian && s.whole_elements) {
        if constexpr (std::is_same_v<T, Out>) {
          std::memcpy(o, src, static_cast<std::size_t>(n) * sizeof(T));
        } else {
          // Stored as native T: a plain widening loop the compiler vectorises.
          for (std::uint64_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, src + i * sizeof(T), sizeof(T));
            o[i] = static_cast<Out>(v);
          }
        }
        return;
      }
    }
    for (std::uint64_t i = 0; i < n; ++i) o[i] = static_cast<Out>(s.convert(src + i * sizeof(T)));
  }

  static void fill(const void* self, std::uint64_t first, std::uint64_t n) {
    const auto& s = *static_cast<const TypedSink*>(self);
    std::fill_n(s.out + first, n, static_cast<Out>(s.fill_value));
  }

  // `with_fill` false: the result already holds the fill value (zero) everywhere.
  ElementSink sink(bool with_fill = true) const {
    return ElementSink{this, &TypedSink::put, with_fill ? &TypedSink::fill : nullptr};
  }
};

// The dataset's own fill bytes (they live as long as the dataset), or null when it has no fill value
// of one T. Not a copy: g++ 14 misreads the copy of a one-byte vector as reaching past its end.
template <ElementType T>
const std::uint8_t* fill_bytes_of(const Dataset& dataset) {
  const auto& fill = dataset.fill_value();
  if (fill && fill->value && fill->value->size() == sizeof(T)) return fill->value->data();
  return nullptr;
}

}  // namespace detail

// A selection of elements stored as T, delivered as `Out` values (a plain `static_cast` of each T:
// the caller's conversion, made while the elements are copied out of the decoded chunks).
template <ElementType T, class Out>
Result<NdArray<Out>> read_slice_as(const Dataset& dataset, const Selection& selection) {
  HK_TRY(const ResolvedSelection resolved, normalize_selection(selection, dataset.shape()));
  NdArray<Out> out;
  out.shape = resolved.result_dims;
  if (resolved.total == 0) return out;
  HK_TRY(const ByteOrder order, H5Type<T>::accept(dataset.datatype(), H5Type<T>::name));
  if (has_allocated_chunk_index(dataset) && dataset.element_size() == sizeof(T)) {
    // Checked here as the byte read checks it, before the result is sized by it.
    if (resolved.total > UINT64_MAX / sizeof(T))
      return invalid_data("slice result size in bytes exceeds platform usize capacity");
    const std::uint64_t total_bytes = resolved.total * sizeof(T);
    if (total_bytes > dataset.context()->limits().max_decoded_bytes) {
      return invalid_data(fmt::format("selection of {} bytes exceeds the limit of {} bytes", total_bytes,
                                      dataset.context()->limits().max_decoded_bytes));
    }
    out.data.resize(static_cast<std::size_t>(resolved.total));
    const detail::TypedSink<T, Out> typed(out.data.data(), order, dataset.datatype(),
                                          detail::fill_bytes_of<T>(dataset));
    HK_CHECK(read_chunked_selection_to(dataset, resolved, typed.sink(!typed.fill_is_zero)));
    return out;
  }
  HK_TRY(const auto bytes, read_selection_bytes(dataset, resolved));
  auto values = H5Type<T>::decode_vec(bytes, dataset.datatype(), static_cast<std::size_t>(resolved.total));
  if (!values) return invalid_data("slice result does not match the element type");
  if constexpr (std::is_same_v<T, Out>) {
    out.data = std::move(*values);
  } else {
    out.data.assign(values->begin(), values->end());
  }
  return out;
}

template <ElementType T>
Result<NdArray<T>> read_slice(const Dataset& dataset, const Selection& selection) {
  return read_slice_as<T, T>(dataset, selection);
}

// The whole dataset (a scalar gives one element) as `Out` values (see `read_slice_as`); failures
// carry the dataset's name: "<name>: type mismatch: expected f64, got FloatingPoint(size=4)".
template <ElementType T, class Out>
Result<NdArray<Out>> read_array_as(const Dataset& dataset) {
  if (dataset.dataspace().kind == DataspaceKind::Null) {
    // No element can fill the shape of a null dataspace.
    return fail(with_context(Error::invalid_data("array shape error: 0 elements for a shape of 1 element"),
                             dataset.name()));
  }
  if (has_allocated_chunk_index(dataset)) {
    auto whole = [&]() -> Result<NdArray<Out>> {
      NdArray<Out> out;
      out.shape = dataset.shape();
      // The element count is checked against the read limit before the result is sized by it.
      std::uint64_t count = 1;
      for (auto d : out.shape) {
        if (d != 0 && count > UINT64_MAX / d)
          return invalid_data("dataset size in bytes exceeds platform usize capacity");
        count *= d;
      }
      if (count == 0) return out;
      if (count > dataset.context()->limits().max_decoded_bytes / sizeof(T)) {
        return invalid_data(fmt::format("dataset of {} elements exceeds the limit of {} bytes", count,
                                        dataset.context()->limits().max_decoded_bytes));
      }
      HK_TRY(const ByteOrder order, H5Type<T>::accept(dataset.datatype(), H5Type<T>::name));
      if (dataset.element_size() != sizeof(T)) {
        HK_TRY(const SharedBytes bytes, read_whole_chunked_bytes(dataset));
        auto values = H5Type<T>::decode_vec(*bytes, dataset.datatype(), static_cast<std::size_t>(count));
        if (!values) return invalid_data("array shape error: the stored bytes do not hold every element");
        out.data.assign(values->begin(), values->end());
        return out;
      }
      out.data.resize(static_cast<std::size_t>(count));
      if constexpr (std::is_same_v<T, Out> && std::endian::native == std::endian::little) {
        if (order == ByteOrder::LittleEndian) {
          // Stored exactly as T: the chunks' rows go straight into the result.
          HK_CHECK(read_whole_chunked_into(
              dataset, std::span(reinterpret_cast<std::uint8_t*>(out.data.data()), out.data.size() * sizeof(T))));
          H5Type<T>::extract_value_bits(out.data, dataset.datatype());
          return out;
        }
      }
      const detail::TypedSink<T, Out> typed(out.data.data(), order, dataset.datatype(),
                                            detail::fill_bytes_of<T>(dataset));
      HK_CHECK(read_whole_chunked_to(dataset, typed.sink()));
      return out;
    };
    auto r = whole();
    if (!r) return fail(with_context(std::move(r.error()), dataset.name()));
    return r;
  }
  Selection all;
  for (auto d : dataset.shape()) all.push_back(sel::Slice{0, d, 1});
  auto r = read_slice_as<T, Out>(dataset, all);
  if (!r) return fail(with_context(std::move(r.error()), dataset.name()));
  return r;
}

template <ElementType T>
Result<NdArray<T>> read_array(const Dataset& dataset) {
  return read_array_as<T, T>(dataset);
}

template <ElementType T>
Result<std::vector<T>> read_1d(const Dataset& dataset) {
  HK_TRY(auto a, read_array<T>(dataset));
  return std::move(a.data);
}

}  // namespace hierkit
