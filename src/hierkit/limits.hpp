// Caller settings that bound what one hostile file can make the reader do: every structure size read
// from a file is checked against these (and against the bytes actually present) before allocation.
#pragma once

#include <cstdint>

namespace hierkit {

struct Limits {
  // Largest single metadata block read at once (object header chunk, heap, B-tree node, index block).
  std::uint64_t max_metadata_block = 64ull << 20;
  // Continuation chunks followed for one object header (a chain that loops is refused earlier).
  std::uint32_t max_header_chunks = 4096;
  // Messages kept for one object header.
  std::uint32_t max_header_messages = 1u << 20;
  // Depth of any tree walk (B-trees, fractal heap indirect blocks) and of soft-link resolution.
  std::uint32_t max_tree_depth = 64;
  // Bytes one decoded chunk or one whole-dataset read may take.
  std::uint64_t max_decoded_bytes = 4ull << 30;
  // The whole stored image of a fully written chunked dataset of at most this many bytes is kept
  // by the dataset after its first whole read, so later whole reads load no chunk.
  std::uint64_t max_kept_whole_bytes = 32ull << 20;
};

}  // namespace hierkit
