#pragma once
// The GOES-R object store: hour-folder listings (version-2 listing, every page followed), cached
// downloads of single objects into cache/satellite/<bucket>/<key>, the channels of one scan, and
// the newest GLM files of a bucket. Each bucket is reached at its own virtual host over HTTPS; the
// request goes through fetchcore's client, so CORVANE_URL_REWRITE can point it at a loopback store.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/http.hpp"
#include "io/fetch_cache.hpp"
#include "products/goes/goes.hpp"
#include "products/goes/product.hpp"
#include "products/goes/scan.hpp"

namespace corvane_products::satellite::batch {

// Bucket host = bucket name followed by this suffix.
inline constexpr std::string_view kStoreHostSuffix = ".s3.amazonaws.com";
// Listing bodies are read up to this many bytes per page.
inline constexpr std::uint64_t kListingBodyLimit = 10'485'760;
// And up to this many over all pages of one listing. A page of 1000 keys is about 400 KB and the
// fullest hour folder (two mesoscale sectors, 16 channels, a scan a minute) about 1920 keys, so a
// listing beyond 32 MiB is a store that never stops talking.
inline constexpr std::uint64_t kListingTotalLimit = 33'554'432;
// A listing that still hands out new tokens after this many pages fails.
inline constexpr std::size_t kListingPageCap = 1000;
// All pages of one listing arrive within this time (a real hour folder lists in well under a
// second); a store that drips its answer is cut off then.
inline constexpr std::chrono::seconds kListingTimeLimit{60};
// The largest object a download takes: full-disk 0.5 km radiances, the largest GOES files, are a
// few hundred MB.
inline constexpr std::uint64_t kMaxObjectBytes = std::uint64_t{2} << 30;

struct ListingLimits {
  std::uint64_t page_bytes = kListingBodyLimit;
  std::uint64_t total_bytes = kListingTotalLimit;
  std::chrono::milliseconds time = kListingTimeLimit;
};

struct DownloadedObject {
  std::string key;
  std::uint64_t size = 0;
  std::string last_modified;
  std::filesystem::path local_path;
  bool cache_hit = false;
  friend bool operator==(const DownloadedObject&, const DownloadedObject&) = default;
};

using HttpClient = fetchcore::HttpAgent;

// The client of one run: no time limit of its own, error statuses reported as failures.
std::shared_ptr<HttpClient> build_agent();

// "https://<bucket>.s3.amazonaws.com/" (the logical address; rewriting happens on the wire).
std::string bucket_base_url(std::string_view bucket);

// Text between the first "<tag>" and the next "</tag>", unchanged; nothing when either is missing.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag);

// "{product}/{yyyy}/{ddd}/{hh}/" with a trailing M1/M2 reduced to M (mesoscale sectors share a folder).
std::string goes_hour_prefix(std::string_view product, goes::UtcTime time);

// Letters, digits and "-._~" kept, every other byte written %XX (upper-case hex).
std::string url_query_encode(std::string_view text);

// Whether a listed key is safe to become a path under the cache: not empty, no leading "/", and no
// empty, "." or ".." component.
bool is_safe_object_key(std::string_view key);

// The objects of one listing page, read from its <Contents> blocks; `decode` decodes the five XML
// entities of every tag text. Blocks without a key, or with an unsafe key, are skipped.
std::vector<S3Object> parse_listing_page(std::string_view body, bool decode);

// The five predefined XML entities decoded in one pass (a decoded "&" never starts another entity).
std::string decode_xml_entities(std::string_view text);

// Every object under the prefix, page after page, in the store's order; a repeated or empty token
// ends the listing, and a listing still going after kListingPageCap pages, past the limits' bytes
// or past their time fails. A redirect answer is followed as the download client follows one.
std::expected<std::vector<S3Object>, BoxedError> list_all_pages(const HttpClient& client,
                                                                std::string_view bucket,
                                                                std::string_view prefix, bool decode,
                                                                const ListingLimits& limits = {});

// Every object under the prefix, page after page (tags undecoded), in the store's order.
std::expected<std::vector<S3Object>, BoxedError> list_s3_objects(const HttpClient& client, std::string_view bucket,
                                                                 std::string_view prefix);

// Bytes a download may read for a listed size: the listed size itself, or kMaxObjectBytes when the
// size is unknown (0) or larger.
std::uint64_t download_read_limit(std::uint64_t listed_size);

// One object at `path`, reused when a file of its listed (non-zero) length is already there; else
// streamed to a temporary beside the path, counted, checked against the listed size and renamed
// over the path. A listed size of 0 is unknown: never a cache hit, and the received length is kept.
// A listed size over kMaxObjectBytes is refused before any request; a body longer than the listed
// size (or than kMaxObjectBytes) is cut at the first byte too many. Temporaries in the path's folder
// that nobody has written to for corvane_io::cache::kAbandonedAfter are removed first.
std::expected<DownloadedObject, BoxedError> download_object_to_path(const HttpClient& client, std::string_view bucket,
                                                                    const std::filesystem::path& path,
                                                                    const S3Object& object, bool use_cache);

// cache root / "satellite" / bucket / key.
std::filesystem::path object_cache_path(const std::filesystem::path& cache_root, std::string_view bucket,
                                        std::string_view key);

// The longest path a download of `abi_product`'s scans takes under `cache_root`: their keys have one
// form, "{product}/{year}/{day}/{hour}/OR_{product}{sector}-M6C{channel}_G{nn}_s{start}_e{end}_c{made}.nc"
// with times of 15 digits (a mesoscale sector adds its digit to the product in the name). The GLM
// files' names are shorter.
std::filesystem::path longest_object_cache_path(const std::filesystem::path& cache_root,
                                                std::string_view bucket, std::string_view abi_product);

std::expected<std::map<std::uint8_t, DownloadedObject>, BoxedError> download_abi_channels(
    const HttpClient& client, std::string_view bucket, const std::filesystem::path& cache_root,
    const std::map<std::uint8_t, S3Object>& scan_objects, const std::vector<std::uint8_t>& channels, bool use_cache);

using corvane_io::cache::sanitize_component;

struct GlmDownload {
  std::optional<std::filesystem::path> folder;
  std::vector<DownloadedObject> objects;  // ascending key
};

// The newest `file_count` GLM files starting no later than reference + 300 s, from `hour_count`
// hour folders back from the reference, into cache/satellite/<bucket>/GLM-L2-LCFA/latest; other
// .nc files of that folder are removed.
std::expected<GlmDownload, BoxedError> download_recent_glm(const HttpClient& client, std::string_view bucket,
                                                           const std::filesystem::path& cache_root,
                                                           goes::UtcTime reference, std::uint32_t hour_count,
                                                           std::uint64_t file_count, bool use_cache);

}  // namespace corvane_products::satellite::batch

