/*
 * Decodes three heap formats of an HDF5 file from a Storage: local heaps of NUL-terminated names,
 * global heap collections of numbered objects, and fractal heaps whose objects are named by
 * encoded IDs. For each, a parse step checks the signature and version and fills a struct, and
 * lookups then work from that struct. Local and fractal lookups read the Storage again, so they
 * need the one the struct was parsed from, while a collection holds copies of its objects. Offsets
 * and sizes come from the file, and a failed read or check returns an error to the caller at once.
 */
#include "hierkit/heaps.hpp"

#include <fmt/format.h>

#include <cstring>

#include "hierkit/btree.hpp"
#include "hierkit/checksum.hpp"
#include "hierkit/cursor.hpp"

namespace hierkit {

// ---- local heap ----

Result<LocalHeap> LocalHeap::parse_at_storage(const Storage& storage, std::uint64_t address, std::uint8_t O,
                                              std::uint8_t L) {
  // Both widths are checked before they size the read: 4 signature bytes, 1 version byte, 3
  // skipped bytes, two lengths and one offset. With O = 8 and L = 8 that is 8 + 16 + 8 = 32 bytes.
  if (O != 2 && O != 4 && O != 8) return fail(error_payload::UnsupportedOffsetSize{O});
  if (L != 2 && L != 4 && L != 8) return fail(error_payload::UnsupportedLengthSize{L});
  HK_TRY(const auto buf, storage.read_range(address, 8ull + 2ull * L + O));
  Cursor c(buf.bytes());
  HK_TRY(const auto sig, c.read_bytes(4));
  if (std::memcmp(sig.data(), "HEAP", 4) != 0) return fail(error_payload::InvalidLocalHeapSignature{});
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 0) return fail(error_payload::UnsupportedLocalHeapVersion{version});
  HK_CHECK(c.skip(3));
  LocalHeap h;
  HK_SET(h.data_segment_size, c.read_length(L));
  HK_SET(h.free_list_offset, c.read_length(L));
  HK_SET(h.data_segment_address, c.read_offset(O));
  return h;
}

// Rejecting an offset equal to the segment size leaves at least one byte to search. The search for
// the terminator stops at the end of the segment, so an unterminated name is an error and not a
// read past the buffer.
Result<std::string> LocalHeap::string_at(std::span<const std::uint8_t> segment, std::uint64_t offset) {
  if (offset >= segment.size()) return fail(error_payload::OffsetOutOfBounds{offset});
  const auto rest = segment.subspan(static_cast<std::size_t>(offset));
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
  if (nul == nullptr) return invalid_data("local heap string missing null terminator");
  auto text = decode_utf8(rest.first(static_cast<std::size_t>(nul - rest.data())));
  if (!text) {
    // Swaps the decoder's own prefix for one that names the heap. This relies on decode_utf8
    // failing with InvalidData whose text starts with exactly that prefix: another payload type
    // would make std::get throw, and a shorter text would make substr throw.
    const auto& inner = std::get<error_payload::InvalidData>(text.error().value()).text;
    return invalid_data(fmt::format("invalid UTF-8 in local heap string: {}",
                                    inner.substr(std::string("invalid UTF-8 string: ").size())));
  }
  return text;
}

Result<std::string> LocalHeap::get_string_storage(std::uint64_t offset, const Storage& storage) const {
  if (offset >= data_segment_size) return fail(error_payload::OffsetOutOfBounds{offset});
  // The sum below must not wrap around to a low address that would read unrelated bytes.
  if (data_segment_address > UINT64_MAX - offset) return fail(error_payload::OffsetOutOfBounds{offset});
  // The name's length is unknown, so everything from the name to the end of the segment is read:
  // offset 16 in an 88-byte segment reads 72 bytes. The buffer then starts at the name, hence
  // offset 0 in the next call.
  HK_TRY(const auto buf, storage.read_range(data_segment_address + offset, data_segment_size - offset));
  return string_at(buf.bytes(), 0);
}

