// Object headers (versions 1 and 2) with their continuation chunks, read into a list of messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "hierkit/error.hpp"
#include "hierkit/limits.hpp"
#include "hierkit/messages.hpp"
#include "hierkit/storage.hpp"

namespace hierkit {

struct PendingChunk {
  std::uint64_t address;
  std::uint64_t length;
};

struct ObjectHeader {
  std::vector<HdfMessage> messages;
  std::optional<std::uint32_t> modification_time;
  std::uint32_t reference_count = 0;
  std::uint8_t version = 1;

  // Reads the header at `address` and all its continuation chunks; shared messages stay unresolved.
  static Result<ObjectHeader> parse_at_storage(const Storage& storage, std::uint64_t address, std::uint8_t O,
                                               std::uint8_t L, const Limits& limits = {});
  static Result<void> read_v1_messages_from_slice(std::span<const std::uint8_t> chunk, std::uint8_t O,
                                                  std::uint8_t L, std::vector<HdfMessage>& messages,
                                                  std::vector<PendingChunk>& pending);
  static Result<void> read_v2_messages_from_slice(std::span<const std::uint8_t> chunk, std::uint8_t O,
                                                  std::uint8_t L, bool creation_order,
                                                  std::vector<HdfMessage>& messages,
                                                  std::vector<PendingChunk>& pending);
  static Result<void> read_v2_continuation_chunk_storage(const Storage& storage, std::uint64_t address,
                                                         std::uint64_t length, std::uint8_t O, std::uint8_t L,
                                                         bool creation_order,
                                                         std::vector<HdfMessage>& messages,
                                                         std::vector<PendingChunk>& pending);
  // Replaces each shared message by the message of the same type in the object header it points at,
  // and resolves attributes whose datatype is a committed datatype. A reference that cannot be
  // followed is an error: keeping it would leave a dataset without its datatype or an attribute
  // decoded with the wrong type.
  static Result<void> resolve_shared_messages_storage(std::vector<HdfMessage>& messages,
                                                      const Storage& storage, std::uint8_t O, std::uint8_t L,
                                                      const Limits& limits = {});

  template <class T>
  const T* find() const {
    for (const auto& m : messages) {
      if (const auto* p = std::get_if<T>(&m)) return p;
    }
    return nullptr;
  }
};

// Resolves an attribute whose datatype is stored in a committed datatype's header; trims its data
// to the element count times the element size. A no-op for ordinary attributes.
Result<void> resolve_attribute_datatype(AttributeMessage& attribute, const Storage& storage, std::uint8_t O,
                                        std::uint8_t L, const Limits& limits = {});

}  // namespace hierkit
