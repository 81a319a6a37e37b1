#include "io/fetch.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/interrupt.hpp"
#include "fetch/url_text.hpp"
#include "fetch/idx.hpp"
#include "fetch/pacing.hpp"
#include "io/earth2_archive.hpp"
#include "models/catalogue.hpp"

namespace corvane_io {

namespace {

using fetchcore::ByteRange;
using fetchcore::DownloadClient;

constexpr auto kHeadRetryPause = std::chrono::milliseconds(300);

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_mirror_with_inventory_road(SourceId source) {
  return source == SourceId::Aws || source == SourceId::Google;
}

}  // namespace

ProbeOutcome probe_candidate(const DownloadClient& client, const ResolvedUrl& candidate) {
  // NOMADS data: the first byte through the client's redirects, retries, pacing and cooldowns.
  // Elsewhere the inventory (else the data file) by HEAD, once more after a short pause when the
  // first gave no answer; a NOMADS location there is asked like NOMADS data.
  const std::string& target =
      candidate.source == SourceId::Nomads || !candidate.idx_url ? candidate.grib_url : *candidate.idx_url;
  fetchcore::ProbeRules rules;
  rules.timeout = fetchcore::probe_timeout();
  if (candidate.source == SourceId::Nomads || fetchcore::is_nomads_url(target)) {
    rules.method = fetchcore::ProbeMethod::RangeGet;
    rules.through_retry_loop = true;
  } else {
    rules.method = fetchcore::ProbeMethod::Head;
    rules.second_attempt_pause = kHeadRetryPause;
  }
  return client.probe(target, rules);
}

ProbeOutcome latest_run_probe(const DownloadClient& client, const ResolvedUrl& location) {
  // One request per hop and nothing retried: the search asks many cycles and stops at the first
  // cycle it cannot decide.
  const std::string& target =
      location.source == SourceId::Nomads || !location.idx_url ? location.grib_url : *location.idx_url;
  fetchcore::ProbeRules rules;
  rules.timeout = fetchcore::probe_timeout();
  rules.method = location.source == SourceId::Nomads || fetchcore::is_nomads_url(target)
                     ? fetchcore::ProbeMethod::RangeGet
                     : fetchcore::ProbeMethod::Head;
  return client.probe(target, rules);
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The selected messages of an inventory as merged byte ranges, or nothing when the inventory
// offers none of them.
std::optional<std::vector<ByteRange>> inventory_ranges(std::string_view inventory,
                                                       const std::vector<std::string>& patterns) {
  const std::vector<fetchcore::IdxEntry> entries = fetchcore::parse_idx(inventory);
  if (entries.empty()) return std::nullopt;
  std::vector<const fetchcore::IdxEntry*> selection;
  for (const std::string& pattern : patterns) {
    for (const fetchcore::IdxEntry* entry : fetchcore::find_entries(entries, pattern)) {
      // Sub-messages share their message's offset and are fetched with it.
      const bool seen = std::any_of(selection.begin(), selection.end(), [&](const fetchcore::IdxEntry* e) {
        return e->byte_offset == entry->byte_offset;
      });
      if (!seen) selection.push_back(entry);
    }
  }
  if (selection.empty()) return std::nullopt;
  return merge_byte_ranges(fetchcore::byte_ranges(entries, selection));
}

std::expected<fetchcore::Bytes, fetchcore::QuorlinError> download_candidate(const DownloadClient& client,
                                                                            const FetchRequest& request,
                                                                            const ResolvedUrl& candidate) {
  if (!is_mirror_with_inventory_road(candidate.source)) return client.get_bytes(candidate.grib_url);
  if (!request.variable_patterns.empty() && candidate.idx_url) {
    // An unreadable or useless inventory only means the whole file is fetched instead; one the user
    // stopped the reading of ends the fetch.
    auto inventory = client.get_text(*candidate.idx_url);
    if (!inventory && corvane_core::interrupt_requested())
      return std::unexpected(std::move(inventory.error()));
    if (inventory) {
      if (auto ranges = inventory_ranges(*inventory, request.variable_patterns)) {
        return client.get_ranges(candidate.grib_url, *ranges);
      }
    }
  }
  return client.get_bytes_parallel_whole(candidate.grib_url);
}

}  // namespace

std::vector<ByteRange> merge_byte_ranges(std::vector<ByteRange> ranges) {
  if (ranges.size() < 2) return ranges;
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  merged.reserve(ranges.size());
  for (const ByteRange& range : ranges) {
    if (!merged.empty()) {
      ByteRange& last = merged.back();
      // An open-ended range already reaches the end of the file: whatever follows lies inside it.
      const std::uint64_t reach = last.end == fetchcore::kOpenEnd ? fetchcore::kOpenEnd : last.end + 1;
      if (range.start <= reach) {
        last.end = std::max(last.end, range.end);
        continue;
      }
    }
    merged.push_back(range);
  }
  return merged;
}

std::expected<std::vector<ResolvedUrl>, IoError> filtered_urls(const FetchRequest& request) {
  auto resolved = corvane_models::resolve_urls(request.request);
  if (!resolved) return std::unexpected(IoError::Model{std::move(resolved.error())});
  std::vector<ResolvedUrl> candidates = std::move(*resolved);
  if (request.source_override) {
    std::erase_if(candidates, [&](const ResolvedUrl& c) { return c.source != *request.source_override; });
  }
  return candidates;
}

FetchContext FetchContext::make_default(fetchcore::NoticeSink notices) {
  return FetchContext{DownloadClient::make_default(std::move(notices))};
}

std::expected<FetchResult, IoError> fetch_bytes(const FetchContext& context, const FetchRequest& request) {
  if (request.source_override && earth2_archive::is_archive_source(*request.source_override)) {
    return earth2_archive::fetch_archive_bytes(request);
  }
  const DownloadClient& client = context.client;
  auto candidates = filtered_urls(request);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  std::vector<std::string> failures;
  for (const ResolvedUrl& candidate : *candidates) {
    auto bytes = download_candidate(client, request, candidate);
    if (bytes) return FetchResult{candidate.grib_url, std::move(*bytes), candidate.source};
    // A stop ends the candidates too, and it, not the sources, is why nothing came.
    if (corvane_core::interrupt_requested()) {
      return std::unexpected(IoError::download(fmt::format(
          "{} while fetching {} f{:03} from {}: {}", corvane_core::kInterruptedReason, request.request.model,
          request.request.forecast_hour, candidate.source, bytes.error().message())));
    }
    failures.push_back(fmt::format("{}: {}", candidate.source, bytes.error().message()));
  }
  return std::unexpected(
      IoError::download(fmt::format("all sources failed for {} f{:03}: {}", request.request.model,
                                    request.request.forecast_hour, join(failures, " | "))));
}

std::expected<std::vector<ProbeResult>, IoError> probe_sources(const FetchContext& context,
                                                               const FetchRequest& request) {
  if (request.source_override && earth2_archive::is_archive_source(*request.source_override)) {
    auto probe = earth2_archive::probe_archive(request);
    if (!probe) return std::unexpected(std::move(probe.error()));
    return std::vector<ProbeResult>{std::move(*probe)};
  }
  auto candidates = filtered_urls(request);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::vector<ProbeResult> results;
  for (const ResolvedUrl& candidate : *candidates) {
    const bool available = probe_candidate(context.client, candidate).answer == ProbeAnswer::Available;
    results.push_back(ProbeResult{candidate.source, available, candidate.grib_url, candidate.idx_url});
  }
  return results;
}

namespace {

// What the candidates of one request told: Available as soon as one answers; else Unknown when at
// least one gave no answer (detail "{source}: {error}"); else Missing. `answered` is set when a
// server (or the local archive) gave a definite answer; a location that is no HTTP URL asks
// nobody and answers nothing.
struct Availability {
  ProbeOutcome outcome;
  bool answered = false;
};

std::expected<Availability, IoError> request_availability(const DownloadClient& client,
                                                          const FetchRequest& request) {
  if (request.source_override && earth2_archive::is_archive_source(*request.source_override)) {
    auto path = earth2_archive::archive_path_for_fetch(request);
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(*path, ec)) {
      return Availability{{ProbeAnswer::Available, {}, false}, true};
    }
    return Availability{{ProbeAnswer::Missing, path ? std::string() : path.error().message(), false}, true};
  }
  auto candidates = filtered_urls(request);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  Availability result{{ProbeAnswer::Missing, {}, false}, false};
  std::optional<ProbeOutcome> unanswered;
  for (const ResolvedUrl& candidate : *candidates) {
    ProbeOutcome outcome = probe_candidate(client, candidate);
    if (outcome.answer == ProbeAnswer::Available) return Availability{std::move(outcome), true};
    if (outcome.answer == ProbeAnswer::Missing) {
      if (outcome.answered) result.answered = true;
    } else if (!unanswered || (outcome.timed_out && !unanswered->timed_out)) {
      outcome.detail = fmt::format("{}: {}", candidate.source, outcome.detail);
      unanswered = std::move(outcome);
    }
  }
  if (unanswered) result.outcome = std::move(*unanswered);
  return result;
}

}  // namespace