// The segment size is a number from the file, so it is compared with the limit before the read.
// The result suits repeated string_at calls, which take offsets from the start of the segment.
Result<StorageBuffer> LocalHeap::data_segment(const Storage& storage, const Limits& limits) const {
  if (data_segment_size > limits.max_metadata_block) {
    return invalid_data(fmt::format("local heap of {} bytes exceeds the limit of {} bytes", data_segment_size,
                                    limits.max_metadata_block));
  }
  return storage.read_range(data_segment_address, data_segment_size);
}

// ---- global heap ----

Result<GlobalHeapCollection> GlobalHeapCollection::parse_at_storage(const Storage& storage,
                                                                    std::uint64_t address, std::uint8_t L,
                                                                    const Limits& limits) {
  if (L != 2 && L != 4 && L != 8) return fail(error_payload::UnsupportedLengthSize{L});
  const std::uint64_t total = storage.len();
  const std::uint64_t head_len = 8ull + L;
  // Near the end of the storage the read shrinks to the bytes that are left, so the signature can
  // still be examined when the rest of the header is cut off. With L = 8 the header takes 16
  // bytes; 10 bytes before the end, only 10 are requested.
  HK_TRY(const auto head,
         storage.read_range(address, address < total ? std::min(head_len, total - address) : head_len));
  Cursor h(head.bytes());
  HK_TRY(const auto sig, h.read_bytes(4));
  if (std::memcmp(sig.data(), "GCOL", 4) != 0) return fail(error_payload::InvalidGlobalHeapSignature{});
  HK_TRY(const std::uint8_t version, h.read_u8());
  if (version != 1) return fail(error_payload::UnsupportedGlobalHeapVersion{version});
  HK_CHECK(h.skip(3));
  HK_TRY(const std::uint64_t size, h.read_length(L));
  if (size > limits.max_metadata_block) {
    return invalid_data(fmt::format("global heap collection of {} bytes exceeds the limit of {} bytes", size,
                                    limits.max_metadata_block));
  }
  // The stored size counts the header too, so a smaller value contradicts itself, and the skip
  // over the header below would leave the buffer.
  if (size < head_len) return fail(error_payload::UnexpectedEof{0, head_len, size});
  HK_TRY(const auto buf, storage.read_range(address, size));
  Cursor c(buf.bytes());
  HK_CHECK(c.skip(head_len));
  GlobalHeapCollection out;
  const std::uint64_t end = size;
  // An object header takes 2 + 2 + 4 + L bytes. A tail too short for another one ends the walk
  // without an error, as does index 0, which marks the end of the objects in use.
  while (c.position() + 8 + L <= end) {
    HK_TRY(const std::uint16_t index, c.read_u16_le());
    if (index == 0) break;
    GlobalHeapObject obj;
    obj.index = index;
    HK_SET(obj.reference_count, c.read_u16_le());
    HK_CHECK(c.skip(4));
    HK_TRY(const std::uint64_t osize, c.read_length(L));
    if (osize > end - c.position()) {
      return fail(error_payload::UnexpectedEof{c.position(), osize, end - c.position()});
    }
    HK_TRY(const auto data, c.read_bytes(osize));
    obj.data.assign(data.begin(), data.end());
    // Object data is padded to a multiple of 8: 13 bytes occupy 16, so 3 are skipped. Padding that
    // would cross the end is not skipped; fewer than 8 bytes then remain, which also ends the
    // loop.
    const std::uint64_t padded = (osize + 7) / 8 * 8;
    if (c.position() + (padded - osize) <= end) HK_CHECK(c.skip(padded - osize));
    out.objects.push_back(std::move(obj));
  }
  return out;
}

// Returns the first object with this index, or null when there is none. The pointer refers into
// `objects`, so it is valid only while the collection lives and that vector is unchanged.
const GlobalHeapObject* GlobalHeapCollection::find(std::uint16_t index) const {
  for (const auto& o : objects) {
    if (o.index == index) return &o;
  }
  return nullptr;
}

// ---- fractal heap ----

