/*
 * Reads an object header of version 1 or 2 from storage into a flat list of messages, following
 * continuation chunks, and replaces references to shared messages by the messages they point to.
 * `parse_at_storage` probes the first bytes to tell the versions apart, reads the first chunk,
 * then works through a stack of pending chunks that the message readers fill as they meet
 * continuation messages. Version 2 chunks must pass a checksum before their messages are parsed.
 * Parsing leaves shared references and attributes' committed datatypes unresolved; resolution is a
 * separate later step that parses the headers they point to.
 */
#include "hierkit/object_header.hpp"

#include <fmt/format.h>

#include <cstring>
#include <unordered_set>

#include "hierkit/checksum.hpp"
#include "hierkit/cursor.hpp"

namespace hierkit {

namespace {

// Appends one message whose header has been read; `body` is exactly the message body.
Result<void> dispatch(std::uint16_t type, std::uint8_t flags, std::span<const std::uint8_t> body,
                      std::uint8_t O, std::uint8_t L, std::vector<HdfMessage>& messages,
                      std::vector<PendingChunk>& pending) {
  Cursor c(body);
  // Tested before the shared flag, so a nil message is never read as a reference whatever its
  // flags say. Its body is ignored.
  if (type == 0) {
    messages.emplace_back(msg::Nil{});
  } else if (flags & 0x02) {
    // Flag bit 1 means the body is a reference. The original `type` is stored beside it because
    // resolution searches the target header by type.
    HK_TRY(auto ref, messages::parse_shared(c, O, body.size()));
    messages.emplace_back(msg::Shared{type, ref});
  } else if (type == 16) {
    // Only queued here, not read: this function has no storage, and `parse_at_storage` must first
    // check the address and length against its limits.
    HK_TRY(const auto address, c.read_offset(O));
    HK_TRY(const auto length, c.read_length(L));
    pending.push_back({address, length});
    messages.emplace_back(msg::ContinuationMarker{});
  } else {
    HK_TRY(auto m, messages::parse_message(type, c, O, L));
    messages.push_back(std::move(m));
  }
  return {};
}

// `stored_bytes` must hold at least four bytes, since they are indexed without a check; both
// callers pass exactly the last four of a chunk. The value is little-endian: 78 56 34 12 gives
// 0x12345678. The top byte is widened before the shift so that it can't reach the sign bit of an
// `int`.
Result<void> check_checksum(std::span<const std::uint8_t> covered,
                            std::span<const std::uint8_t> stored_bytes) {
  const std::uint32_t stored = static_cast<std::uint32_t>(stored_bytes[0]) | (stored_bytes[1] << 8) |
                               (stored_bytes[2] << 16) | (static_cast<std::uint32_t>(stored_bytes[3]) << 24);
  const std::uint32_t actual = jenkins_lookup3(covered);
  if (stored != actual) return fail(error_payload::ChecksumMismatch{stored, actual});
  return {};
}

Result<StorageBuffer> read_block(const Storage& storage, std::uint64_t address, std::uint64_t length,
                                 const Limits& limits) {
  // Checked before the read, so a corrupt length can't cause a huge allocation.
  if (length > limits.max_metadata_block) {
    return invalid_data(fmt::format("object header chunk of {} bytes exceeds the limit of {} bytes", length,
                                    limits.max_metadata_block));
  }
  return storage.read_range(address, length);
}

}  // namespace

// Walks messages that each have an 8-byte header: type (2), size (2), flags (1) and 3 skipped
// bytes. In a 40-byte chunk, a message of size 16 takes 24 bytes and one of size 8 takes the other
// 16. Fewer than 8 bytes left at the end are ignored. After an error, messages already appended
// stay in `messages`.
Result<void> ObjectHeader::read_v1_messages_from_slice(std::span<const std::uint8_t> chunk, std::uint8_t O,
                                                       std::uint8_t L, std::vector<HdfMessage>& messages,
                                                       std::vector<PendingChunk>& pending) {
  Cursor c(chunk);
  while (c.remaining() >= 8) {
    HK_TRY(const std::uint16_t type, c.read_u16_le());
    HK_TRY(const std::uint16_t size, c.read_u16_le());
    HK_TRY(const std::uint8_t flags, c.read_u8());
    HK_CHECK(c.skip(3));
    if (size > c.remaining()) {
      return invalid_data(fmt::format("v1 message data ({} bytes) extends past header chunk end", size));
    }
    HK_TRY(const auto body, c.read_bytes(size));
    HK_CHECK(dispatch(type, flags, body, O, L, messages, pending));
  }
  return {};
}

// `chunk` must hold messages only, with signature, prefix and checksum already cut off.
// `creation_order` comes from the header's first chunk and applies to its continuation chunks too,
// as they have no flags of their own; a wrong value would misplace each message by two bytes.
Result<void> ObjectHeader::read_v2_messages_from_slice(std::span<const std::uint8_t> chunk, std::uint8_t O,
                                                       std::uint8_t L, bool creation_order,
                                                       std::vector<HdfMessage>& messages,
                                                       std::vector<PendingChunk>& pending) {
  Cursor c(chunk);
  const std::size_t header = creation_order ? 6 : 4;
  // A tail too short for another message header is a gap, which the format allows, and not an
  // error.
  while (c.remaining() >= header) {
    HK_TRY(const std::uint8_t type, c.read_u8());
    HK_TRY(const std::uint16_t size, c.read_u16_le());
    HK_TRY(const std::uint8_t flags, c.read_u8());
    if (creation_order) HK_CHECK(c.skip(2));
    // Type 0 with size 0 is either an empty nil message or the start of zero padding. If the rest
    // is all zero, reading stops and nothing is appended; otherwise one nil is recorded and
    // parsing goes on right after this header. Without this, 40 bytes of padding would yield ten
    // nil messages with 4-byte headers.
    if (type == 0 && size == 0) {
      const auto rest = chunk.subspan(c.position());
      bool all_zero = true;
      for (auto b : rest) all_zero = all_zero && b == 0;
      if (all_zero) break;
      messages.emplace_back(msg::Nil{});
      continue;
    }
    if (type == 0) {
      HK_CHECK(c.skip(size));
      messages.emplace_back(msg::Nil{});
      continue;
    }
    if (size > c.remaining()) {
      return invalid_data(fmt::format("v2 message data ({} bytes) extends past chunk end", size));
    }
    HK_TRY(const auto body, c.read_bytes(size));
    HK_CHECK(dispatch(type, flags, body, O, L, messages, pending));
  }
  return {};
}

// Doesn't check `length` against the limits itself; `parse_at_storage` does so before calling.
Result<void> ObjectHeader::read_v2_continuation_chunk_storage(const Storage& storage, std::uint64_t address,
                                                              std::uint64_t length, std::uint8_t O,
                                                              std::uint8_t L, bool creation_order,
                                                              std::vector<HdfMessage>& messages,
                                                              std::vector<PendingChunk>& pending) {
  HK_TRY(const auto buf, storage.read_range(address, length));
  const auto bytes = buf.bytes();
  // The size test also protects the subtractions below, which would wrap around for fewer than 8
  // bytes.
  if (bytes.size() < 8 || std::memcmp(bytes.data(), "OCHK", 4) != 0) {
    return fail(error_payload::InvalidObjectHeaderSignature{});
  }
  // The checksum covers the signature too, but not itself. For a 20-byte chunk, bytes 0-15 are
  // summed, 16-19 hold the stored value, and the 12 bytes from 4 to 15 are messages.
  HK_CHECK(check_checksum(bytes.first(bytes.size() - 4), bytes.last(4)));
  return read_v2_messages_from_slice(bytes.subspan(4, bytes.size() - 8), O, L, creation_order, messages,
                                     pending);
}

Result<ObjectHeader> ObjectHeader::parse_at_storage(const Storage& storage, std::uint64_t address,
                                                    std::uint8_t O, std::uint8_t L, const Limits& limits) {
  // A header may lie within 64 bytes of the end of the file: probe only what is there.
  const std::uint64_t total = storage.len();
  // The comparison keeps `total - address` from wrapping when the address lies past the end; the
  // full 64 bytes are then requested. With 40 bytes left in the file, 40 are probed.
  const std::uint64_t probe_len = address < total ? std::min<std::uint64_t>(64, total - address) : 64;
  HK_TRY(const auto probe, storage.read_range(address, probe_len));
  ObjectHeader header;
  std::vector<PendingChunk> pending;
  bool creation_order = false;
  // Version 1 headers have no signature and start directly with their version byte, so whatever
  // lacks "OHDR" is tried as version 1 and refused if that byte isn't 1.
  if (probe.size() >= 4 && std::memcmp(probe.data(), "OHDR", 4) == 0) {
    Cursor c(probe.bytes());
    HK_CHECK(c.skip(4));
    HK_TRY(const std::uint8_t version, c.read_u8());
    if (version != 2) return fail(error_payload::UnsupportedObjectHeaderVersion{version});
    HK_TRY(const std::uint8_t flags, c.read_u8());
    creation_order = (flags & 0x04) != 0;
    // Flag bit 5 adds four 4-byte times. Only the second, the modification time, is kept, but the
    // others must be skipped to reach the chunk size.
    if (flags & 0x20) {
      HK_CHECK(c.skip(4));
      HK_SET(header.modification_time, c.read_u32_le());
      HK_CHECK(c.skip(8));
    }
    if (flags & 0x10) HK_CHECK(c.skip(4));
    // The low two flag bits give the width of the size field: 0, 1, 2 or 3 means 1, 2, 4 or 8
    // bytes. Even with all optional fields the prefix ends at byte 34, well inside a full probe.
    HK_TRY(const std::uint64_t chunk0, c.read_uvar(std::size_t{1} << (flags & 3)));
    const std::uint64_t prefix = c.position();
    if (chunk0 > limits.max_metadata_block) {
      return invalid_data(fmt::format("object header chunk of {} bytes exceeds the limit of {} bytes", chunk0,
                                      limits.max_metadata_block));
    }
    // Read again from the signature because the checksum covers the prefix as well as the
    // messages; the last 4 bytes are the checksum itself.
    HK_TRY(const auto whole, storage.read_range(address, prefix + chunk0 + 4));
    const auto bytes = whole.bytes();
    HK_CHECK(check_checksum(bytes.first(prefix + chunk0), bytes.last(4)));
    HK_CHECK(read_v2_messages_from_slice(bytes.subspan(prefix, chunk0), O, L, creation_order, header.messages,
                                         pending));
    header.version = 2;
  } else {
    Cursor c(probe.bytes());
    HK_TRY(const std::uint8_t version, c.read_u8());
    if (version != 1) return fail(error_payload::UnsupportedObjectHeaderVersion{version});
    HK_CHECK(c.skip(1));
    // The message count is read past and not used: the loop ends when the chunk's bytes run out.
    HK_CHECK(c.read_u16_le());
    HK_SET(header.reference_count, c.read_u32_le());
    HK_TRY(const std::uint32_t size, c.read_u32_le());
    HK_CHECK(c.skip(4));
    // `size` excludes the 16-byte prefix, which counts towards the limit here. Widening first
    // matters: 0xFFFFFFF8 + 16 in 32 bits would wrap to 8 and pass the limit.
    HK_TRY(const auto whole, read_block(storage, address, std::uint64_t{size} + 16, limits));
    HK_CHECK(read_v1_messages_from_slice(whole.bytes().subspan(16), O, L, header.messages, pending));
    header.version = 1;
  }
  // Continuation chunks: most recent first. A chain leading back to a chunk already read is refused.
  std::unordered_set<std::uint64_t> seen{address};
  std::uint32_t chunks = 0;
  while (!pending.empty()) {
    // Taking from the back makes this depth-first. If the first chunk queues A and then B, B is
    // read first, then the chunks B queued, and A last; messages end up in the list in that order.
    const PendingChunk next = pending.back();
    pending.pop_back();
    if (!seen.insert(next.address).second) {
      return invalid_data(fmt::format("object header continuation chunk at {} is read twice", next.address));
    }
    // Counts continuation chunks only, not the first one. With a limit of 2, the third is refused
    // before it is read.
    if (++chunks > limits.max_header_chunks) {
      return invalid_data(
          fmt::format("object header has more than {} continuation chunks", limits.max_header_chunks));
    }
    if (next.length > limits.max_metadata_block) {
      return invalid_data(fmt::format("object header chunk of {} bytes exceeds the limit of {} bytes",
                                      next.length, limits.max_metadata_block));
    }
    if (header.version == 1) {
      HK_TRY(const auto buf, storage.read_range(next.address, next.length));
      HK_CHECK(read_v1_messages_from_slice(buf.bytes(), O, L, header.messages, pending));
    } else {
      HK_CHECK(read_v2_continuation_chunk_storage(storage, next.address, next.length, O, L, creation_order,
                                                  header.messages, pending));
    }
    if (header.messages.size() > limits.max_header_messages) {
      return invalid_data(fmt::format("object header has more than {} messages", limits.max_header_messages));
    }
  }
  return header;
}

// Gives an attribute its committed datatype and trims its data to fit. Does nothing if no address
// is pending, so calling it twice is harmless. The attribute is changed only after all checks have
// passed, so a failure leaves it as it was.
Result<void> resolve_attribute_datatype(AttributeMessage& attribute, const Storage& storage, std::uint8_t O,
                                        std::uint8_t L, const Limits& limits) {
  if (!attribute.shared_datatype_address) return {};
  const std::uint64_t address = *attribute.shared_datatype_address;
  HK_TRY(const auto committed, ObjectHeader::parse_at_storage(storage, address, O, L, limits));
  const auto* datatype = committed.find<Datatype>();
  if (datatype == nullptr) {
    return invalid_data(fmt::format("attribute '{}' refers to object header {} which holds no datatype",
                                    attribute.name, address));
  }
  const auto element = dtype_element_size(*datatype);
  const auto count = attribute.dataspace.element_count();
  // Dividing avoids overflow in the product below: for 8-byte elements, a count of 2^61 is above
  // UINT64_MAX / 8 and is refused. The zero test guards the division. A size or count that can't
  // be determined ends in the same error.
  if (!element || !count || (*element != 0 && *count > UINT64_MAX / *element)) {
    return invalid_data("attribute data size exceeds platform usize capacity");
  }
  const std::uint64_t need = *count * *element;
  if (need > attribute.data.size()) {
    return fail(error_payload::UnexpectedEof{0, need, attribute.data.size()});
  }
  // Until now `data` ran to the end of the message and may include trailing bytes. Three 8-byte
  // elements need 24, so 32 bytes are cut to 24; too few bytes were refused above.
  attribute.data.resize(static_cast<std::size_t>(need));
  attribute.datatype = *datatype;
  attribute.shared_datatype_address.reset();
  return {};
}

// Builds a new list in the same order, with each reference replaced by the message found. Elements
// are moved out as it goes and `messages` is assigned only at the end, so after an error the
// caller's list may hold moved-from elements and must not be used.
Result<void> ObjectHeader::resolve_shared_messages_storage(std::vector<HdfMessage>& messages,
                                                           const Storage& storage, std::uint8_t O,
                                                           std::uint8_t L, const Limits& limits) {
  std::vector<HdfMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    if (auto* attribute = std::get_if<AttributeMessage>(&m)) {
      HK_CHECK(resolve_attribute_datatype(*attribute, storage, O, L, limits));
      out.push_back(std::move(m));
      continue;
    }
    const auto* shared = std::get_if<msg::Shared>(&m);
    if (shared == nullptr) {
      out.push_back(std::move(m));
      continue;
    }
    const auto* at = std::get_if<shared::Address>(&shared->reference);
    if (at == nullptr) {
      return fail(Error::other(
          "SOHM table lookup not yet supported \xE2\x80\x94 file uses shared object header messages"));
    }
    // Parses the target header without resolving its own references, so two headers that refer to
    // each other can't cause endless recursion.
    HK_TRY(auto target, parse_at_storage(storage, at->address, O, L, limits));
    bool found = false;
    for (auto& candidate : target.messages) {
      // A reference inside the target isn't followed any further; only a message stored there in
      // full can be the answer.
      if (std::holds_alternative<msg::Nil>(candidate) || std::holds_alternative<msg::Shared>(candidate) ||
          std::holds_alternative<msg::ContinuationMarker>(candidate)) {
        continue;
      }
      // Both fill value message types parse to `FillValueMessage`, for which `message_type_of`
      // gives 5, so a reference of type 4 would never match on the number alone.
      if (message_type_of(candidate) != shared->message_type &&
          !(shared->message_type == 4 && std::holds_alternative<FillValueMessage>(candidate))) {
        continue;
      }
      // The first match wins. Moving it out is fine because `target` is a local copy that is
      // dropped after this pass.
      out.push_back(std::move(candidate));
      found = true;
      break;
    }
    if (!found) {
      return invalid_data(fmt::format("shared message of type {} at object header {} not found",
                                      shared->message_type, at->address));
    }
  }
  messages = std::move(out);
  return {};
}

}  // namespace hierkit
