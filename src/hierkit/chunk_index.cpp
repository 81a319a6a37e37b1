/*
 * Turns whichever chunk index a dataset uses into a flat vector of chunk entries. The entry point
 * at the bottom validates the chunk dimensions and then branches on the index kind: B-trees are
 * walked by the btree modules, a single chunk needs no lookup, and the grid-based kinds go through
 * a shared path. That path builds one grid for numbering chunks and one rectangle of coordinates
 * to visit, then asks a per-format lookup for the element at each linear number. On-disk
 * structures are checked for signature, version and checksum before their addresses are followed,
 * and chunks without storage are left out.
 */
#include "hierkit/chunk_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "hierkit/checksum.hpp"
#include "hierkit/cursor.hpp"

namespace hierkit {

namespace {

// Numbers chunks in row-major order. It holds only a view of the chunk dimensions, so the array
// behind it must outlive the grid; that array may have more entries than the rank, and the extra
// ones are ignored.
struct Grid {
  std::vector<std::uint64_t> size;  // chunk positions per dimension
  std::span<const std::uint32_t> chunk_dims;

  // Folds the coordinates with the last dimension varying fastest. With size {3, 4} and x {2, 1},
  // n goes 0, 2, then 2 * 4 + 1 = 9. The array indexes use this number as the element index, so
  // the sizes must be those the index was laid out with.
  std::uint64_t linear(std::span<const std::uint64_t> x) const {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < size.size(); ++k) n = n * size[k] + x[k];
    return n;
  }
  std::vector<std::uint64_t> offsets_of(std::span<const std::uint64_t> x) const {
    std::vector<std::uint64_t> o(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) o[k] = x[k] * chunk_dims[k];
    return o;
  }
  std::vector<std::uint64_t> unravel(std::uint64_t n) const {
    std::vector<std::uint64_t> x(size.size());
    for (std::size_t k = size.size(); k-- > 0;) {
      x[k] = size[k] ? n % size[k] : 0;
      n = size[k] ? n / size[k] : 0;
    }
    return x;
  }
};

// Rejecting a chunk dimension of 0 here is what makes the divisions below defined.
Result<Grid> make_grid(std::span<const std::uint64_t> extent, std::span<const std::uint32_t> chunk_dims) {
  Grid g{{}, chunk_dims};
  if (chunk_dims.size() < extent.size())
    return invalid_data("chunk dimensions fewer than the dataset's rank");
  for (std::size_t k = 0; k < extent.size(); ++k) {
    if (chunk_dims[k] == 0) return invalid_data("chunk dimension of 0");
    // Rounds up by adding the remainder test rather than extent + chunk - 1, which could overflow
    // near the top of the range. An extent of 10 with chunks of 4 gives 2 + 1 = 3 positions, the
    // last one partly filled.
    g.size.push_back(extent[k] / chunk_dims[k] + (extent[k] % chunk_dims[k] != 0));
  }
  return g;
}

// The rectangle of chunk coordinates to visit: the bounds, or the whole grid.
struct Rect {
  // Both corners are inclusive, and count is the product of the side lengths. It starts at 1 so
  // that a rank of 0 still yields one candidate, the empty coordinate.
  std::vector<std::uint64_t> lo, hi;
  std::uint64_t count = 1;
};

// Clips the requested bounds to the grid. Only the upper corner is clamped; a lower corner past
// the end of the grid then shows up as lo > hi and empties the whole rectangle.
Result<Rect> rectangle(const Grid& grid, const std::optional<ChunkBounds>& bounds, const Limits& limits) {
  Rect r;
  const std::size_t rank = grid.size.size();
  for (std::size_t k = 0; k < rank; ++k) {
    std::uint64_t lo = 0, hi = grid.size[k] ? grid.size[k] - 1 : 0;
    if (bounds) {
      if (bounds->first.size() < rank || bounds->last.size() < rank)
        return invalid_data("chunk bounds of wrong rank");
      lo = bounds->first[k];
      hi = std::min(bounds->last[k], hi);
    }
    if (lo > hi) {
      r.count = 0;
    } else {
      const std::uint64_t n = hi - lo + 1;
      // Once a dimension has set the count to 0 it stays 0, and the first half of this test keeps
      // that 0 out of the division. The side length itself cannot wrap, because hi is at most one
      // less than a 64-bit grid size.
      if (r.count != 0 && n > UINT64_MAX / r.count)
        return invalid_data("chunk count exceeds platform usize capacity");
      r.count *= n;
    }
    r.lo.push_back(lo);
    r.hi.push_back(hi);
  }
  // Caps the number of lookups as well as the reservation made for implicit storage, since both
  // grow with this count.
  if (r.count > limits.max_decoded_bytes) return invalid_data("chunk count exceeds platform usize capacity");
  return r;
}

// Calls f for each coordinate in the rectangle like an odometer, last dimension fastest, and stops
// at the first error. For lo {0, 1} and hi {1, 2} the order is {0, 1}, {0, 2}, {1, 1}, {1, 2}.
template <class F>
Result<void> for_each_candidate(const Rect& r, F&& f) {
  if (r.count == 0) return {};
  std::vector<std::uint64_t> x = r.lo;
  while (true) {
    HK_CHECK(f(std::span<const std::uint64_t>(x)));
    // Finds the rightmost dimension that can still advance; those to its right are at their upper
    // bound and restart from lo. When none is left, k reaches 0 and the walk is over, which also
    // ends a rank 0 walk after one call.
    std::size_t k = x.size();
    while (k > 0 && x[k - 1] >= r.hi[k - 1]) --k;
    if (k == 0) return {};
    ++x[k - 1];
    for (std::size_t j = k; j < x.size(); ++j) x[j] = r.lo[j];
  }
}

// The top byte is widened to unsigned before the shift so that a value of 0x80 or more does not
// land in the sign bit of an int.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Compares the Jenkins lookup3 hash of the covered bytes with the little-endian value stored after
// them. The error carries the stored checksum first and the computed one second.
Result<void> verify(std::span<const std::uint8_t> covered, const std::uint8_t* stored) {
  const std::uint32_t s = le32(stored), a = jenkins_lookup3(covered);
  if (s != a) return fail(error_payload::ChecksumMismatch{s, a});
  return {};
}

// One element of an array index: an address, and for filtered chunks the stored size (as wide as
// the element leaves room for: the library sizes it from the largest possible chunk) and mask.
struct ArrayElement {
  std::uint64_t address, size;
  std::uint32_t mask;
};

// Expects exactly one element's bytes, with a length already accepted by check_entry_size. For
// unfiltered chunks the size and mask keep their zero initial values.
Result<ArrayElement> decode_element(std::span<const std::uint8_t> bytes, bool filtered, std::uint8_t O) {
  Cursor c(bytes);
  ArrayElement e{};
  HK_SET(e.address, c.read_offset(O));
  if (filtered) {
    // The size field takes whatever the address and the 4-byte mask leave over: an element of 14
    // bytes with 8-byte addresses leaves 2.
    const std::size_t width = bytes.size() - O - 4;
    HK_SET(e.size, c.read_uvar(width));
    HK_SET(e.mask, c.read_u32_le());
  }
  return e;
}

// The filtered range allows a size field of 1 to 8 bytes beside the address and the 4-byte mask,
// which is the range read_uvar accepts. It also keeps the width subtraction in decode_element from
// wrapping below zero.
Result<void> check_entry_size(std::uint8_t entry_size, bool filtered, std::uint8_t O, const char* what) {
  const bool ok = filtered ? (entry_size >= O + 5 && entry_size <= O + 12) : entry_size == O;
  if (!ok) return invalid_data(fmt::format("invalid {} array entry size", what));
  return {};
}

// ---- fixed array ----

Result<std::vector<ChunkEntry>> fixed_array(const Storage& storage, std::uint8_t O, std::uint8_t L,
                                            std::uint64_t address, const Grid& grid, const Rect& rect,
                                            bool whole, const Limits& limits) {
  HK_TRY(const auto hb, storage.read_range(address, 12ull + O + L));
  const auto h = hb.bytes();
  if (std::memcmp(h.data(), "FAHD", 4) != 0) {
    return fail(error_payload::InvalidFixedArraySignature{"header signature mismatch"});
  }
  if (h[4] != 0) return invalid_data(fmt::format("unsupported fixed array header version {}", h[4]));
  const bool filtered = h[5] == 1;
  const std::uint8_t entry_size = h[6], page_bits = h[7];
  Cursor c(h.subspan(8));
  HK_TRY(const std::uint64_t count, c.read_length(L));
  HK_TRY(const std::uint64_t block, c.read_offset(O));
  // The checksum covers all header bytes before it and is checked before the count or the block
  // address is used to size or place another read.
  HK_CHECK(verify(h.first(8 + L + O), h.data() + 8 + L + O));
  HK_CHECK(check_entry_size(entry_size, filtered, O, "fixed"));
  std::vector<ChunkEntry> out;
  // An undefined block address means no data block exists yet, so the list is empty rather than an
  // error.
  if (is_undefined_address(block, O)) return out;
  // Keeps the shift below defined and the page size in bytes far from overflow.
  if (page_bits >= 32) return invalid_data("fixed array page bits out of range");
  const std::uint64_t page = 1ull << page_bits;
  // Paging needs both a nonzero page size exponent and more elements than fit in one page. With
  // page_bits 10 and a count of 2500, the page is 1024 elements, there are 3 pages and the bitmap
  // takes 1 byte.
  const bool paged = page_bits != 0 && count > page;
  const std::uint64_t pages = paged ? (count + page - 1) / page : 0;
  const std::uint64_t prefix = 6ull + O;
  const std::uint64_t bitmap_len = (pages + 7) / 8;
  // Elements sit after the prefix, or, when paged, in pages at fixed positions after the page
  // bitmap and its checksum (each page followed by its own checksum), written or not.
  const std::uint64_t data_start = paged ? prefix + bitmap_len + 4 : prefix;
  // Has two roles: it holds the page bitmap when the array is paged, and the raw elements
  // themselves when it is not. The element lookup below depends on the same paged flag to tell
  // them apart.
  std::vector<std::uint8_t> bitmap;
  if (paged) {
    HK_TRY(const auto bm, storage.read_range(block, data_start));
    if (std::memcmp(bm.data(), "FADB", 4) != 0) {
      return fail(error_payload::InvalidFixedArraySignature{"data block signature mismatch"});
    }
    if (bm.bytes()[4] != 0)
      return invalid_data(fmt::format("unsupported fixed array data block version {}", bm.bytes()[4]));
    HK_CHECK(verify(bm.bytes().first(prefix + bitmap_len), bm.data() + prefix + bitmap_len));
    bitmap.assign(bm.bytes().begin() + prefix, bm.bytes().begin() + prefix + bitmap_len);
  } else {
    const std::uint64_t len = prefix + count * entry_size + 4;
    // Dividing the limit instead of multiplying the count avoids overflow in the test. A huge
    // count may wrap len above, but this returns before len is used.
    if (count > limits.max_metadata_block / std::max<std::uint8_t>(entry_size, 1)) {
      return invalid_data("fixed array data block exceeds the metadata limit");
    }
    HK_TRY(const auto db, storage.read_range(block, len));
    if (std::memcmp(db.data(), "FADB", 4) != 0) {
      return fail(error_payload::InvalidFixedArraySignature{"data block signature mismatch"});
    }
    if (db.bytes()[4] != 0)
      return invalid_data(fmt::format("unsupported fixed array data block version {}", db.bytes()[4]));
    HK_CHECK(verify(db.bytes().first(len - 4), db.data() + len - 4));
    bitmap.assign(db.bytes().begin() + prefix, db.bytes().begin() + prefix + count * entry_size);
  }
  // Each page takes its elements plus a 4-byte checksum. Only the last page may be shorter, so
  // multiplying the page number by the full stride still finds every page's start.
  const std::uint64_t page_stride = page * entry_size + 4;
  // One remembered page is enough because candidates arrive in ascending linear order, so a page
  // that has been left is not needed again.
  std::optional<std::uint64_t> loaded_page;
  std::vector<std::uint8_t> page_bytes;
  // Separates three outcomes: an error when the number lies beyond the array, an empty optional
  // when the chunk has no storage, and otherwise the decoded element.
  auto element = [&](std::uint64_t n) -> Result<std::optional<ArrayElement>> {
    if (n >= count) return invalid_data("missing fixed array entry");
    std::span<const std::uint8_t> bytes;
    if (!paged) {
      bytes = std::span(bitmap).subspan(n * entry_size, entry_size);
    } else {
      const std::uint64_t p = n / page;
      // Bits run from the most significant down, so page 2 is tested with 0x80 >> 2 = 0x20 in byte
      // 0, and page 9 with 0x40 in byte 1.
      if (!(bitmap[p / 8] & (0x80u >> (p % 8)))) return std::optional<ArrayElement>{};  // page never written
      if (loaded_page != p) {
        // The last page holds only the leftover elements, and its checksum follows them directly.
        // For 2500 elements in pages of 1024, page 2 has 452; reading a full page there would
        // check the wrong bytes.
        const std::uint64_t in_page = p + 1 == pages && count % page ? count % page : page;
        HK_TRY(const auto pb,
               storage.read_range(block + data_start + p * page_stride, in_page * entry_size + 4));
        HK_CHECK(verify(pb.bytes().first(in_page * entry_size), pb.data() + in_page * entry_size));
        page_bytes.assign(pb.bytes().begin(), pb.bytes().end());
        loaded_page = p;
      }
      bytes = std::span(page_bytes).subspan((n % page) * entry_size, entry_size);
    }
    HK_TRY(const auto e, decode_element(bytes, filtered, O));
    if (is_undefined_address(e.address, O) || e.address == UINT64_MAX) return std::optional<ArrayElement>{};
    return std::optional<ArrayElement>(e);
  };
  (void)whole;
  HK_CHECK(for_each_candidate(rect, [&](std::span<const std::uint64_t> x) -> Result<void> {
    HK_TRY(const auto e, element(grid.linear(x)));
    if (e) out.push_back({grid.offsets_of(x), e->address, filtered ? e->size : 0, filtered ? e->mask : 0});
    return {};
  }));
  return out;
}

// ---- extensible array ----

struct EaGeometry {
  struct SuperBlock {
    std::uint64_t ndblks, dblk_nelmts, start_idx, start_dblk;
  };
  std::vector<SuperBlock> sblks;
  // These give the index block's layout: how many elements it stores itself, how many data block
  // and secondary block addresses follow, and the first super block reached through a secondary
  // block.
  std::uint64_t idx_blk_elmts = 0, ndblk_addrs = 0, nsblk_addrs = 0, first_sblk = 0;
  std::uint8_t max_bits = 0, page_bits = 0;
};

// Requires a grid and rectangle whose slowest dimension is the unlimited one; the caller reorders
// them. It derives the geometry from the header, reads the index block once, and then resolves
// each candidate through the element lambda, caching the blocks it meets.
Result<std::vector<ChunkEntry>> extensible_array(const Storage& storage, std::uint8_t O, std::uint8_t L,
                                                 std::uint64_t address, const Grid& grid, const Rect& rect,
                                                 const Limits& limits) {
  const std::uint64_t header_len = 12 + 6 * std::uint64_t{L} + O + 4;
  HK_TRY(const auto hb, storage.read_range(address, header_len));
  const auto h = hb.bytes();
  if (std::memcmp(h.data(), "EAHD", 4) != 0) {
    return fail(error_payload::InvalidExtensibleArraySignature{"header signature mismatch"});
  }
  if (h[4] != 0) return invalid_data(fmt::format("unsupported extensible array header version {}", h[4]));
  const bool filtered = h[5] == 1;
  const std::uint8_t entry_size = h[6];
  EaGeometry g;
  g.max_bits = h[7];
  g.idx_blk_elmts = h[8];
  const std::uint8_t dblk_min = h[9], sblk_min = h[10];
  g.page_bits = h[11];
  Cursor c(h.subspan(12));
  // The six length fields are not needed for lookups and are read only to bring the cursor to the
  // index block address.
  for (int i = 0; i < 6; ++i) HK_CHECK(c.read_length(L));
  HK_TRY(const std::uint64_t index_block, c.read_offset(O));
  HK_CHECK(verify(h.first(header_len - 4), h.data() + header_len - 4));
  HK_CHECK(check_entry_size(entry_size, filtered, O, "extensible"));
  std::vector<ChunkEntry> out;
  if (is_undefined_address(index_block, O)) return out;
  // Gives a result only for exact powers of two: 8 yields 3, while 0 and 12 yield nothing.
  auto log2_exact = [](std::uint64_t v) -> std::optional<unsigned> {
    if (v == 0 || (v & (v - 1))) return std::nullopt;
    unsigned n = 0;
    while ((1ull << n) != v) ++n;
    return n;
  };
  const auto dmin_log = log2_exact(dblk_min), smin_log = log2_exact(sblk_min);
  // The last test keeps the super block count below from wrapping, and the limit of 64 bits bounds
  // the loop that builds the table. A minimum of 0 is rejected through log2_exact, so sblk_min - 1
  // is also well defined later.
  if (!dmin_log || !smin_log || g.max_bits > 64 || g.max_bits < *dmin_log) {
    return invalid_data("extensible array parameters are inconsistent");
  }
  // Super block u holds 2^(u/2) data blocks of dmin * 2^ceil(u/2) elements; the first super blocks'
  // data blocks are addressed directly from the index block.
  const std::uint64_t nsblks = 1 + g.max_bits - *dmin_log;
  std::uint64_t start_idx = 0, start_dblk = 0;
  // With a minimum of 16 elements, the super blocks hold 1 x 16, 1 x 32, 2 x 32 and 2 x 64
  // elements, so start_idx runs 0, 16, 48, 112 and start_dblk runs 0, 1, 2, 4.
  for (std::uint64_t u = 0; u < nsblks; ++u) {
    const std::uint64_t ndblks = 1ull << (u / 2);
    const unsigned shift = static_cast<unsigned>((u + 1) / 2 + *dmin_log);
    const std::uint64_t nelmts = shift < 64 ? 1ull << shift : UINT64_MAX;
    g.sblks.push_back({ndblks, nelmts, start_idx, start_dblk});
    // Saturates instead of wrapping. A wrapped start_idx would look small and break the ascending
    // order that the super block search relies on.
    if (nelmts != UINT64_MAX && ndblks <= UINT64_MAX / nelmts && start_idx <= UINT64_MAX - ndblks * nelmts) {
      start_idx += ndblks * nelmts;
    } else {
      start_idx = UINT64_MAX;
    }
    start_dblk += ndblks;
  }
  // The two formulas must agree: the data blocks of all super blocks before first_sblk are exactly
  // those with direct addresses. For sblk_min 4, first_sblk is 4 and those super blocks hold 1 + 1
  // + 2 + 2 = 6 = 2 * (4 - 1) data blocks.
  g.first_sblk = 2ull * *smin_log;
  g.ndblk_addrs = 2ull * (sblk_min - 1);
  g.nsblk_addrs = nsblks > g.first_sblk ? nsblks - g.first_sblk : 0;

  const std::uint64_t ib_prefix = 6ull + O;
  // The order is prefix, inline elements, data block addresses, secondary block addresses,
  // checksum. With 8-byte addresses, 4 inline elements of 8 bytes, and 6 + 25 addresses, this
  // gives 14 + 32 + 248 + 4 = 298 bytes.
  const std::uint64_t ib_len =
      ib_prefix + g.idx_blk_elmts * entry_size + (g.ndblk_addrs + g.nsblk_addrs) * O + 4;
  if (ib_len > limits.max_metadata_block)
    return invalid_data("extensible array index block exceeds the metadata limit");
  HK_TRY(const auto ib, storage.read_range(index_block, ib_len));
  if (std::memcmp(ib.data(), "EAIB", 4) != 0) {
    return fail(error_payload::InvalidExtensibleArraySignature{"index block signature mismatch"});
  }
  if (ib.bytes()[4] != 0) {
    return invalid_data(fmt::format("unsupported extensible array index block version {}", ib.bytes()[4]));
  }
  HK_CHECK(verify(ib.bytes().first(ib_len - 4), ib.data() + ib_len - 4));
  const auto ibytes = ib.bytes();
  auto address_at = [&](std::span<const std::uint8_t> b, std::uint64_t pos) -> Result<std::uint64_t> {
    Cursor ac(b.subspan(pos));
    return ac.read_offset(O);
  };
  // Data blocks and secondary blocks carry one more prefix field than the index block, wide enough
  // for max_bits rounded up to whole bytes; 32 bits take 4.
  const std::uint64_t blk_off_len = (g.max_bits + 7u) / 8u;

  const std::uint64_t blk_prefix = 6ull + O + blk_off_len;
  // A shift by 64 or more would be undefined. In that case page stays 0 and is_paged is false for
  // every block, so nothing divides by it.
  const bool pageable = g.page_bits < 64;
  const std::uint64_t page = pageable ? 1ull << g.page_bits : 0;
  // A data block of more elements than a page holds only its prefix and that prefix's checksum;
  // its pages follow at fixed places (each page's elements, then the page's checksum), written or
  // not. Which pages were written is recorded in the bitmap of the secondary block that lists the
  // data block, one bit per page numbered across the super block's data blocks, most significant
  // bit first.
  auto is_paged = [&](std::uint64_t nelmts) { return pageable && nelmts > page; };

  // Unpaged data blocks and pages are read whole once each and kept for the listing.
  std::map<std::uint64_t, std::vector<std::uint8_t>> data_blocks;
  auto check_block_prefix = [&](std::span<const std::uint8_t> b) -> Result<void> {
    if (std::memcmp(b.data(), "EADB", 4) != 0) {
      return fail(error_payload::InvalidExtensibleArraySignature{"data block signature mismatch"});
    }
    if (b[4] != 0) {
      return invalid_data(fmt::format("unsupported extensible array data block version {}", b[4]));
    }
    return {};
  };
  // Returns a pointer into the map, which stays valid as more blocks are added because std::map
  // does not move its nodes. The cache entry is created only after the checksum has passed.
  auto data_block = [&](std::uint64_t addr,
                        std::uint64_t nelmts) -> Result<const std::vector<std::uint8_t>*> {
    if (auto it = data_blocks.find(addr); it != data_blocks.end()) return &it->second;
    if (nelmts > limits.max_metadata_block / entry_size)
      return invalid_data("extensible array data block too large");
    const std::uint64_t len = blk_prefix + nelmts * entry_size + 4;
    HK_TRY(const auto db, storage.read_range(addr, len));
    HK_CHECK(check_block_prefix(db.bytes()));
    HK_CHECK(verify(db.bytes().first(len - 4), db.data() + len - 4));
    auto& slot = data_blocks[addr];
    slot.assign(db.bytes().begin() + blk_prefix, db.bytes().begin() + blk_prefix + nelmts * entry_size);
    return &slot;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint8_t>> pages;
  std::map<std::uint64_t, bool> checked_paged_blocks;
  // Checks the block's own prefix on the first page taken from it, then reads and caches single
  // pages by block address and page number.
  auto data_page = [&](std::uint64_t addr, std::uint64_t p) -> Result<const std::vector<std::uint8_t>*> {
    if (auto it = pages.find({addr, p}); it != pages.end()) return &it->second;
    if (!checked_paged_blocks.contains(addr)) {
      HK_TRY(const auto pb, storage.read_range(addr, blk_prefix + 4));
      HK_CHECK(check_block_prefix(pb.bytes()));
      HK_CHECK(verify(pb.bytes().first(blk_prefix), pb.data() + blk_prefix));
      checked_paged_blocks[addr] = true;
    }
    const std::uint64_t page_len = page * entry_size;
    // Pages start after the prefix and its checksum, at a stride of one page plus 4 bytes. For
    // 1024 elements of 8 bytes, page 2 begins 2 * 8196 = 16392 bytes into the page area. Unlike in
    // the fixed array, no page is short.
    const std::uint64_t at = addr + blk_prefix + 4 + p * (page_len + 4);
    HK_TRY(const auto pg, storage.read_range(at, page_len + 4));
    HK_CHECK(verify(pg.bytes().first(page_len), pg.data() + page_len));
    auto& slot = pages[{addr, p}];
    slot.assign(pg.bytes().begin(), pg.bytes().begin() + page_len);
    return &slot;
  };
  struct Secondary {
    std::vector<std::uint64_t> addresses;
    std::vector<std::uint8_t> page_bitmap;  // empty when the data blocks are not paged
  };
  std::map<std::uint64_t, Secondary> secondary_blocks;
  // Reads the block that lists one super block's data blocks, keeping their addresses and the page
  // bitmap. The super block passed in determines the length to read, so it must be the one that
  // this address belongs to.
  auto secondary_block = [&](std::uint64_t addr,
                             const EaGeometry::SuperBlock& sb) -> Result<const Secondary*> {
    if (auto it = secondary_blocks.find(addr); it != secondary_blocks.end()) return &it->second;
    // One bitmap of whole bytes per data block, the bits numbered across them.
    const std::uint64_t npages = is_paged(sb.dblk_nelmts) ? sb.dblk_nelmts / page : 0;
    const std::uint64_t bitmap_len = sb.ndblks * ((npages + 7) / 8);
    if (sb.ndblks > limits.max_metadata_block / (O + 1u) || bitmap_len > limits.max_metadata_block)
      return invalid_data("extensible array secondary block too large");
    const std::uint64_t len = blk_prefix + bitmap_len + sb.ndblks * O + 4;
    HK_TRY(const auto sbb, storage.read_range(addr, len));
    if (std::memcmp(sbb.data(), "EASB", 4) != 0) {
      return fail(error_payload::InvalidExtensibleArraySignature{"secondary block signature mismatch"});
    }
    if (sbb.bytes()[4] != 0) {
      return invalid_data(
          fmt::format("unsupported extensible array secondary block version {}", sbb.bytes()[4]));
    }
    HK_CHECK(verify(sbb.bytes().first(len - 4), sbb.data() + len - 4));
    auto& slot = secondary_blocks[addr];
    slot.page_bitmap.assign(sbb.bytes().begin() + blk_prefix, sbb.bytes().begin() + blk_prefix + bitmap_len);
    for (std::uint64_t i = 0; i < sb.ndblks; ++i) {
      HK_TRY(const auto a, address_at(sbb.bytes(), blk_prefix + bitmap_len + i * O));
      slot.addresses.push_back(a);
    }
    return &slot;
  };

  // Maps an element number to its bytes. With 4 inline elements and the 16-element minimum, n =
  // 100 gives j = 96, which falls in super block 2 (start 48); 48 elements in, that is data block
  // 1, element 16, and its direct address is slot 2 + 1 = 3.
  auto element = [&](std::uint64_t n) -> Result<std::optional<ArrayElement>> {
    std::span<const std::uint8_t> bytes;
    if (n < g.idx_blk_elmts) {
      bytes = ibytes.subspan(ib_prefix + n * entry_size, entry_size);
    } else {
      const std::uint64_t j = n - g.idx_blk_elmts;
      std::size_t u = 0;
      while (u + 1 < g.sblks.size() && g.sblks[u + 1].start_idx <= j) ++u;
      const auto& sb = g.sblks[u];
      if (j < sb.start_idx) return invalid_data("missing extensible array entry");
      const std::uint64_t within = j - sb.start_idx;
      const std::uint64_t d = within / sb.dblk_nelmts, e = within % sb.dblk_nelmts;
      // The search stops at the last super block, so a number past the end of the array appears
      // here as a data block that super block does not have.
      if (d >= sb.ndblks) return invalid_data("missing extensible array entry");
      std::uint64_t dblk_addr;
      const Secondary* secondary = nullptr;
      if (u < g.first_sblk) {
        const std::uint64_t slot = sb.start_dblk + d;
        if (slot >= g.ndblk_addrs) return invalid_data("missing extensible array entry");
        HK_SET(dblk_addr, address_at(ibytes, ib_prefix + g.idx_blk_elmts * entry_size + slot * O));
      } else {
        const std::uint64_t slot = u - g.first_sblk;
        if (slot >= g.nsblk_addrs) return invalid_data("missing extensible array entry");
        HK_TRY(const auto sb_addr,
               address_at(ibytes, ib_prefix + g.idx_blk_elmts * entry_size + (g.ndblk_addrs + slot) * O));
        // An undefined address at either level means that none of the chunks below it was ever
        // allocated, so the chunk is skipped rather than reported as an error.
        if (is_undefined_address(sb_addr, O)) return std::optional<ArrayElement>{};
        HK_SET(secondary, secondary_block(sb_addr, sb));
        dblk_addr = secondary->addresses[d];
      }
      if (is_undefined_address(dblk_addr, O)) return std::optional<ArrayElement>{};
      if (!is_paged(sb.dblk_nelmts)) {
        HK_TRY(const auto* block, data_block(dblk_addr, sb.dblk_nelmts));
        bytes = std::span(*block).subspan(e * entry_size, entry_size);
      } else {
        // Only a secondary block records which pages exist; a paged data block listed straight
        // from the index block cannot be told apart from one whose pages were never written.
        if (secondary == nullptr) {
          return invalid_data("paged extensible array data block without a page bitmap");
        }
        const std::uint64_t npages = sb.dblk_nelmts / page;
        // The bit number runs across all data blocks of the super block. With 8 pages per block,
        // page 3 of block 1 is bit 11, found in byte 1 under mask 0x10.
        const std::uint64_t p = e / page, bit = d * npages + p;
        if (!(secondary->page_bitmap[bit / 8] & (0x80u >> (bit % 8)))) {
          return std::optional<ArrayElement>{};  // page never written
        }
        // Must come before data_page, which multiplies these two values to size its read without
        // testing them again.
        if (page > limits.max_metadata_block / entry_size)
          return invalid_data("extensible array data block page too large");
        HK_TRY(const auto* pg, data_page(dblk_addr, p));
        bytes = std::span(*pg).subspan((e % page) * entry_size, entry_size);
      }
    }
    HK_TRY(const auto el, decode_element(bytes, filtered, O));
    if (is_undefined_address(el.address, O)) return std::optional<ArrayElement>{};
    return std::optional<ArrayElement>(el);
  };
  HK_CHECK(for_each_candidate(rect, [&](std::span<const std::uint64_t> x) -> Result<void> {
    HK_TRY(const auto e, element(grid.linear(x)));
    if (e) out.push_back({grid.offsets_of(x), e->address, filtered ? e->size : 0, filtered ? e->mask : 0});
    return {};
  }));
  return out;
}

}  // namespace

// An absent index type selects the version 1 B-tree. The resulting entries hold element
// coordinates, whichever kind of index they came from.
Result<std::vector<ChunkEntry>> collect_chunk_entries_storage(const Storage& storage, std::uint8_t O,
                                                              std::uint8_t L, std::uint64_t index_address,
                                                              std::span<const std::uint32_t> chunk_dims,
                                                              const std::optional<ChunkIndexType>& index,
                                                              const ChunkIndexRequest& request,
                                                              const Limits& limits) {
  const std::size_t rank = request.dims.size();
  if (chunk_dims.size() < rank) return invalid_data("chunk dimensions fewer than the dataset's rank");
  // Checked before branching because the B-tree and single chunk paths return without going
  // through make_grid.
  for (std::size_t k = 0; k < rank; ++k) {
    if (chunk_dims[k] == 0) return invalid_data("chunk dimension of 0");
  }
  std::vector<ChunkEntry> out;
  if (!index) {
    // The chunk dimensions may have trailing entries beyond the dataset's rank; they are cut off
    // here, and the key offsets below are cut the same way.
    std::vector<std::uint64_t> cd(chunk_dims.begin(), chunk_dims.begin() + rank);
    HK_TRY(const auto leaves,
           btree_v1::collect_leaves(storage, index_address, O, L, rank, cd, request.bounds, limits));
    for (const auto& leaf : leaves) {
      const auto* key = std::get_if<btree_v1::RawData>(&leaf.key);
      if (key == nullptr) return invalid_data("expected raw data key in chunk B-tree");
      out.push_back({{key->offsets.begin(), key->offsets.begin() + rank},
                     leaf.child,
                     key->chunk_size,
                     key->filter_mask});
    }
    return out;
  }
  // Nothing is read from storage: the index address is the chunk's own address, and the size and
  // mask come with the index description.
  if (const auto* single = std::get_if<chunk_index::SingleChunk>(&*index)) {
    out.push_back(
        {std::vector<std::uint64_t>(rank, 0), index_address, single->filtered_size, single->filter_mask});
    return out;
  }
  if (std::holds_alternative<chunk_index::BTreeV2>(*index)) {
    HK_TRY(const auto header, btree_v2::Header::parse_at_storage(storage, index_address, O, L));
    HK_TRY(const auto records,
           btree_v2::collect_records(storage, header, O, L, rank, request.bounds, limits));
    for (const auto& r : records) {
      // Version 2 records store chunk coordinates rather than element coordinates, so they are
      // scaled below: {2, 1} with chunks of {4, 5} becomes {8, 5}. Unfiltered records leave the
      // entry's size and mask at 0.
      const std::vector<std::uint64_t>* scaled = nullptr;
      ChunkEntry e;
      if (const auto* u = std::get_if<btree_v2::ChunkUnfiltered>(&r)) {
        scaled = &u->offsets;
        e.address = u->address;
      } else if (const auto* f = std::get_if<btree_v2::ChunkFiltered>(&r)) {
        scaled = &f->offsets;
        e.address = f->address;
        e.size = f->chunk_size;
        e.filter_mask = f->filter_mask;
      } else {
        return invalid_data("non-chunk record in a chunk index B-tree");
      }
      for (std::size_t k = 0; k < rank; ++k) e.offsets.push_back((*scaled)[k] * chunk_dims[k]);
      out.push_back(std::move(e));
    }
    return out;
  }
  // The array indexes and implicit storage lay the chunk grid out over the maximum dimensions
  // when those are fixed; an unlimited dimension (extensible array) counts with its current extent.
  std::vector<std::uint64_t> extent = request.dims;
  if (request.max_dims && request.max_dims->size() == rank) {
    for (std::size_t k = 0; k < rank; ++k) {
      if ((*request.max_dims)[k] != UINT64_MAX) extent[k] = std::max(extent[k], (*request.max_dims)[k]);
    }
  }
  // Two grids are needed. With a current extent of 10, a maximum of 20 and chunks of 4, numbering
  // must use 5 positions while only 3 are visited; numbering over the current extent would pick
  // the wrong elements in every row after the first.
  HK_TRY(Grid grid, make_grid(extent, chunk_dims));
  // The visited rectangle covers the current extent only.
  HK_TRY(const Grid current, make_grid(request.dims, chunk_dims));
  HK_TRY(const Rect rect, rectangle(current, request.bounds, limits));
  // Implicit storage has no index to read. Chunks lie back to back, so an address is the base plus
  // the linear number times the chunk size: in a {3, 5} grid, chunk {2, 1} is number 11, and with
  // 80-byte chunks it starts at base + 880.
  if (std::holds_alternative<chunk_index::Implicit>(*index)) {
    std::uint64_t chunk_bytes = request.element_size;
    for (std::size_t k = 0; k < rank; ++k) {
      // Tests for overflow by division before multiplying; the zero test protects that division
      // when the element size is 0.
      if (chunk_bytes != 0 && chunk_dims[k] > UINT64_MAX / chunk_bytes) {
        return invalid_data("chunk size in bytes exceeds platform usize capacity");
      }
      chunk_bytes *= chunk_dims[k];
    }
    if (rank == 0) {
      out.push_back({{}, index_address, chunk_bytes, 0});
      return out;
    }
    out.reserve(static_cast<std::size_t>(rect.count));
    HK_CHECK(for_each_candidate(rect, [&](std::span<const std::uint64_t> x) -> Result<void> {
      out.push_back({grid.offsets_of(x), index_address + grid.linear(x) * chunk_bytes, chunk_bytes, 0});
      return {};
    }));
    return out;
  }
  if (std::holds_alternative<chunk_index::FixedArray>(*index)) {
    return fixed_array(storage, O, L, index_address, grid, rect, !request.bounds, limits);
  }
  // Extensible array: the unlimited dimension is laid out first (slowest), the others after it.
  std::size_t unlimited = 0;
  // Picks the first unlimited dimension. If there is none, the position stays 0 and the rotations
  // below change nothing.
  if (request.max_dims) {
    for (std::size_t k = 0; k < rank; ++k) {
      if ((*request.max_dims)[k] == UINT64_MAX) {
        unlimited = k;
        break;
      }
    }
  }
  // Must precede the rotations, whose end iterator would lie past the end of empty vectors.
  if (rank == 0) return invalid_data("extensible array index on a scalar dataset");
  Grid swizzled = grid;
  std::vector<std::uint32_t> cd(chunk_dims.begin(), chunk_dims.begin() + rank);
  // Moves the unlimited dimension to the front and keeps the others in order: {a, b, c} with
  // position 2 becomes {c, a, b}. Grid sizes, chunk dimensions and both rectangle corners must all
  // be rotated alike, or numbers and offsets would no longer match.
  std::rotate(swizzled.size.begin(), swizzled.size.begin() + unlimited,
              swizzled.size.begin() + unlimited + 1);
  std::rotate(cd.begin(), cd.begin() + unlimited, cd.begin() + unlimited + 1);
  // The copied grid still views the caller's unrotated dimensions until it is pointed at cd, which
  // has to stay alive through the call below.
  swizzled.chunk_dims = cd;
  Rect srect = rect;
  std::rotate(srect.lo.begin(), srect.lo.begin() + unlimited, srect.lo.begin() + unlimited + 1);
  std::rotate(srect.hi.begin(), srect.hi.begin() + unlimited, srect.hi.begin() + unlimited + 1);
  HK_TRY(auto entries, extensible_array(storage, O, L, index_address, swizzled, srect, limits));
  // A left rotation by one over the same leading range undoes the reordering, {c, a, b} back to
  // {a, b, c}. Only the coordinates are restored; the entries stay in the order visited, with the
  // unlimited dimension slowest.
  for (auto& e : entries) {
    // Back to the dataset's own dimension order.
    std::rotate(e.offsets.begin(), e.offsets.begin() + 1, e.offsets.begin() + unlimited + 1);
  }
  return entries;
}

}  // namespace hierkit
