/*
 * Walks back from the newest cycle of the given date to the oldest of the day before and returns
 * the first one for which a single source has every wanted product. The public searches differ
 * only in the product list and forecast hour they pass to search_latest_run. Each candidate must
 * first pass local checks on hour, cycle, request and clock, so that probes are spent only on
 * cycles that could exist. The date helpers check for eight digits, not for a real month or day.
 */
#include "models/latest_run.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/calendar.hpp"
#include "models/catalogue.hpp"

namespace corvane_models {

namespace {

using corvane_core::ModelRunRequest;

// Expects ASCII digits only, which both callers check first; at most four digits arrive, so the
// value cannot overflow.
unsigned digits_value(std::string_view text) {
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

// Products to probe: later duplicates dropped, an empty list replaced by the default product.
std::vector<std::string> product_list(ModelId model, const std::vector<std::string>& products) {
  std::vector<std::string> out;
  for (const auto& product : products) {
    if (std::find(out.begin(), out.end(), product) == out.end()) out.push_back(product);
  }
  // An empty list would leave every_product true without a single probe, and the first cycle to
  // pass the local checks would count as available.
  if (out.empty()) out.emplace_back(model_catalog_entry(model).default_product);
  return out;
}

std::expected<LatestRun, ModelError> search_latest_run(ModelId model, std::optional<SourceId> source,
                                                       std::string_view date,
                                                       const std::vector<std::string>& products,
                                                       std::optional<std::uint16_t> forecast_hour,
                                                       const LatestRunSearch& search) {
  const ModelCatalogEntry& entry = model_catalog_entry(model);
  std::vector<SourceId> sources;
  if (source) {
    const bool listed = std::any_of(entry.sources.begin(), entry.sources.end(),
                                    [&](const SourceCatalogEntry& s) { return s.id == *source; });
    // A source the catalogue does not list leaves the vector empty, so the search ends below
    // before any probe.
    if (listed) sources.push_back(*source);
  } else {
    for (const auto& s : entry.sources) sources.push_back(s.id);
  }
  if (sources.empty()) return std::unexpected(ModelError::NoAvailableRun{model});

  const std::string default_product(entry.default_product);

  for (const std::string& day : cycle_date_rollback_candidates(date)) {
    // Newest first holds only while the catalogue keeps its cycle hours ascending: 0, 6, 12, 18 is
    // tried as 18, 12, 6, 0.
    for (auto it = entry.cycle_hours_utc.rbegin(); it != entry.cycle_hours_utc.rend(); ++it) {
      const std::uint8_t hour = *it;
      const auto hours = supported_forecast_hours(model, hour);
      if (hours.empty()) continue;
      // The empty check above makes front() valid, and the binary search needs ascending hours. A
      // cycle that does not reach the wanted hour is skipped, not an error: if 18z ends at hour 18
      // and 12z at 48, a search for hour 48 goes on to 12z.
      const std::uint16_t probe_hour = forecast_hour.value_or(hours.front());
      if (!std::binary_search(hours.begin(), hours.end(), probe_hour)) continue;
      auto cycle = CycleSpec::create(day, hour);
      if (!cycle) continue;
      // Only the default product is checked here; the wanted products meet their first check in
      // resolve_urls, where a failure counts as not available.
      if (!ModelRunRequest::create(model, *cycle, probe_hour, default_product)) continue;
      if (search.now_unix_seconds) {
        const auto start = cycle_start_unix_seconds(day, hour);
        // A cycle that starts at this very second is still probed, and so is one whose start
        // cannot be computed.
        if (start && *start > *search.now_unix_seconds) continue;
      }

      // A probe without an answer says nothing about this cycle. When the cycle is not confirmed
      // and a server asked us to slow down, stalled, or no server answered at all (an outage),
      // an older cycle cannot be called the latest: the search ends here.
      std::optional<SourceId> rate_limited;
      std::optional<SourceId> timed_out;
      bool probed = false;
      bool answered = false;
      for (const SourceId candidate_source : sources) {
        // All products must come from the same source: one product here and the other elsewhere
        // does not confirm the cycle.
        bool every_product = true;
        for (const std::string& product : products) {
          const ModelRunRequest request{model, *cycle, probe_hour, product};
          auto locations = resolve_urls(request);
          bool available = false;
          if (locations) {
            for (const ResolvedUrl& location : *locations) {
              // The resolved list can mix sources; locations of the current one are tried in order
              // until one is available.
              if (location.source != candidate_source) continue;
              const ProbeOutcome outcome = search.probe(location);
              probed = true;
              if (outcome.answer != ProbeAnswer::Unknown) answered = true;
              if (outcome.answer == ProbeAnswer::Available) {
                available = true;
                break;
              }
              // Keeps the first source in trouble for the error. The flag counts only if no source
              // confirms the cycle, as a success returns before it is read.
              if (outcome.rate_limited && !rate_limited) rate_limited = location.source;
              if (outcome.timed_out && !timed_out) timed_out = location.source;
            }
          }
          if (!available) {
            every_product = false;
            break;
          }
        }
        if (every_product) return LatestRun{model, *cycle, candidate_source};
      }
      // Rate limiting is reported ahead of a time-out when both occurred. If no location was
      // probed at all, none of these checks fires and the next older cycle is tried.
      if (rate_limited) return std::unexpected(ModelError::ProbeRateLimited{model, *rate_limited});
      if (timed_out) return std::unexpected(ModelError::ProbeTimedOut{model, *timed_out});
      if (probed && !answered) return std::unexpected(ModelError::NoAvailableRun{model});
    }
  }
  return std::unexpected(ModelError::NoAvailableRun{model});
}

}  // namespace

std::optional<std::int64_t> cycle_start_unix_seconds(std::string_view date, std::uint8_t hour) {
  if (date.size() != 8 ||
      !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::int64_t days = corvane_core::days_from_civil(
      digits_value(date.substr(0, 4)), digits_value(date.substr(4, 2)), digits_value(date.substr(6, 2)));
  // Example: 19700102 at hour 6 gives 1 * 86400 + 6 * 3600 = 108000.
  return days * 86400 + static_cast<std::int64_t>(hour) * 3600;
}

std::vector<std::string> cycle_date_rollback_candidates(std::string_view date) {
  // The given text stays first even when it is malformed; the search leaves its refusal to
  // CycleSpec::create.
  std::vector<std::string> out{std::string(date)};
  if (date.size() != 8 ||
      !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return out;
  }
  unsigned year = digits_value(date.substr(0, 4));
  unsigned month = digits_value(date.substr(4, 2));
  unsigned day = digits_value(date.substr(6, 2));
  if (day >= 2) {
    --day;
  } else if (month == 1) {
    // The year is unsigned, so stepping back from year 0 would wrap around.
    if (year == 0) return out;
    --year;
    month = 12;
    day = 31;
  } else if (month == 0) {
    // No previous month to step back into; the text is no date anyway.
    return out;
  } else {
    // Month and day are not validated here: month 13 steps back into December.
    month -= 1;
    // The month is lowered first, so this is the length of the previous month: 20240301 becomes
    // 20240229.
    day = corvane_core::days_in_month(year, month);
  }
  // 00010101 steps back into year 0, so only the given text is returned.
  if (year > 0) out.push_back(fmt::format("{:04}{:02}{:02}", year, month, day));
  return out;
}

std::expected<LatestRun, ModelError> latest_available_run(ModelId model, std::optional<SourceId> source,
                                                          std::string_view date,
                                                          const LatestRunSearch& search) {
  // The empty list stands for the default product, and no hour means each cycle's own first hour.
  return search_latest_run(model, source, date, product_list(model, {}), std::nullopt, search);
}

std::expected<LatestRun, ModelError> latest_available_run_at_forecast_hour(ModelId model,
                                                                           std::optional<SourceId> source,
                                                                           std::string_view date,
                                                                           std::uint16_t forecast_hour,
                                                                           const LatestRunSearch& search) {
  return search_latest_run(model, source, date, product_list(model, {}), forecast_hour, search);
}

std::expected<LatestRun, ModelError> latest_available_run_for_products_at_forecast_hour(
    ModelId model, std::optional<SourceId> source, std::string_view date,
    const std::vector<std::string>& products, std::uint16_t forecast_hour, const LatestRunSearch& search) {
  return search_latest_run(model, source, date, product_list(model, products), forecast_hour, search);
}

}  // namespace corvane_models
