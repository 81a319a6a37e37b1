// Symbol-table entries: the root entry of version 0/1 superblocks and the entries of group nodes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "hierkit/cursor.hpp"
#include "hierkit/error.hpp"

namespace hierkit {

struct SymbolTableEntry {
  std::optional<std::uint64_t> cached_btree_address;
  std::optional<std::uint64_t> cached_heap_address;
  std::uint64_t link_name_offset = 0;
  std::uint64_t object_header_address = 0;
  std::array<std::uint8_t, 16> scratch_pad{};
  std::uint32_t cache_type = 0;

  static Result<SymbolTableEntry> parse(Cursor& cursor, std::uint8_t O);
  friend bool operator==(const SymbolTableEntry&, const SymbolTableEntry&) = default;
};

}  // namespace hierkit
