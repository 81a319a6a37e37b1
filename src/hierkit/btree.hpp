// Version-1 B-trees (group name index, chunk index of layouts 1-3), version-2 B-trees (dense links
// and attributes, huge heap objects, chunk index of layouts 4/5) and symbol-table nodes. Walks are
// depth-first; a node reached twice in one walk is refused, so a crafted tree cannot loop or fan
// out without end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "hierkit/cursor.hpp"
#include "hierkit/error.hpp"
#include "hierkit/limits.hpp"
#include "hierkit/storage.hpp"
#include "hierkit/symbol_table.hpp"

namespace hierkit {

// Inclusive ranges of chunk coordinates (not element offsets) to keep, per dimension.
struct ChunkBounds {
  std::vector<std::uint64_t> first;
  std::vector<std::uint64_t> last;
  friend bool operator==(const ChunkBounds&, const ChunkBounds&) = default;
};

namespace btree_v1 {
struct GroupName {
  std::uint64_t heap_offset;
};
struct RawData {
  std::uint32_t chunk_size;
  std::uint32_t filter_mask;
  std::vector<std::uint64_t> offsets;  // element offsets, ndims + 1 values (the last is 0)
};
using Key = std::variant<GroupName, RawData>;

struct Leaf {
  Key key;
  std::uint64_t child;
};

// Every leaf entry in tree order. Chunk trees need `ndims` and the chunk dimensions; with `bounds`
// only the chunks whose coordinates fall inside are returned.
Result<std::vector<Leaf>> collect_leaves(const Storage& storage, std::uint64_t root, std::uint8_t O,
                                         std::uint8_t L, std::optional<std::size_t> ndims,
                                         std::span<const std::uint64_t> chunk_dims,
                                         const std::optional<ChunkBounds>& bounds, const Limits& limits);
}  // namespace btree_v1

namespace btree_v2 {
struct Header {
  std::uint8_t record_type = 0;
  std::uint32_t node_size = 0;
  std::uint16_t record_size = 0;
  std::uint16_t depth = 0;
  std::uint64_t root_address = 0;
  std::uint16_t root_record_count = 0;
  std::uint64_t total_record_count = 0;
  static Result<Header> parse_at_storage(const Storage& storage, std::uint64_t address, std::uint8_t O,
                                         std::uint8_t L);
};

struct HugeObject {  // type 1: indirectly accessed, unfiltered huge fractal-heap object
  std::uint64_t address, length, id;
};
struct LinkName {  // type 5
  std::uint32_t hash;
  std::vector<std::uint8_t> heap_id;
};
struct LinkCreationOrder {  // type 6
  std::uint64_t creation_order;
  std::vector<std::uint8_t> heap_id;
};
struct AttributeName {  // type 8
  std::vector<std::uint8_t> heap_id;
  std::uint8_t message_flags;
  std::uint32_t creation_order;
  std::uint32_t hash;
};
struct AttributeCreationOrder {  // type 9
  std::vector<std::uint8_t> heap_id;
  std::uint32_t creation_order;
};
struct ChunkUnfiltered {               // type 10
  std::vector<std::uint64_t> offsets;  // scaled: chunk coordinates
  std::uint64_t address;
};
struct ChunkFiltered {  // type 11
  std::vector<std::uint64_t> offsets;
  std::uint64_t address;
  std::uint64_t chunk_size;
  std::uint32_t filter_mask;
};
struct OtherRecord {
  std::uint8_t record_type;
  std::vector<std::uint8_t> bytes;
};
using Record = std::variant<HugeObject, LinkName, LinkCreationOrder, AttributeName, AttributeCreationOrder,
                            ChunkUnfiltered, ChunkFiltered, OtherRecord>;

// Every record in key order. Chunk records (types 10 and 11) need the dataset's rank to split the
// record into its fields; with `bounds` only chunks inside them are returned.
Result<std::vector<Record>> collect_records(const Storage& storage, const Header& header, std::uint8_t O,
                                            std::uint8_t L, std::optional<std::size_t> chunk_rank,
                                            const std::optional<ChunkBounds>& bounds, const Limits& limits);
}  // namespace btree_v2

struct SymbolTableNode {
  std::vector<SymbolTableEntry> entries;
  static Result<SymbolTableNode> parse(Cursor& cursor, std::uint8_t O);
};

}  // namespace hierkit