Result<FractalHeap> FractalHeap::parse_at_storage(const Storage& storage, std::uint64_t address,
                                                  std::uint8_t O, std::uint8_t L) {
  // The header's length depends on O, L and the filter fields, so a window of up to 256 bytes is
  // read and the cursor finds the real end. An address past the end becomes an empty read, which
  // then fails at the signature.
  const std::uint64_t total = storage.len();
  const std::uint64_t len = address < total ? std::min<std::uint64_t>(256, total - address) : 0;
  HK_TRY(const auto buf, storage.read_range(address < total ? address : total, len));
  Cursor c(buf.bytes());
  HK_TRY(const auto sig, c.read_bytes(4));
  if (std::memcmp(sig.data(), "FRHP", 4) != 0) return fail(error_payload::InvalidFractalHeapSignature{});
  HK_TRY(const std::uint8_t version, c.read_u8());
  if (version != 0) return fail(error_payload::UnsupportedFractalHeapVersion{version});
  FractalHeap h;
  h.O = O;
  h.L = L;
  HK_SET(h.heap_id_length, c.read_u16_le());
  HK_SET(h.io_filters_encoded_length, c.read_u16_le());
  HK_CHECK(c.read_u8());
  HK_SET(h.max_managed_object_size, c.read_u32_le());
  HK_CHECK(c.read_length(L));  // next huge object id
  HK_SET(h.huge_object_btree_address, c.read_offset(O));
  HK_CHECK(c.read_length(L));                              // free space
  HK_CHECK(c.read_offset(O));                              // free-space manager
  for (int i = 0; i < 8; ++i) HK_CHECK(c.read_length(L));  // managed/huge/tiny statistics
  HK_SET(h.table_width, c.read_u16_le());
  HK_SET(h.starting_block_size, c.read_length(L));
  HK_SET(h.max_direct_block_size, c.read_length(L));
  HK_SET(h.max_heap_size, c.read_u16_le());
  HK_CHECK(c.read_u16_le());  // starting root rows
  HK_SET(h.root_block_address, c.read_offset(O));
  HK_SET(h.current_root_rows, c.read_u16_le());
  // These fields are present only for filtered heaps. They must be consumed even though they are
  // not kept, because the checksum follows them and covers them.
  if (h.io_filters_encoded_length != 0) {
    HK_CHECK(c.read_length(L));
    HK_CHECK(c.read_u32_le());
    HK_CHECK(c.skip(h.io_filters_encoded_length));
  }
  // The checksum covers the bytes before it, so the cursor position is the length to hash. With O
  // = 8, L = 8 and no filters that is 142 bytes, and the stored value fills the next 4.
  const std::size_t covered = c.position();
  HK_TRY(const std::uint32_t stored, c.read_u32_le());
  const std::uint32_t actual = jenkins_lookup3(buf.bytes().first(covered));
  if (stored != actual) return fail(error_payload::ChecksumMismatch{stored, actual});
  // Heap offsets are held in 64 bits. This bound also keeps the offset field of a managed ID at 8
  // bytes or fewer.
  if (h.max_heap_size > 64)
    return invalid_data(fmt::format("fractal heap address space of {} bits", h.max_heap_size));
  return h;
}

