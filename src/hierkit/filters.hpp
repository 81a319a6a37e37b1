// The filter pipeline: the registry of filter functions and the built-in filters (deflate, shuffle,
// Fletcher-32, N-bit, scale-offset, LZ4) that undo what the HDF5 library applied to a chunk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "hierkit/error.hpp"
#include "hierkit/messages.hpp"

namespace hierkit {

using Bytes = std::vector<std::uint8_t>;
// A filter: its description (id and client data), the input bytes and the dataset's element size.
// Stateless and callable from many threads at once.
using FilterFn =
    std::function<Result<Bytes>(const FilterDescription&, std::span<const std::uint8_t>, std::size_t)>;

class FilterRegistry {
 public:
  // The six built-in filters: 1 deflate, 2 shuffle, 3 Fletcher-32, 5 N-bit, 6 scale-offset, 32004 LZ4.
  static FilterRegistry builtin();
  static FilterRegistry empty() { return FilterRegistry(); }
  void register_filter(std::uint16_t id, FilterFn fn) {
    if (id == 1) builtin_deflate_ = false;
    filters_[id] = std::move(fn);
  }
  // Whether id 1 is the built-in deflate (which the pipeline may call with the decoded size).
  bool builtin_deflate() const { return builtin_deflate_; }
  Result<Bytes> apply(const FilterDescription& filter, std::span<const std::uint8_t> input,
                      std::size_t element_size) const;

 private:
  std::map<std::uint16_t, FilterFn> filters_;
  bool builtin_deflate_ = false;
};

// Runs a stored chunk back through the pipeline: filters from last to first, skipping those whose
// bit is set in the chunk's filter mask. `expected_size` (the chunk's decoded byte size) bounds the
// decompressors' output.
Result<Bytes> apply_pipeline(std::span<const std::uint8_t> input,
                             const std::vector<FilterDescription>& filters, std::uint32_t filter_mask,
                             std::size_t element_size, const FilterRegistry& registry,
                             std::uint64_t expected_size = 0);

namespace filters {
Result<Bytes> deflate_decompress(std::span<const std::uint8_t> input, std::uint64_t expected_size = 0);
Bytes unshuffle(std::span<const std::uint8_t> input, std::size_t element_size);
Result<Bytes> fletcher32_verify_and_strip(std::span<const std::uint8_t> input);
Result<Bytes> nbit_decompress(std::span<const std::uint8_t> input,
                              std::span<const std::uint32_t> client_data);
Result<Bytes> scaleoffset_decompress(std::span<const std::uint8_t> input,
                                     std::span<const std::uint32_t> client_data);
Result<Bytes> lz4_decompress(std::span<const std::uint8_t> input);
std::uint32_t fletcher32(std::span<const std::uint8_t> data);
}  // namespace filters

}  // namespace hierkit
