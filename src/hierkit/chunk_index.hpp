// Chunk indexes: every kind the reader knows (v1 B-tree, single chunk, implicit, fixed array,
// extensible array, v2 B-tree) turned into one flat list of stored chunks, optionally limited to a
// rectangle of chunk coordinates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "hierkit/btree.hpp"
#include "hierkit/error.hpp"
#include "hierkit/limits.hpp"
#include "hierkit/messages.hpp"
#include "hierkit/storage.hpp"

namespace hierkit {

struct ChunkEntry {
  std::vector<std::uint64_t> offsets;  // element coordinates of the chunk's first element
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // stored bytes; 0: unfiltered, the nominal chunk size
  std::uint32_t filter_mask = 0;
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct ChunkIndexRequest {
  std::vector<std::uint64_t> dims;
  // Maximum dimensions: the chunk grid of the array indexes and of implicit storage is laid out
  // over them (the HDF5 library sizes those indexes for the largest extent).
  std::optional<std::vector<std::uint64_t>> max_dims;
  std::uint64_t element_size = 0;
  std::optional<ChunkBounds> bounds;
};

// Every stored chunk of the index at `index_address` (within the bounds when given).
Result<std::vector<ChunkEntry>> collect_chunk_entries_storage(const Storage& storage, std::uint8_t O,
                                                              std::uint8_t L, std::uint64_t index_address,
                                                              std::span<const std::uint32_t> chunk_dims,
                                                              const std::optional<ChunkIndexType>& index,
                                                              const ChunkIndexRequest& request,
                                                              const Limits& limits);

}  // namespace hierkit
