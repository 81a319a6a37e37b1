/*
 * Finds the 8-byte signature in a storage and decodes the superblock that starts there. Offset 0
 * is probed first, then doubling offsets from 512, and the first match fixes where the header is
 * read. The version byte then picks the layout: versions 0 and 1 end in a root symbol table entry,
 * 2 and 3 in a root object header address followed by a checksum.
 */
#include "hierkit/superblock.hpp"

#include <cstring>

#include "hierkit/checksum.hpp"
#include "hierkit/cursor.hpp"

namespace hierkit {

namespace {
constexpr std::uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1A, '\n'};

Result<bool> signature_at(const Storage& storage, std::uint64_t offset) {
  HK_TRY(const auto buf, storage.read_range(offset, 8));
  return std::memcmp(buf.data(), kSignature, 8) == 0;
}
}  // namespace

Result<Superblock> Superblock::parse_from_storage(const Storage& storage) {
  const std::uint64_t total = storage.len();
  std::optional<std::uint64_t> start;
  if (total >= 8) {
    HK_TRY(const bool found, signature_at(storage, 0));
    if (found) start = 0;
  }
  // 520 is 512 plus the signature's 8 bytes, so total - 8 cannot wrap and each probe fits. With
  // 2000 bytes, 512 and 1024 are probed; 2048 exceeds 1992 and ends the search.
  if (!start && total >= 520) {
    for (std::uint64_t offset = 512; offset <= total - 8; offset *= 2) {
      HK_TRY(const bool found, signature_at(storage, offset));
      if (found) {
        start = offset;
        break;
      }
      // Doubling 2^63 would wrap to 0 and the loop would never end.
      if (offset > UINT64_MAX / 2) break;
    }
  }
  if (!start) return fail(error_payload::InvalidMagic{});
  HK_TRY(const auto buf, storage.read_range(*start, std::min<std::uint64_t>(total - *start, 256)));
  Cursor c(buf.bytes());
  HK_CHECK(c.skip(8));
  Superblock sb;
  sb.signature_offset = *start;
  HK_SET(sb.version, c.read_u8());
  if (sb.version <= 1) {
    for (int i = 0; i < 4; ++i) HK_CHECK(c.read_u8());  // free-space, root entry, reserved, shared header
    HK_SET(sb.size_of_offsets, c.read_u8());
    HK_SET(sb.size_of_lengths, c.read_u8());
    HK_CHECK(c.read_u8());
    HK_SET(sb.group_leaf_node_k, c.read_u16_le());
    HK_SET(sb.group_internal_node_k, c.read_u16_le());
    HK_SET(sb.file_consistency_flags, c.read_u32_le());
    if (sb.version == 1) {
      HK_SET(sb.indexed_storage_internal_node_k, c.read_u16_le());
      HK_CHECK(c.read_u16_le());
    }
    const std::uint8_t O = sb.size_of_offsets;
    HK_SET(sb.base_address, c.read_offset(O));
    HK_SET(sb.free_space_address, c.read_offset(O));
    HK_SET(sb.end_of_file_address, c.read_offset(O));
    HK_SET(sb.driver_info_address, c.read_offset(O));
    HK_SET(sb.root_symbol_table_entry, SymbolTableEntry::parse(c, O));
  } else if (sb.version <= 3) {
    HK_SET(sb.size_of_offsets, c.read_u8());
    HK_SET(sb.size_of_lengths, c.read_u8());
    HK_SET(sb.file_consistency_flags, c.read_u8());
    const std::uint8_t O = sb.size_of_offsets;
    HK_SET(sb.base_address, c.read_offset(O));
    HK_TRY(const auto extension, c.read_offset(O));
    HK_SET(sb.end_of_file_address, c.read_offset(O));
    HK_SET(sb.root_object_header_address, c.read_offset(O));
    // Taken before the stored checksum is read, so the hash spans the signature through the root
    // address: 12 + 4 * 8 = 44 bytes with 8-byte offsets.
    const std::size_t covered = c.position();
    HK_TRY(const std::uint32_t stored, c.read_u32_le());
    const std::uint32_t actual = jenkins_lookup3(buf.bytes().first(covered));
    if (stored != actual) return fail(error_payload::ChecksumMismatch{stored, actual});
    // An undefined address leaves the optional empty, so callers need not test for the marker.
    if (!is_undefined_address(extension, O)) sb.superblock_extension_address = extension;
    sb.free_space_address = UINT64_MAX;
    sb.driver_info_address = UINT64_MAX;
  } else {
    return fail(error_payload::UnsupportedSuperblockVersion{sb.version});
  }
  return sb;
}

}  // namespace hierkit
