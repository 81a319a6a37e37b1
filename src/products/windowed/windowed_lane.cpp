/*
 * Traces a batch report's maps back to the files they were made from, and supplies the engine's
 * fallback answers. A product's family picks one of the hour-fetch lists in the shared timing, and
 * the product's contributing hours then narrow that list to fetch keys. The batch-wide collection
 * draws on the same lists plus the geometry fetch, so each key reported for a product of that
 * report has an identity there.
 */
#include "products/windowed/windowed_lane.hpp"

#include "products/windowed/windowed_batch.hpp"

#include <map>
#include <set>

namespace corvane_products::windowed {

// The result refers into `timing`, so it is valid only as long as that record lives and its lists
// stay unchanged.
const std::vector<HrrrWindowedHourFetchInfo>& hour_fetches_for(const HrrrWindowedSharedTiming& timing,
                                                               WindowedFamily family) {
  switch (family) {
    case WindowedFamily::Precipitation:
      return timing.surface_hour_fetches;
    case WindowedFamily::UpdraftHelicity:
      return timing.uh_hour_fetches;
    case WindowedFamily::Wind10m:
      return timing.wind_hour_fetches;
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumerators a list.
    case WindowedFamily::Surface2m:
      break;
  }
  return timing.temp_hour_fetches;
}

std::vector<PublishedFetchIdentity> collect_windowed_input_fetches(const HrrrWindowedBatchReport& report) {
  // The map does both jobs of the result: its ordering sorts by fetch key, and try_emplace leaves
  // an existing entry alone, so the first identity stays.
  std::map<std::string, PublishedFetchIdentity> by_key;
  const auto& t = report.shared_timing;
  // Geometry is entered before the hour lists, so its identity is the one kept when an hour fetch
  // has the same key.
  if (t.geometry_input_fetch) by_key.try_emplace(t.geometry_input_fetch->fetch_key, *t.geometry_input_fetch);
  for (const auto* list :
       {&t.surface_hour_fetches, &t.uh_hour_fetches, &t.wind_hour_fetches, &t.temp_hour_fetches}) {
    for (const auto& fetch : *list)
      if (fetch.input_fetch) by_key.try_emplace(fetch.input_fetch->fetch_key, *fetch.input_fetch);
  }
  std::vector<PublishedFetchIdentity> out;
  out.reserve(by_key.size());
  for (auto& [key, identity] : by_key) out.push_back(std::move(identity));
  return out;
}

std::vector<std::string> windowed_product_input_fetch_keys(const HrrrWindowedRenderedProduct& product,
                                                           const HrrrWindowedSharedTiming& timing) {
  const auto& hours = product.metadata.contributing_forecast_hours;
  const std::set<std::uint16_t> contributing(hours.begin(), hours.end());
  std::vector<std::string> out;
  // Only detects repeats; `out` keeps the list's order. With contributing hours 2 and 3, and
  // fetches for hours 1, 2, 3 keyed a, b, b, the result is just b.
  std::set<std::string> seen;
  for (const auto& fetch : hour_fetches_for(timing, windowed_product_info(product.product).family)) {
    if (!contributing.contains(fetch.hour) || !fetch.input_fetch) continue;
    if (seen.insert(fetch.input_fetch->fetch_key).second) out.push_back(fetch.input_fetch->fetch_key);
  }
  return out;
}

std::expected<std::shared_ptr<const PreparedWindowedBatch>, std::string>
WindowedEngine::prepare_hrrr_windowed_batch_with_context(const HrrrWindowedBatchRequest&,
                                                         const corvane_models::LatestRun&) const {
  return std::unexpected(std::string(kWindowedUnavailable));
}

std::expected<HrrrWindowedBatchReport, std::string>
WindowedEngine::run_hrrr_windowed_batch_from_prepared_with_total_start(
    const HrrrWindowedBatchRequest&, const PreparedWindowedBatch&,
    std::chrono::steady_clock::time_point) const {
  return std::unexpected(std::string(kWindowedUnavailable));
}

std::shared_ptr<const WindowedEngine> default_windowed_engine() {
  // Built on the first call and shared by later ones; the language makes this initialisation run
  // once even when threads race to it.
  static const auto engine = make_windowed_engine();
  return engine;
}

}  // namespace corvane_products::windowed
