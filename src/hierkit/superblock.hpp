// The superblock (versions 0 to 3), found at offset 0 or at a power of two from 512 (user blocks).
#pragma once

#include <cstdint>
#include <optional>

#include "hierkit/error.hpp"
#include "hierkit/storage.hpp"
#include "hierkit/symbol_table.hpp"

namespace hierkit {

struct Superblock {
  std::uint8_t version = 0;
  std::uint8_t size_of_offsets = 8;
  std::uint8_t size_of_lengths = 8;
  std::uint32_t file_consistency_flags = 0;
  std::uint16_t group_leaf_node_k = 0;
  std::uint16_t group_internal_node_k = 0;
  std::uint16_t indexed_storage_internal_node_k = 0;
  std::uint64_t base_address = 0;
  std::uint64_t free_space_address = UINT64_MAX;
  std::uint64_t end_of_file_address = 0;
  std::uint64_t driver_info_address = UINT64_MAX;
  std::optional<std::uint64_t> superblock_extension_address;
  std::optional<std::uint64_t> root_object_header_address;
  std::optional<SymbolTableEntry> root_symbol_table_entry;
  // Where the signature was found (0, or the size of the user block).
  std::uint64_t signature_offset = 0;

  static Result<Superblock> parse_from_storage(const Storage& storage);
};

}  // namespace hierkit
