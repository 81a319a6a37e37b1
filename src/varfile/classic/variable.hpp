#pragma once
// An open classic file (CDF-1, CDF-2, CDF-5) and its reads: whole variables and hyperslabs, as
// n-dimensional arrays of 64-bit floats, record variables record by record.
//
// Every byte position on the way from the header or a selection to the image is computed with
// overflow checks and tested against the image length before a byte is decoded or a result sized:
// a header may claim any extents, and a read of a variable whose data is not in the file ends with
// its extends-beyond-file message, never with an allocation the image could not fill.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "varfile/classic/header.hpp"
#include "varfile/error.hpp"
#include "varfile/types.hpp"

namespace varfile::classic {

// A read-only, shared memory map of a whole file; unmapped when dropped.
class MemoryMap {
 public:
  MemoryMap() = default;
  MemoryMap(MemoryMap&& other) noexcept;
  MemoryMap& operator=(MemoryMap&& other) noexcept;
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;
  ~MemoryMap();

  // Maps the file at `path` (its length from the file's status); `Io` when that fails.
  static std::expected<MemoryMap, error::Error> map_file(const std::filesystem::path& path);
  std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(addr_), len_}; }

 private:
  void* addr_ = nullptr;
  std::size_t len_ = 0;
};

using ClassicData = std::variant<std::vector<std::uint8_t>, MemoryMap>;

// One dimension of a selection resolved against a variable.
struct ResolvedClassicDim {
  SelectionElem::Kind kind = SelectionElem::Kind::Slice;
  std::uint64_t index = 0;  // Index
  std::uint64_t start = 0;  // Slice
  std::uint64_t step = 1;
  std::uint64_t count = 0;
  bool full = false;
};

struct ResolvedClassicSelection {
  std::vector<ResolvedClassicDim> dims;
  std::vector<std::uint64_t> result_shape;
  std::uint64_t total_elements = 1;
};

struct ContiguousSelectionPlan {
  std::vector<ResolvedClassicDim> dims;
  std::vector<std::uint64_t> strides;
  std::size_t contiguous_axis = 0;
  std::uint64_t block_elements = 1;
  std::uint64_t block_bytes = 0;
  std::uint64_t element_size = 1;
};

std::expected<std::vector<std::uint64_t>, error::Error> row_major_strides(
    std::span<const std::uint64_t> shape, std::string_view label);
std::vector<std::uint64_t> selection_result_shape(std::span<const ResolvedClassicDim> dims);
std::expected<ResolvedClassicSelection, error::Error> resolve_classic_selection(const NcVariable& variable,
                                                                                const Selection& selection,
                                                                                std::uint64_t record_count);
std::expected<ContiguousSelectionPlan, error::Error> build_contiguous_selection_plan(
    std::span<const std::uint64_t> shape, std::span<const ResolvedClassicDim> dims,
    std::uint64_t element_size);

class ClassicFile {
 public:
  // Parses the header of a whole file image (the magic is the caller's business) and keeps a copy of
  // the image; nothing is copied when the header is refused.
  static std::expected<ClassicFile, error::Error> from_bytes(std::span<const std::uint8_t> bytes,
                                                             NcFormat format, const Limits& limits = {});
  // The same over a memory map of the whole file, which the file takes over (and drops on failure).
  static std::expected<ClassicFile, error::Error> from_mmap(MemoryMap map, NcFormat format,
                                                            const Limits& limits = {});

  const NcGroup& root() const { return root_; }
  std::uint64_t numrecs() const { return numrecs_; }
  NcFormat format() const { return format_; }
  std::span<const std::uint8_t> bytes() const;
  // True when the bytes are a map of a file (which another process may cut short under it).
  bool is_mapped() const { return std::holds_alternative<MemoryMap>(data_); }

  // Whole variable by its exact name in the root group.
  std::expected<NdArrayF64, error::Error> read_variable_as_f64(std::string_view name) const;
  // Hyperslab of a variable by its exact name.
  std::expected<NdArrayF64, error::Error> read_variable_slice_as_f64(std::string_view name,
                                                                     const Selection& selection) const;
  // Whole variable in its own element type T, which must be the one its NcType reads as.
  template <typename T>
  std::expected<NdArray<T>, error::Error> read_typed_variable(const NcVariable& variable) const;

 private:
  ClassicFile(NcGroup root, ClassicData data, std::uint64_t numrecs, NcFormat format)
      : root_(std::move(root)), data_(std::move(data)), numrecs_(numrecs), format_(format) {}

  NcGroup root_;
  ClassicData data_;
  std::uint64_t numrecs_ = 0;
  NcFormat format_ = NcFormat::Classic;
};

}  // namespace varfile::classic