// Walks the doubling table of one indirect block, summing block sizes until one spans `offset`,
// and recurses when that block is itself indirect. With starting size 512 and width 4, rows 0 and
// 1 cover 0 to 4095 and row 2 has 1024-byte blocks, so offset 5000 falls in row 2, column 0, which
// starts at 4096. The depth limit ends the recursion if indirect blocks point back at each other.
Result<FractalHeap::DirectBlock> FractalHeap::find_direct_block(std::uint64_t block_address,
                                                                std::uint64_t offset, std::uint32_t rows,
                                                                const Storage& storage, std::uint32_t depth,
                                                                const Limits& limits) const {
  if (depth > limits.max_tree_depth) return invalid_data("fractal heap indirect blocks nest too deep");
  HK_TRY(const auto sig, storage.read_range(block_address, 4));
  if (std::memcmp(sig.data(), "FHIB", 4) != 0) {
    const auto b = sig.bytes();
    return invalid_data(fmt::format("expected FHIB signature at offset 0x{:x}, got [{}, {}, {}, {}]",
                                    block_address, b[0], b[1], b[2], b[3]));
  }
  const std::uint64_t K = (max_heap_size + 7u) / 8u;
  std::uint64_t start = 0;
  for (std::uint32_t row = 0; row < rows; ++row) {
    // Rows 0 and 1 hold blocks of the starting size; each further row doubles it. Sizes beyond the
    // heap's address space cannot hold the offset, so the walk stops there instead of overflowing.
    const std::uint32_t shift = row == 0 ? 0 : row - 1;
    if (shift >= 63 || starting_block_size > (UINT64_MAX >> shift)) break;
    const std::uint64_t size = starting_block_size << shift;
    for (std::uint32_t col = 0; col < table_width; ++col) {
      if (size == 0) break;
      if (offset >= start && offset - start < size) {
        // Entries are stored row by row after the signature and version (5 bytes), one address of
        // O bytes and a block offset of K bytes. Row 2, column 1 at width 4 is entry 9; with O = 8
        // and K = 4 its address lies 5 + 8 + 4 + 72 = 89 bytes into the block.
        const std::uint64_t entry = std::uint64_t{row} * table_width + col;
        HK_TRY(const auto eb, storage.read_range(block_address + 5 + O + K + entry * O, O));
        Cursor ec(eb.bytes());
        HK_TRY(const auto child, ec.read_offset(O));
        if (is_undefined_address(child, O)) return fail(error_payload::UndefinedAddress{});
        // The size alone tells the kind of child: up to the direct maximum it holds objects, above
        // that it is another indirect block.
        if (size <= max_direct_block_size) return DirectBlock{child, start, size};
        // The child's row count is not read but derived from the span it must cover. With starting
        // size 512 and width 4, a 4096-byte child gets 2 rows, as 2048 and 4096 fit and 8192 does
        // not.
        std::uint32_t child_rows = 0;
        while (child_rows < 64 && (starting_block_size * table_width) << child_rows <= size) ++child_rows;
        // The child counts offsets from its own beginning, so `start` is subtracted on the way
        // down and added back to the result, which keeps DirectBlock::start relative to the
        // caller's block.
        HK_TRY(auto inner, find_direct_block(child, offset - start, child_rows, storage, depth + 1, limits));
        inner.start += start;
        return inner;
      }
      if (start > UINT64_MAX - size) break;
      start += size;
    }
  }
  return invalid_data(fmt::format("fractal heap offset {} not found in doubling table", offset));
}