namespace corvane_products::satellite::native_sequence {

using batch::AbiScan;
using batch::S3Object;

struct DownloadedObject {
  std::string key;
  std::string last_modified;
  std::uint64_t size_bytes = 0;
  std::filesystem::path local_path;
  bool cache_hit = false;
  friend bool operator==(const DownloadedObject&, const DownloadedObject&) = default;
};

using batch::build_agent;
using batch::url_query_encode;

// Like the batch's, with the five predefined entities decoded in one pass.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag);

// Every object under the prefix, page after page, tags decoded.
std::expected<std::vector<S3Object>, batch::BoxedError> list_s3_objects(const batch::HttpClient& client,
                                                                        std::string_view bucket,
                                                                        std::string_view prefix);

// One channel of a scan into the cache (its own client).
std::expected<std::pair<std::uint8_t, DownloadedObject>, batch::BoxedError> download_scan_channel(
    std::string_view bucket, const std::filesystem::path& cache_root, const AbiScan& scan, std::uint8_t channel,
    bool use_cache);

// The wanted channels of a scan, one at a time on each of `download_workers` threads of their own
// (0: as many as the process may run on), waited for by the calling thread while it asks for Ctrl-C.
// The first failure is the result; afterwards no further item starts. A stop asked for ends the
// transfers and gives the interrupted error; the cache keeps only whole files.
std::expected<std::map<std::uint8_t, DownloadedObject>, batch::BoxedError> download_scan_channels(
    std::string_view bucket, const std::filesystem::path& cache_root, const AbiScan& scan,
    const std::vector<std::uint8_t>& channels, bool use_cache, std::size_t download_workers);

}  // namespace corvane_products::satellite::native_sequence
