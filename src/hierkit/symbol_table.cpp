/*
 * Decodes one entry from the caller's cursor, which ends up just past the 16-byte pad.
 */
#include "hierkit/symbol_table.hpp"

#include <algorithm>

namespace hierkit {

Result<SymbolTableEntry> SymbolTableEntry::parse(Cursor& c, std::uint8_t O) {
  SymbolTableEntry e;
  HK_SET(e.link_name_offset, c.read_offset(O));
  HK_SET(e.object_header_address, c.read_offset(O));
  HK_SET(e.cache_type, c.read_u32_le());
  HK_CHECK(c.skip(4));
  HK_TRY(const auto pad, c.read_bytes(16));
  std::copy(pad.begin(), pad.end(), e.scratch_pad.begin());
  // Only type 1 reads the pad as two addresses; 8-byte offsets fill it exactly.
  if (e.cache_type == 1) {
    Cursor s(pad);
    HK_SET(e.cached_btree_address, s.read_offset(O));
    HK_SET(e.cached_heap_address, s.read_offset(O));
  }
  return e;
}

}  // namespace hierkit