Result<std::vector<std::uint8_t>> FractalHeap::get_object(std::span<const std::uint8_t> id,
                                                          const Storage& storage,
                                                          const Limits& limits) const {
  if (id.empty()) return invalid_data("empty fractal heap ID");
  // As the HDF5 library writes heap IDs: bits 4-5 of the first byte are 0 managed, 1 huge, 2 tiny.
  const std::uint8_t type = (id[0] >> 4) & 3;
  auto read_object = [&](std::uint64_t address, std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
    if (length > limits.max_metadata_block) {
      return invalid_data(fmt::format("fractal heap object of {} bytes exceeds the limit of {} bytes", length,
                                      limits.max_metadata_block));
    }
    HK_TRY(const auto buf, storage.read_range(address, length));
    return std::vector<std::uint8_t>(buf.bytes().begin(), buf.bytes().end());
  };
  if (type == 2) {
    // Tiny: the object is the rest of the ID; its length sits in the low nibble (and the next byte
    // when the IDs are long enough to need it).
    const bool extended = heap_id_length > 18;
    // The stored length is one less than the real one. A first byte of 0x23 means tiny with 4 data
    // bytes; in the extended form 0x21 0x05 means 0x105 + 1 = 262 bytes.
    std::uint64_t length = (id[0] & 0x0F) + 1u;
    std::size_t at = 1;
    if (extended) {
      if (id.size() < 2) return invalid_data("fractal heap tiny object ID too short");
      length = ((std::uint64_t{id[0]} & 0x0F) << 8 | id[1]) + 1;
      at = 2;
    }
    if (at + length > id.size()) return invalid_data("fractal heap tiny object runs past its ID");
    return std::vector<std::uint8_t>(id.begin() + at, id.begin() + at + length);
  }
  if (type == 1) {
    if (io_filters_encoded_length != 0)
      return fail(Error::other("fractal heap filtered huge objects not supported"));
    Cursor c(id.subspan(1));
    // An ID with room for an address and a length holds them directly, which takes 17 bytes when O
    // and L are 8. A shorter one holds a key of up to 8 bytes to look up in the B-tree.
    if (id.size() - 1 >= std::size_t{O} + L) {
      HK_TRY(const auto address, c.read_offset(O));
      HK_TRY(const auto length, c.read_length(L));
      return read_object(address, length);
    }
    HK_TRY(const auto object_id, c.read_uvar(std::min<std::size_t>(id.size() - 1, 8)));
    if (is_undefined_address(huge_object_btree_address, O)) return fail(error_payload::UndefinedAddress{});
    HK_TRY(const auto header, btree_v2::Header::parse_at_storage(storage, huge_object_btree_address, O, L));
    if (header.record_type != 1) {
      return invalid_data(fmt::format("huge object B-tree has record type {}", header.record_type));
    }
    // Without search bounds the whole tree is collected and scanned for the key, so the cost of
    // one lookup grows with the number of huge objects.
    HK_TRY(const auto records,
           btree_v2::collect_records(storage, header, O, L, std::nullopt, std::nullopt, limits));
    for (const auto& r : records) {
      const auto* h = std::get_if<btree_v2::HugeObject>(&r);
      if (h != nullptr && h->id == object_id) return read_object(h->address, h->length);
    }
    return invalid_data(fmt::format("fractal heap huge object {} not found", object_id));
  }
  if (type == 3) return invalid_data("unknown fractal heap ID type 3");
  // A managed ID is a type byte, K offset bytes and a length in whatever remains, both
  // little-endian. For a 32-bit heap and an 8-byte ID, bytes 1 to 4 are the offset and bytes 5 to
  // 7 the length. The check keeps the subspan below inside the ID.
  const std::size_t K = (max_heap_size + 7u) / 8u;
  if (K >= id.size()) {
    return invalid_data(fmt::format(
        "fractal heap ID too short: need {} offset bytes after type byte, have {}", K, id.size() - 1));
  }
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < K && i < 8; ++i) offset |= std::uint64_t{id[1 + i]} << (8 * i);
  std::uint64_t length = 0;
  const auto rest = id.subspan(1 + K);
  for (std::size_t i = 0; i < rest.size() && i < 8; ++i) length |= std::uint64_t{rest[i]} << (8 * i);
  // An empty object needs no block, so it succeeds even when the heap has no root block.
  if (length == 0) return std::vector<std::uint8_t>{};
  if (is_undefined_address(root_block_address, O)) return fail(error_payload::UndefinedAddress{});
  std::uint64_t position;
  // Zero rows means the root is itself a direct block that starts at heap offset 0. Offsets count
  // from a block's first byte, so no header size is added here or in the other branch.
  if (current_root_rows == 0) {
    if (root_block_address > UINT64_MAX - offset)
      return fail(error_payload::OffsetOutOfBounds{root_block_address});
    position = root_block_address + offset;
  } else {
    HK_TRY(const auto block,
           find_direct_block(root_block_address, offset, current_root_rows, storage, 0, limits));
    if (block.address > UINT64_MAX - (offset - block.start))
      return fail(error_payload::OffsetOutOfBounds{block.address});
    position = block.address + (offset - block.start);
  }
  return read_object(position, length);
}

}  // namespace hierkit
