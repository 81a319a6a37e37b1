#pragma once
// The windowed hour loaders' test fixture: small GRIB2 subsets read from the checkout and a fetcher
// serving the same bytes for every hour. The tests nest their own namespace inside this one, so these
// names win over the helpers of the same names in the other windowed tests of a unity batch.
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_test/files.hpp"
#include "products/runtime/decoded_cache.hpp"
#include "products/windowed/windowed_decode.hpp"
#include "products/windowed/windowed_hour_load.hpp"

namespace corvane_products::windowed::hour_fixtures {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using corvane_io::CachedFetchResult;
using corvane_io::FetchRequest;
using corvane_io::IoError;
using corvane_test::TempDir;

inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline Bytes fixture(const std::string& name) {
  return read_bytes(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/windowed" / name);
}
inline void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Serves the same bytes for every hour except those told to fail; records the hours asked for.
class HourFetcher {
 public:
  explicit HourFetcher(Bytes bytes) : bytes_(std::move(bytes)) {}
  void fail_hour(std::uint16_t hour) { failing_.insert(hour); }
  void set_bytes(Bytes bytes) { bytes_ = std::move(bytes); }
  // The digest the fetch cache states for the bytes it serves (none: the cache did not take them).
  void set_cache_digest(std::string digest) { digest_ = std::move(digest); }
  std::vector<FetchRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  PlanFetcher fetcher() {
    return [this](const FetchRequest& request, const fs::path&,
                  bool) -> std::expected<CachedFetchResult, IoError> {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (failing_.contains(request.request.forecast_hour)) {
        return std::unexpected(IoError(corvane_io::io_error::Download{"no such file"}));
      }
      CachedFetchResult result;
      result.result.bytes = bytes_;
      result.bytes_sha256 = digest_;
      result.result.resolved_source = SourceId::Aws;
      result.result.resolved_url =
          "https://example.invalid/hrrr.f" + std::to_string(request.request.forecast_hour);
      result.cache_hit = request.request.forecast_hour % 2 == 0;
      return result;
    };
  }

 private:
  Bytes bytes_;
  std::string digest_;
  std::set<std::uint16_t> failing_;
  mutable std::mutex mutex_;
  std::vector<FetchRequest> requests_;
};

inline corvane_models::LatestRun run() {
  return {ModelId::Hrrr, *CycleSpec::create("20240501", 12), SourceId::Aws};
}

inline HrrrWindowedBatchRequest request_for(const fs::path& cache_root, bool use_cache, std::uint16_t fh = 6) {
  HrrrWindowedBatchRequest request;
  request.cache_root = cache_root;
  request.use_cache = use_cache;
  request.forecast_hour = fh;
  request.model = ModelId::Hrrr;
  return request;
}

inline LoadedBundleSet load(const HrrrWindowedBatchRequest& request, const WindowedHourSets& sets,
                     HourFetcher& fake) {
  auto loaded = load_windowed_plan_for_hours(request, run(), sets, fake.fetcher());
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(loaded && *loaded);
  return std::move(**loaded);
}

inline fs::path cache_file(const LoadedBundleSet& set, const HrrrWindowedBatchRequest& request, std::uint16_t hour,
                    std::string_view name) {
  const auto* fetched = lookup_planner_bundle_for_hour(set, hour, "sfc");
  EXPECT_NE(fetched, nullptr);
  return decode_cache_path(request.cache_root, fetched->file.request, name);
}

}  // namespace corvane_products::windowed::hour_fixtures
