#pragma once
// Selected-field and grid records: extracted fields kept beside the fetch entry they came from, so
// that a second run serves them without decoding.
//
//   entry("f{:03}") / fields / {sanitised selector key}.bin     field record (schema 5)
//   entry("f{:03}") / fields / grids / {grid key}.bin          grid record (schema 2)
//
// A field record holds the selector, the rule that picked its message (message_selection_rule), the
// digest of the fetched file it was extracted from (the fetch entry's bytes_sha256), units, values
// and the 16-hex-digit key of its grid (an FNV-1a hash of the shape and coordinates); fields on
// identical grids share one grid record, written once. Both are compact little-endian records (see
// the .cpp for the layouts); the schema-1 grid, the schema-4 field record and the unversioned legacy
// field record are still read, their rule taken as the first one and their source as unknown. A
// record whose rule is not today's rule for its selector is a miss ("selected_field_rule_mismatch",
// or "legacy_selected_field_rule_mismatch"), so a field picked by an older rule is extracted again;
// so is a record of another source than the one a load names ("selected_field_source_mismatch",
// "legacy_selected_field_source_mismatch"), so an hour fetched again is extracted from its new bytes. Loading never fails: a damaged or foreign
// record is a miss and is moved aside with a reason. Only fields that a load would serve are stored,
// and a grid key read from disk is used as a file name only when it is exactly 16 lowercase hex
// digits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grid.hpp"
#include "core/selector.hpp"
#include "io/fetch_types.hpp"
#include "io/io_error.hpp"

namespace corvane_io::cache {

struct CachedSelectedField {
  corvane_core::SelectedField2D field;
  std::filesystem::path path;  // the field record
  bool cache_hit = false;
};

std::filesystem::path field_cache_path(const std::filesystem::path& root, const FetchRequest& request,
                                       const corvane_core::FieldSelector& selector);
std::filesystem::path grid_cache_path(const std::filesystem::path& root, const FetchRequest& request,
                                      std::string_view grid_key);

// kGridCacheKeyLength lowercase hex digits of the FNV-1a hash over nx, ny (u64 LE), then every
// latitude and every longitude as its 32-bit pattern widened to 8 bytes LE.
inline constexpr std::size_t kGridCacheKeyLength = 16;
std::string grid_cache_key(const corvane_core::LatLonGrid& grid);
bool is_grid_cache_key(std::string_view text);

// Shape at least 1 x 1, coordinates finite, longitudes within -180..180 and never decreasing
// along a row.
bool is_canonical_grid(std::size_t nx, std::size_t ny, std::span<const float> lat,
                       std::span<const float> lon);

// Encoded records (exposed for tests and tools).
std::vector<std::uint8_t> encode_field_record(const corvane_core::SelectedField2D& field,
                                              std::string_view grid_key, std::string_view source_sha256 = {});
std::vector<std::uint8_t> encode_grid_record(const corvane_core::LatLonGrid& grid,
                                             const std::optional<corvane_core::NativeProjection>& projection);

// What a store did: the field record's path and whether it was written. The field stays with the
// caller (a 3 km field is tens of megabytes, and a store hands none of it back).
struct StoredSelectedField {
  std::filesystem::path path;  // the field record
  bool cache_hit = false;
  bool written = true;  // false when a store left out a field the cache could not serve back
};

// Writes the grid record when it does not exist yet, then the field record. A field the cache
// could not serve back (values not nx * ny, a grid that is not canonical, units not UTF-8) is not
// written (`written` false): caching is only a shortcut, and such records would be moved aside by
// the next load, shared grid record included.
// `source_sha256`: the digest of the fetched file the field was extracted from (empty: unknown).
std::expected<StoredSelectedField, IoError> store_cached_selected_field(
    const std::filesystem::path& root, const FetchRequest& request,
    const corvane_core::SelectedField2D& field, std::string_view source_sha256 = {});

// With `source_sha256` (the fetch entry's digest of the file now held), only a record extracted from
// those bytes is served; without it (no digest known, an archive run) the source is not checked.
std::optional<CachedSelectedField> load_cached_selected_field(const std::filesystem::path& root,
                                                              const FetchRequest& request,
                                                              const corvane_core::FieldSelector& selector,
                                                              std::string_view source_sha256 = {});

}  // namespace corvane_io::cache
