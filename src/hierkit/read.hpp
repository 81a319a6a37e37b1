// Typed reads of datasets: whole (`read_array`) or by hyperslab (`read_slice`), with the fill value
// (or zeros) where storage was never written. No numeric conversion (see element.hpp).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "hierkit/dataset.hpp"
#include "hierkit/element.hpp"
#include "hierkit/error.hpp"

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