std::expected<bool, IoError> fetch_request_is_available(const DownloadClient& client,
                                                        const FetchRequest& request) {
  auto availability = request_availability(client, request);
  if (!availability) return std::unexpected(std::move(availability.error()));
  return availability->outcome.answer == ProbeAnswer::Available;
}

std::expected<std::vector<std::uint16_t>, IoError> available_forecast_hours(
    const FetchContext& context, ModelId model, std::string_view date, std::uint8_t cycle_hour,
    std::string_view product, std::optional<SourceId> source) {
  const std::vector<std::uint16_t> hours = corvane_models::supported_forecast_hours(model, cycle_hour);
  // Every hour shares the cycle: an invalid date or hour leaves nothing to probe.
  const auto cycle = corvane_core::CycleSpec::create(std::string(date), cycle_hour);
  if (!cycle || hours.empty()) return std::vector<std::uint16_t>{};

  // A cycle that has not started by the machine's clock has published nothing yet.
  if (const auto start = corvane_models::cycle_start_unix_seconds(date, cycle_hour);
      start && *start > unix_now()) {
    return std::vector<std::uint16_t>{};
  }
  // A local archive that cannot be located is the caller's error, as for resolve_urls_json.
  if (source && earth2_archive::is_archive_source(*source)) {
    if (auto run = ModelRunRequest::create(model, *cycle, hours.front(), std::string(product))) {
      auto path =
          earth2_archive::archive_path_for_fetch(FetchRequest{std::move(*run), source, {}, std::nullopt});
      if (!path && path.error().kind() == IoError::Kind::Earth2Archive) return std::unexpected(path.error());
    }
  }

  const auto& sources = corvane_models::model_catalog_entry(model).sources;
  const bool may_ask_nomads = source ? *source == SourceId::Nomads
                                     : std::any_of(sources.begin(), sources.end(),
                                                   [](const auto& s) { return s.id == SourceId::Nomads; });

  const DownloadClient& client = context.client;
  // Hours whose request cannot be built, or whose candidates cannot be resolved, stay empty.
  std::vector<std::optional<Availability>> outcomes(hours.size());
  // A server that stalled past the probe time-out would stall every further hour too: the call
  // ends with the time-out instead of paying it once per hour.
  std::atomic<bool> stalled{false};
  const auto probe_hour = [&](std::size_t i) {
    if (stalled.load(std::memory_order_relaxed)) return;
    try {
      auto run = ModelRunRequest::create(model, *cycle, hours[i], std::string(product));
      if (!run) return;
      const FetchRequest request{std::move(*run), source, {}, std::nullopt};
      auto availability = request_availability(client, request);
      if (!availability) return;
      if (availability->outcome.timed_out) stalled.store(true, std::memory_order_relaxed);
      outcomes[i] = std::move(*availability);
    } catch (const std::exception& e) {
      outcomes[i] = Availability{{ProbeAnswer::Unknown, e.what(), false}, false};
    }
  };
  if (may_ask_nomads) {
    // NOMADS is asked one request at a time. When the first hour probed gets no answer from any
    // source, the servers are out of reach: every further hour would only repeat the same
    // retries and back-offs.
    bool any_answer = false;
    for (std::size_t i = 0; i < hours.size(); ++i) {
      probe_hour(i);
      if (!outcomes[i]) continue;
      if (outcomes[i]->answered) any_answer = true;
      if (!any_answer) break;
    }
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, hours.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) probe_hour(i);
                      });
  }

  std::vector<std::uint16_t> available;
  const ProbeOutcome* first_unanswered = nullptr;
  const ProbeOutcome* first_rate_limited = nullptr;
  const ProbeOutcome* first_timed_out = nullptr;
  bool any_answer = false;
  for (std::size_t i = 0; i < hours.size(); ++i) {
    if (!outcomes[i]) continue;
    const Availability& availability = *outcomes[i];
    const ProbeOutcome& outcome = availability.outcome;
    if (availability.answered) any_answer = true;
    if (outcome.answer == ProbeAnswer::Available) {
      available.push_back(hours[i]);
    } else if (outcome.answer == ProbeAnswer::Unknown) {
      if (!first_unanswered) first_unanswered = &outcome;
      if (outcome.rate_limited && !first_rate_limited) first_rate_limited = &outcome;
      if (outcome.timed_out && !first_timed_out) first_timed_out = &outcome;
    }
  }
  // A rate-limited hour may well be published; leaving it out would pass an incomplete list as
  // the answer. With no answer at all, an empty list would read as "nothing published".
  if (first_rate_limited) return std::unexpected(IoError::download(first_rate_limited->detail));
  if (first_timed_out) return std::unexpected(IoError::download(first_timed_out->detail));
  if (!any_answer && first_unanswered) return std::unexpected(IoError::download(first_unanswered->detail));
  std::sort(available.begin(), available.end());
  return available;
}

std::expected<corvane_models::LatestRun, corvane_models::ModelError> latest_available_run(
    const FetchContext& context, ModelId model, std::optional<SourceId> source, std::string_view date,
    std::optional<std::uint16_t> forecast_hour, const std::vector<std::string>& products) {
  const corvane_models::LatestRunSearch search{
      [&](const ResolvedUrl& location) { return latest_run_probe(context.client, location); }, unix_now()};
  if (!products.empty()) {
    return corvane_models::latest_available_run_for_products_at_forecast_hour(
        model, source, date, products, forecast_hour.value_or(0), search);
  }
  if (forecast_hour) {
    return corvane_models::latest_available_run_at_forecast_hour(model, source, date, *forecast_hour, search);
  }
  return corvane_models::latest_available_run(model, source, date, search);
}

}  // namespace corvane_io
