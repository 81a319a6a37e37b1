// Local heaps (symbol-table link names), global heap collections (variable-length values) and
// fractal heaps (dense links and attributes): parsed on demand, never cached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hierkit/error.hpp"
#include "hierkit/limits.hpp"
#include "hierkit/storage.hpp"

namespace hierkit {

struct LocalHeap {
  std::uint64_t data_segment_size = 0;
  std::uint64_t free_list_offset = 0;
  std::uint64_t data_segment_address = 0;

  static Result<LocalHeap> parse_at_storage(const Storage& storage, std::uint64_t address, std::uint8_t O,
                                            std::uint8_t L);
  // The NUL-terminated name at `offset` of the data segment.
  Result<std::string> get_string_storage(std::uint64_t offset, const Storage& storage) const;
  // The whole data segment, for listings that look up many names.
  Result<StorageBuffer> data_segment(const Storage& storage, const Limits& limits) const;
  static Result<std::string> string_at(std::span<const std::uint8_t> segment, std::uint64_t offset);
};

struct GlobalHeapObject {
  std::uint16_t index = 0;
  std::uint16_t reference_count = 0;
  std::vector<std::uint8_t> data;
};

struct GlobalHeapCollection {
  std::vector<GlobalHeapObject> objects;
  static Result<GlobalHeapCollection> parse_at_storage(const Storage& storage, std::uint64_t address,
                                                       std::uint8_t L, const Limits& limits = {});
  const GlobalHeapObject* find(std::uint16_t index) const;
};

struct FractalHeap {
  std::uint16_t heap_id_length = 0;
  std::uint16_t io_filters_encoded_length = 0;
  std::uint32_t max_managed_object_size = 0;
  std::uint64_t huge_object_btree_address = 0;
  std::uint16_t table_width = 0;
  std::uint64_t starting_block_size = 0;
  std::uint64_t max_direct_block_size = 0;
  std::uint16_t max_heap_size = 0;
  std::uint64_t root_block_address = 0;
  std::uint16_t current_root_rows = 0;
  std::uint8_t O = 8, L = 8;

  static Result<FractalHeap> parse_at_storage(const Storage& storage, std::uint64_t address, std::uint8_t O,
                                              std::uint8_t L);
  // The bytes of the object a heap ID names: managed objects from the doubling table, tiny ones
  // from the ID itself, huge ones from their own storage (directly addressed or through the
  // huge-object B-tree).
  Result<std::vector<std::uint8_t>> get_object(std::span<const std::uint8_t> heap_id, const Storage& storage,
                                               const Limits& limits) const;

 private:
  struct DirectBlock {
    std::uint64_t address, start, size;
  };
  Result<DirectBlock> find_direct_block(std::uint64_t block_address, std::uint64_t offset, std::uint32_t rows,
                                        const Storage& storage, std::uint32_t depth,
                                        const Limits& limits) const;
};

}  // namespace hierkit
