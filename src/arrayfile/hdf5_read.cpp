#include <cstdint>

#include "arrayfile/file.hpp"
#include "hierkit/read.hpp"

namespace arrayfile {

namespace {

// An integer attempt of the wrong signedness would take the dataset by its byte size alone and hand
// back reinterpreted values (65535 as -1); it is passed over so the attempt of the declared signedness
// reads it.
template <class T>
bool signedness_differs(const hierkit::Dataset& dataset) {
  if constexpr (std::is_integral_v<T>) {
    if (const auto* x = dataset.datatype().get_if<hierkit::dt::FixedPoint>()) {
      return x->size == sizeof(T) && x->is_signed != std::is_signed_v<T>;
    }
  }
  return false;
}

template <class T>
std::expected<DataArray, hierkit::Error> attempt(const hierkit::Dataset& dataset,
                                                 const hierkit::Selection* selection) {
  auto read = selection ? hierkit::read_slice<T>(dataset, *selection) : hierkit::read_array<T>(dataset);
  if (!read) return std::unexpected(std::move(read.error()));
  DataArray out;
  out.shape = std::move(read->shape);
  out.data.reserve(read->data.size());
  for (const T v : read->data) out.data.push_back(static_cast<double>(v));
  return out;
}

}  // namespace

std::expected<DataArray, Error> read_hdf5_dataset_as_f64(const hierkit::Dataset& dataset,
                                                         const hierkit::Selection* selection) {
  std::optional<hierkit::Error> held;
  auto run = [&]<class T>() -> std::optional<DataArray> {
    if (signedness_differs<T>(dataset)) return std::nullopt;
    auto r = attempt<T>(dataset, selection);
    if (r) return std::move(*r);
    held.emplace(std::move(r.error()));
    return std::nullopt;
  };
  if (auto r = run.template operator()<double>()) return std::move(*r);
  if (auto r = run.template operator()<float>()) return std::move(*r);
  if (auto r = run.template operator()<std::int32_t>()) return std::move(*r);
  if (auto r = run.template operator()<std::int16_t>()) return std::move(*r);
  if (auto r = run.template operator()<std::uint32_t>()) return std::move(*r);
  if (auto r = run.template operator()<std::uint16_t>()) return std::move(*r);
  if (auto r = run.template operator()<std::uint8_t>()) return std::move(*r);
  // The signed 8-bit attempt's failure is not reported: the unsigned 8-bit one names the mismatch.
  auto kept = std::move(held);
  if (auto r = run.template operator()<std::int8_t>()) return std::move(*r);
  if (!kept) kept = std::move(held);
  return std::unexpected(
      Error(Error::Hdf5{kept ? kept->message() : std::string("no element type accepted")}));
}

}  // namespace arrayfile
