/*
 * Reads HDF5 B-tree nodes from storage and flattens them into lists of entries. A version 1 walk
 * starts from a root address alone, because each node states its own level, type and entry count.
 * A version 2 walk needs the parsed header first: it supplies depth, record size and root record
 * count, and each parent then supplies the record counts of its children. Both walks recurse
 * depth-first, share a set of visited addresses, append to one output vector and apply the chunk
 * bounds while collecting. The symbol-table node parser stands apart and reads from a cursor its
 * caller has placed.
 */
#include "hierkit/btree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "hierkit/checksum.hpp"

namespace hierkit {

namespace {

// The stored checksum is the little-endian word right after the first `covered` bytes, so callers
// pass the cursor position they reached once every checksummed field was read.
Result<void> verify_checksum(std::span<const std::uint8_t> bytes, std::size_t covered) {
  Cursor c(bytes.subspan(covered));
  HK_TRY(const std::uint32_t stored, c.read_u32_le());
  const std::uint32_t actual = jenkins_lookup3(bytes.first(covered));
  if (stored != actual) return fail(error_payload::ChecksumMismatch{stored, actual});
  return {};
}

// Bytes needed to encode values up to `n` (the HDF5 library's limit encoding size).
std::size_t enc_size(std::uint64_t n) {
  // Counts the significant bits, then rounds up to whole bytes: 255 has 8 bits and gives 1, 256
  // has 9 bits and gives 2. Zero still takes one byte.
  std::size_t bits = 0;
  while (n >> bits && bits < 64) ++bits;
  return bits == 0 ? 1 : (bits - 1) / 8 + 1;
}

Result<StorageBuffer> read_node(const Storage& storage, std::uint64_t address, std::uint64_t len,
                                const Limits& limits) {
  // The length is computed from counts found in the file, so it is held to the limit before
  // storage is asked for that many bytes.
  if (len > limits.max_metadata_block) {
    return invalid_data(
        fmt::format("B-tree node of {} bytes exceeds the limit of {} bytes", len, limits.max_metadata_block));
  }
  return storage.read_range(address, len);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// version 1

namespace btree_v1 {

namespace {

// State of one walk over a version 1 tree. The storage, bounds and limits are held by reference
// and must outlive it; `seen` and `out` grow across the whole recursion.
struct Walk {
  const Storage& storage;
  std::uint8_t O, L;
  std::optional<std::size_t> ndims;
  std::span<const std::uint64_t> chunk_dims;
  const std::optional<ChunkBounds>& bounds;
  const Limits& limits;
  std::unordered_set<std::uint64_t> seen;
  std::vector<Leaf> out;

  // Turns the key's element offsets into chunk coordinates and tests them against the inclusive
  // bounds: offset 250 with a chunk dimension of 100 is coordinate 2. Only dimensions present in
  // all four vectors are compared, so the key's extra last offset is ignored when the chunk
  // dimensions do not cover it.
  bool keep(const RawData& key) const {
    if (!bounds) return true;
    const std::size_t n =
        std::min({chunk_dims.size(), key.offsets.size(), bounds->first.size(), bounds->last.size()});
    for (std::size_t d = 0; d < n; ++d) {
      // A zero chunk dimension would divide by zero below, so such a chunk is dropped.
      if (chunk_dims[d] == 0) return false;
      const std::uint64_t coord = key.offsets[d] / chunk_dims[d];
      if (coord < bounds->first[d] || coord > bounds->last[d]) return false;
    }
    return true;
  }

  // Reads one node, then either emits its entries (level 0) or descends. The root is visited
  // without an expected level; every child must be exactly one level below its parent, which keeps
  // the recursion finite.
  Result<void> visit(std::uint64_t address, std::optional<std::uint8_t> expected_level, std::uint32_t depth) {
    // An undefined address is an empty subtree, so a tree without a root yields no leaves rather
    // than an error.
    if (is_undefined_address(address, O)) return {};
    if (depth > limits.max_tree_depth) return invalid_data("v1 B-tree deeper than the depth limit");
    // The address is recorded before the children are visited, so a link back to an ancestor is
    // caught as well as a node shared by two parents.
    if (!seen.insert(address).second) {
      return invalid_data(fmt::format("v1 B-tree node at {} is reached twice", address));
    }
    const std::uint64_t prefix_len = 8 + 2ull * O;
    const std::uint64_t total = storage.len();
    // The node's full length depends on its entry count, so the fixed prefix is read first. Near
    // the end of storage the read is shortened to what remains, which lets the signature still be
    // examined.
    HK_TRY(const auto prefix,
           storage.read_range(address, address < total ? std::min(prefix_len, total - address) : prefix_len));
    Cursor p(prefix.bytes());
    HK_TRY(const auto sig, p.read_bytes(4));
    if (std::memcmp(sig.data(), "TREE", 4) != 0) return fail(error_payload::InvalidBTreeSignature{});
    HK_TRY(const std::uint8_t type, p.read_u8());
    HK_TRY(const std::uint8_t level, p.read_u8());
    HK_TRY(const std::uint16_t entries, p.read_u16_le());
    if (expected_level && level != *expected_level) {
      return invalid_data(
          fmt::format("v1 B-tree node at {} has level {}, expected {}", address, level, *expected_level));
    }
    std::uint64_t key_size;
    if (type == 0) {
      key_size = L;
    } else if (type == 1) {
      if (!ndims) return invalid_data("ndims required for raw data chunk B-tree keys");
      key_size = 8 + (*ndims + 1) * O;
    } else {
      return invalid_data(fmt::format("unknown v1 B-tree node type: {}", type));
    }
    // There is one key more than there are children. With O and L both 8, a group node of 2
    // entries takes 24 + 2 * 8 + 3 * 8 = 64 bytes.
    const std::uint64_t node_len =
        prefix_len + std::uint64_t{entries} * O + (std::uint64_t{entries} + 1) * key_size;
    HK_TRY(const auto node, read_node(storage, address, node_len, limits));
    Cursor c(node.bytes());
    // The second read starts again at the node's address, so the prefix, sibling addresses
    // included, is stepped over. Siblings are not followed because the descent from the root
    // reaches the nodes.
    HK_CHECK(c.skip(prefix_len));
    std::vector<Key> keys;
    std::vector<std::uint64_t> children;
    // Keys and children alternate, beginning and ending with a key; the inclusive loop reads that
    // final key, which has no child after it.
    for (std::uint32_t i = 0; i <= entries; ++i) {
      if (type == 0) {
        HK_TRY(const auto offset, c.read_length(L));
        keys.emplace_back(GroupName{offset});
      } else {
        RawData k;
        HK_SET(k.chunk_size, c.read_u32_le());
        HK_SET(k.filter_mask, c.read_u32_le());
        for (std::size_t d = 0; d <= *ndims; ++d) {
          HK_TRY(const auto v, c.read_offset(O));
          k.offsets.push_back(v);
        }
        keys.emplace_back(std::move(k));
      }
      if (i < entries) {
        HK_TRY(const auto child, c.read_offset(O));
        children.push_back(child);
      }
    }
    for (std::uint32_t i = 0; i < entries; ++i) {
      if (level == 0) {
        // Bounds apply to chunk keys at the leaf level only. Group keys are not `RawData` and pass
        // through, and interior nodes are descended whatever their keys say.
        if (const auto* raw = std::get_if<RawData>(&keys[i]); raw != nullptr && !keep(*raw)) continue;
        out.push_back(Leaf{keys[i], children[i]});
      } else {
        HK_CHECK(visit(children[i], static_cast<std::uint8_t>(level - 1), depth + 1));
      }
    }
    return {};
  }
};

}  // namespace

// Starts the walk with no expected level, since only the root node itself tells how tall the tree
// is. On any failure the leaves gathered so far are discarded.
Result<std::vector<Leaf>> collect_leaves(const Storage& storage, std::uint64_t root, std::uint8_t O,
                                         std::uint8_t L, std::optional<std::size_t> ndims,
                                         std::span<const std::uint64_t> chunk_dims,
                                         const std::optional<ChunkBounds>& bounds, const Limits& limits) {
  Walk walk{storage, O, L, ndims, chunk_dims, bounds, limits, {}, {}};
  HK_CHECK(walk.visit(root, std::nullopt, 0));
  // A member of a local object is not moved implicitly on return, so the explicit move avoids
  // copying the vector.
  return std::move(walk.out);
}

}  // namespace btree_v1

// ---------------------------------------------------------------------------------------------
// version 2

namespace btree_v2 {

Result<Header> Header::parse_at_storage(const Storage& storage, std::uint64_t address, std::uint8_t O,
                                        std::uint8_t L) {
  // The widths are checked before they size the read and the address and length fields below.
  if (O != 2 && O != 4 && O != 8) return fail(error_payload::UnsupportedOffsetSize{O});
  if (L != 2 && L != 4 && L != 8) return fail(error_payload::UnsupportedLengthSize{L});
  // The fixed fields and the checksum add up to 22 bytes; with O and L both 8 the header takes 38,
  // of which the first 34 are checksummed.
  HK_TRY(const auto buf, storage.read_range(address, 22ull + O + L));
  Cursor c(buf.bytes());
  HK_TRY(const auto sig, c.read_bytes(4));
  if (std::memcmp(sig.data(), "BTHD", 4) != 0) return fail(error_payload::InvalidBTreeV2Signature{"header"});
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 0) return fail(error_payload::UnsupportedBTreeVersion{version});
  Header h;
  HK_SET(h.record_type, c.read_u8());
  HK_SET(h.node_size, c.read_u32_le());
  HK_SET(h.record_size, c.read_u16_le());
  HK_SET(h.depth, c.read_u16_le());
  // These two bytes are the split and merge percentages, which matter only when a tree is
  // modified.
  HK_CHECK(c.skip(2));
  HK_SET(h.root_address, c.read_offset(O));
  HK_SET(h.root_record_count, c.read_u16_le());
  HK_SET(h.total_record_count, c.read_length(L));
  HK_CHECK(verify_checksum(buf.bytes(), c.position()));
  return h;
}

namespace {

// State of one walk over a version 2 tree. `heap_id_len` and the derived widths must be set before
// `node` runs, because nodes do not store the widths of their own fields.
struct Walk {
  const Storage& storage;
  const Header& header;
  std::uint8_t O, L;
  std::optional<std::size_t> chunk_rank;
  const std::optional<ChunkBounds>& bounds;
  const Limits& limits;
  std::size_t heap_id_len = 0;
  std::size_t max_nrec_size = 1;               // width of "records in child" fields
  std::vector<std::size_t> cum_max_nrec_size;  // per level: width of "records in subtree"
  std::unordered_set<std::uint64_t> seen;
  std::vector<Record> out;

  // The field widths of internal nodes as the HDF5 library derives them from the node and record
  // sizes: child record counts are as wide as the largest leaf count, subtree totals as wide as
  // the largest total the child level can hold.
  void derive_widths() {
    // Signature, version, type and checksum take 10 bytes in every node, leaf or internal.
    const std::uint64_t prefix = 10;
    const std::uint64_t node = header.node_size, rec = header.record_size;
    std::uint64_t leaf_max = (rec == 0 || node < prefix) ? 0 : (node - prefix) / rec;
    max_nrec_size = enc_size(leaf_max);
    cum_max_nrec_size.assign(header.depth + 1u, 0);
    std::uint64_t cum_below = leaf_max;
    // Each level's pointer width depends on the level below, so the widths are built upwards from
    // the leaves. With 512-byte nodes, 24-byte records and O of 8, a leaf holds 502 / 24 = 20
    // records. At level 1 a pointer takes 8 + 1 + 0 = 9 bytes, so 493 / 33 = 14 records fit, and
    // the subtree holds at most 15 * 20 + 14 = 314, which needs 2 bytes.
    for (std::size_t u = 1; u <= header.depth; ++u) {
      const std::uint64_t ptr = O + max_nrec_size + cum_max_nrec_size[u - 1];
      const std::uint64_t max_nrec = node > prefix + ptr ? (node - prefix - ptr) / (rec + ptr) : 0;
      const std::uint64_t cum = (max_nrec + 1) * cum_below + max_nrec;  // saturating is not needed below 2^64
      cum_max_nrec_size[u] = enc_size(cum);
      cum_below = cum;
    }
  }

  // Version 2 chunk records already store chunk coordinates, so they are compared without
  // division. Records that are not chunks pass, and a chunk with more dimensions than the bounds
  // is dropped.
  bool keep(const Record& r) const {
    if (!bounds) return true;
    const std::vector<std::uint64_t>* offsets = nullptr;
    if (const auto* u = std::get_if<ChunkUnfiltered>(&r)) offsets = &u->offsets;
    if (const auto* f = std::get_if<ChunkFiltered>(&r)) offsets = &f->offsets;
    if (offsets == nullptr) return true;
    for (std::size_t d = 0; d < offsets->size(); ++d) {
      if (d >= bounds->first.size() || d >= bounds->last.size()) return false;
      if ((*offsets)[d] < bounds->first[d] || (*offsets)[d] > bounds->last[d]) return false;
    }
    return true;
  }

  // Decodes one record by the header's type and leaves the cursor at the start of the next.
  // `heap_id_len` must match the record type, as set up in `collect_records`.
  Result<Record> parse_record(Cursor& c) {
    const std::size_t start = c.position();
    Record r;
    auto heap_id = [&]() -> Result<std::vector<std::uint8_t>> {
      HK_TRY(const auto b, c.read_bytes(heap_id_len));
      return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    switch (header.record_type) {
      case 1: {
        HugeObject h{};
        HK_SET(h.address, c.read_offset(O));
        HK_SET(h.length, c.read_length(L));
        HK_SET(h.id, c.read_length(L));
        r = h;
        break;
      }
      case 5: {
        LinkName n{};
        HK_SET(n.hash, c.read_u32_le());
        HK_SET(n.heap_id, heap_id());
        r = std::move(n);
        break;
      }
      case 6: {
        LinkCreationOrder n{};
        HK_SET(n.creation_order, c.read_u64_le());
        HK_SET(n.heap_id, heap_id());
        r = std::move(n);
        break;
      }
      case 8: {
        AttributeName a{};
        HK_SET(a.heap_id, heap_id());
        HK_SET(a.message_flags, c.read_u8());
        HK_SET(a.creation_order, c.read_u32_le());
        HK_SET(a.hash, c.read_u32_le());
        r = std::move(a);
        break;
      }
      case 9: {
        AttributeCreationOrder a{};
        HK_SET(a.heap_id, heap_id());
        // The message flags byte is consumed to reach the creation order; this record type has no
        // field for it.
        HK_CHECK(c.read_u8());
        HK_SET(a.creation_order, c.read_u32_le());
        r = std::move(a);
        break;
      }
      case 10:
      case 11: {
        if (!chunk_rank) return invalid_data("chunk records need the dataset's rank");
        const std::size_t rank = *chunk_rank;
        // Everything except the chunk-size field has a known width. With O of 8 and rank 2, a
        // filtered record has 8 + 16 + 4 = 28 fixed bytes, so a record size of 31 leaves 3 bytes
        // for the chunk size, and anything under 29 is refused.
        const std::uint64_t fixed = O + 8ull * rank + (header.record_type == 11 ? 4 : 0);
        if (header.record_size < fixed + (header.record_type == 11 ? 1 : 0)) {
          return invalid_data(fmt::format("B-tree v2 chunk record of {} bytes is too small for rank {}",
                                          header.record_size, rank));
        }
        std::uint64_t address = 0;
        HK_SET(address, c.read_offset(O));
        if (header.record_type == 10) {
          ChunkUnfiltered u{{}, address};
          for (std::size_t d = 0; d < rank; ++d) {
            HK_TRY(const auto v, c.read_u64_le());
            u.offsets.push_back(v);
          }
          r = std::move(u);
        } else {
          // The chunk-size field takes what the record has left (the library sizes it from the
          // largest possible chunk), not always the size of lengths.
          const std::size_t size_width = header.record_size - fixed;
          // The value has to fit the 64-bit `chunk_size`.
          if (size_width > 8) return invalid_data("B-tree v2 chunk size field wider than 8 bytes");
          ChunkFiltered f{{}, address, 0, 0};
          HK_SET(f.chunk_size, c.read_uvar(size_width));
          HK_SET(f.filter_mask, c.read_u32_le());
          for (std::size_t d = 0; d < rank; ++d) {
            HK_TRY(const auto v, c.read_u64_le());
            f.offsets.push_back(v);
          }
          r = std::move(f);
        }
        break;
      }
      default: {
        // Unknown types are kept as raw bytes instead of failing the walk.
        HK_TRY(const auto b, c.read_bytes(header.record_size));
        r = OtherRecord{header.record_type, {b.begin(), b.end()}};
        break;
      }
    }
    // Records sit at a fixed stride of `record_size`, so bytes left after the decoded fields are
    // skipped to keep the next record aligned.
    const std::size_t used = c.position() - start;
    if (used < header.record_size) HK_CHECK(c.skip(header.record_size - used));
    return r;
  }

  // Reads one node whose depth and record count come from its parent or the header; depth 0 means
  // a leaf. The checksum is verified before any record is emitted or any child is followed.
  Result<void> node(std::uint64_t address, std::uint16_t depth, std::uint64_t nrec) {
    if (!seen.insert(address).second) {
      return invalid_data(fmt::format("v2 B-tree node at {} is reached twice", address));
    }
    const bool leaf = depth == 0;
    const std::uint64_t ptr_size = leaf ? 0 : O + max_nrec_size + cum_max_nrec_size[depth - 1];
    // Six bytes precede the records and the four-byte checksum ends the node; an internal node has
    // one child pointer more than it has records. A leaf of 20 records of 24 bytes needs 6 + 480 +
    // 4 = 490 bytes. Unused space behind the checksum is not read.
    const std::uint64_t len = 6 + nrec * header.record_size + (leaf ? 0 : (nrec + 1) * ptr_size) + 4;
    if (len > header.node_size + 0ull && header.node_size != 0) {
      return invalid_data(fmt::format("v2 B-tree node at {} holds {} records, more than fit in {} bytes",
                                      address, nrec, header.node_size));
    }
    HK_TRY(const auto buf, read_node(storage, address, len, limits));
    Cursor c(buf.bytes());
    HK_TRY(const auto sig, c.read_bytes(4));
    const char* want = leaf ? "BTLF" : "BTIN";
    if (std::memcmp(sig.data(), want, 4) != 0) {
      return fail(error_payload::InvalidBTreeV2Signature{leaf ? "leaf node" : "internal node"});
    }
    HK_TRY(const std::uint8_t version, c.read_u8());
    if (version != 0) return fail(error_payload::UnsupportedBTreeVersion{version});
    HK_TRY(const std::uint8_t type, c.read_u8());
    // A different type would mean another record layout, and the records could not be split
    // correctly.
    if (type != header.record_type) {
      return invalid_data(fmt::format("B-tree v2 {} node type mismatch: header says {}, node says {}",
                                      leaf ? "leaf" : "internal", header.record_type, type));
    }
    std::vector<Record> records;
    for (std::uint64_t i = 0; i < nrec; ++i) {
      HK_TRY(auto r, parse_record(c));
      records.push_back(std::move(r));
    }
    struct Child {
      std::uint64_t address, nrec;
    };
    std::vector<Child> children;
    if (!leaf) {
      for (std::uint64_t i = 0; i <= nrec; ++i) {
        Child ch{};
        HK_SET(ch.address, c.read_offset(O));
        HK_SET(ch.nrec, c.read_uvar(max_nrec_size));
        // The subtree total is present only when the children are themselves internal; directly
        // above the leaves it would repeat the record count, and its width there is 0. It is read
        // only to advance the cursor.
        if (depth > 1) HK_CHECK(c.read_uvar(cum_max_nrec_size[depth - 1]));
        children.push_back(ch);
      }
    }
    // The cursor now stands right behind the last record or child pointer, which is where the
    // checksum begins.
    HK_CHECK(verify_checksum(buf.bytes(), c.position()));
    if (leaf) {
      for (auto& r : records) {
        if (keep(r)) out.push_back(std::move(r));
      }
      return {};
    }
    // Internal records are real entries, not copies of leaf keys, so key order requires child 0,
    // record 0, child 1, record 1 and so on, ending with the last child. An undefined child is
    // passed over but its neighbouring record is still emitted.
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (!is_undefined_address(children[i].address, O)) {
        HK_CHECK(node(children[i].address, static_cast<std::uint16_t>(depth - 1), children[i].nrec));
      }
      if (i < records.size() && keep(records[i])) out.push_back(std::move(records[i]));
    }
    return {};
  }
};

}  // namespace

// Checks the depth before the widths are derived, since the width table has one slot per level and
// the recursion goes as deep. A header that has no root or counts no records gives an empty list.
Result<std::vector<Record>> collect_records(const Storage& storage, const Header& header, std::uint8_t O,
                                            std::uint8_t L, std::optional<std::size_t> chunk_rank,
                                            const std::optional<ChunkBounds>& bounds, const Limits& limits) {
  if (is_undefined_address(header.root_address, O) || header.total_record_count == 0 ||
      header.root_record_count == 0) {
    return std::vector<Record>{};
  }
  if (header.depth > limits.max_tree_depth) return invalid_data("v2 B-tree deeper than the depth limit");
  Walk walk{storage, header, O, L, chunk_rank, bounds, limits, 0, 1, {}, {}, {}};
  const std::uint16_t rs = header.record_size;
  switch (header.record_type) {
    // The heap id takes what the record has left after its fixed fields: a type 8 record of 17
    // bytes minus 9 for flags, creation order and hash leaves 8.
    case 5:
      walk.heap_id_len = rs >= 4 ? rs - 4 : 0;
      break;
    case 6:
      walk.heap_id_len = rs >= 8 ? rs - 8 : 0;
      break;
    case 8:
      walk.heap_id_len = rs >= 9 ? rs - 9 : 0;
      break;
    case 9:
      walk.heap_id_len = rs >= 5 ? rs - 5 : 0;
      break;
    default:
      break;
  }
  walk.derive_widths();
  HK_CHECK(walk.node(header.root_address, header.depth, header.root_record_count));
  return std::move(walk.out);
}

}  // namespace btree_v2

// Consumes the 8-byte node header and then exactly as many entries as it counts, so entry slots
// beyond the count stay unread and the cursor stops after the last used one.
Result<SymbolTableNode> SymbolTableNode::parse(Cursor& c, std::uint8_t O) {
  HK_TRY(const auto sig, c.read_bytes(4));
  if (std::memcmp(sig.data(), "SNOD", 4) != 0) return fail(error_payload::InvalidSymbolTableNodeSignature{});
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 1) return fail(error_payload::UnsupportedSymbolTableNodeVersion{version});
  HK_CHECK(c.skip(1));
  HK_TRY(const std::uint16_t count, c.read_u16_le());
  SymbolTableNode node;
  for (std::uint16_t i = 0; i < count; ++i) {
    HK_TRY(auto e, SymbolTableEntry::parse(c, O));
    node.entries.push_back(std::move(e));
  }
  return node;
}

}  // namespace hierkit
