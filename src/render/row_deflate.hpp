#pragma once
// A single-pass deflate for the filtered rows of a map image, the PNG encoder's fast modes. Maps are
// wide areas of one colour or of smooth gradients, drawn over with thin lines and text: after the Up
// filter most bytes repeat what lies one pixel to the left, or what lies in the row above, a pixel or
// two to either side. The compressor looks for a match at exactly those distances (and at one more,
// the last place the same four bytes were seen), only where a row or a pixel starts, takes the longest,
// and never looks at the bytes a match covers again; the rest are literals. Each slice is one block
// whose Huffman codes are built from its own symbol counts. The output is a standard raw deflate
// stream that any inflater reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane_render::png_detail {

// Appends the raw deflate form of `data` (whole rows of `row_bytes` bytes: filter byte, then the
// filtered row) to `out` as one dynamic-Huffman block. With `last` the block is the stream's final one
// and its bits are padded to a byte; otherwise it is followed by an empty stored block, so that the
// next slice's deflate data starts on a byte of its own and can be appended as is. `data` empty gives
// just the block framing. Back-references stay within `data`.
void deflate_rows(std::span<const std::uint8_t> data, std::size_t row_bytes, bool last, std::vector<std::uint8_t>& out);

// deflate_rows as built for any processor of the target, whatever this one runs (deflate_rows takes a
// build for newer processors where it can): the same bytes. Exposed for tests.
void deflate_rows_portable(std::span<const std::uint8_t> data, std::size_t row_bytes, bool last,
                           std::vector<std::uint8_t>& out);

// The code lengths of an optimal prefix code for `freq` whose codes are at most `limit` bits long
// (symbols with frequency 0 get length 0; a single used symbol gets length 1). Exposed for tests.
void limited_code_lengths(std::span<const std::uint32_t> freq, int limit, std::span<std::uint8_t> lengths);

}  // namespace corvane_render::png_detail
