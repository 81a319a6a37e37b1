// Typed reads of datasets: whole (`read_array`) or by hyperslab (`read_slice`), with the fill value
// (or zeros) where storage was never written. No numeric conversion (see element.hpp).
#pragma once

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <span>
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
// shared by every handle of its path) and later calls return that.
Result<SharedBytes> read_whole_chunked_bytes(const Dataset& dataset);

// The same image written into `out` (exactly the image's size): how a whole read fills a result whose
// elements are the stored bytes themselves, without a second copy.
Result<void> read_whole_chunked_into(const Dataset& dataset, std::span<std::uint8_t> out);

// True when the dataset is chunked with an allocated chunk index (`read_whole_chunked_bytes` applies).
bool has_allocated_chunk_index(const Dataset& dataset);

template <ElementType T>
Result<NdArray<T>> read_slice(const Dataset& dataset, const Selection& selection) {
  HK_TRY(const ResolvedSelection resolved, normalize_selection(selection, dataset.shape()));
  NdArray<T> out;
  out.shape = resolved.result_dims;
  if (resolved.total == 0) return out;
  HK_CHECK(H5Type<T>::accept(dataset.datatype(), H5Type<T>::name));
  HK_TRY(const auto bytes, read_selection_bytes(dataset, resolved));
  auto values = H5Type<T>::decode_vec(bytes, dataset.datatype(), static_cast<std::size_t>(resolved.total));
  if (!values) return invalid_data("slice result does not match the element type");
  out.data = std::move(*values);
  return out;
}

// The whole dataset (a scalar gives one element); failures carry the dataset's name:
// "<name>: type mismatch: expected f64, got FloatingPoint(size=4)".
template <ElementType T>
Result<NdArray<T>> read_array(const Dataset& dataset) {
  if (dataset.dataspace().kind == DataspaceKind::Null) {
    // No element can fill the shape of a null dataspace.
    return fail(with_context(Error::invalid_data("array shape error: 0 elements for a shape of 1 element"),
                             dataset.name()));
  }
  if (has_allocated_chunk_index(dataset)) {
    auto whole = [&]() -> Result<NdArray<T>> {
      NdArray<T> out;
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
      if (order == ByteOrder::LittleEndian && dataset.element_size() == sizeof(T) &&
          std::endian::native == std::endian::little) {
        // Stored exactly as T: the chunks' rows go straight into the result.
        out.data.resize(static_cast<std::size_t>(count));
        HK_CHECK(read_whole_chunked_into(dataset, std::span(reinterpret_cast<std::uint8_t*>(out.data.data()),
                                                            out.data.size() * sizeof(T))));
        H5Type<T>::extract_value_bits(out.data, dataset.datatype());
        return out;
      }
      HK_TRY(const SharedBytes bytes, read_whole_chunked_bytes(dataset));
      auto values = H5Type<T>::decode_vec(*bytes, dataset.datatype(), static_cast<std::size_t>(count));
      if (!values) return invalid_data("array shape error: the stored bytes do not hold every element");
      out.data = std::move(*values);
      return out;
    };
    auto r = whole();
    if (!r) return fail(with_context(std::move(r.error()), dataset.name()));
    return r;
  }
  Selection all;
  for (auto d : dataset.shape()) all.push_back(sel::Slice{0, d, 1});
  auto r = read_slice<T>(dataset, all);
  if (!r) return fail(with_context(std::move(r.error()), dataset.name()));
  return r;
}

template <ElementType T>
Result<std::vector<T>> read_1d(const Dataset& dataset) {
  HK_TRY(auto a, read_array<T>(dataset));
  return std::move(a.data);
}

}  // namespace hierkit
