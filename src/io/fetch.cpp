#include "io/fetch.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "fetch/url_text.hpp"
#include "fetch/idx.hpp"
#include "fetch/pacing.hpp"
#include "io/earth2_archive.hpp"
#include "models/catalogue.hpp"

namespace corvane_io {

namespace {

using corvane_models::ProbeAnswer;
using corvane_models::ProbeOutcome;
using fetchcore::ByteRange;
using fetchcore::DownloadClient;

constexpr auto kHeadRetryPause = std::chrono::milliseconds(300);

bool is_mirror_with_inventory_road(SourceId source) {
  return source == SourceId::Aws || source == SourceId::Google;
}

using fetchcore::is_http_url;

// What a failed one-byte GET through the client's redirect and retry loop tells about the file.
ProbeOutcome classify_get_failure(const fetchcore::QuorlinError& error) {
  std::string text = error.message();
  if (text.find("probable NOMADS rate-limit response") != std::string::npos ||
      text.find("redirect response missing Location header") != std::string::npos) {
    return {ProbeAnswer::Unknown, std::move(text), true};
  }
  if (const auto* http = error.get_if<fetchcore::QuorlinError::Http>(); http && http->status != 0) {
    return corvane_models::classify_failed_status(http->status, std::move(text));
  }
  if (text.find("too many redirects") != std::string::npos ||
      text.find("redirect source URL") != std::string::npos ||
      text.find("refusing redirect") != std::string::npos) {
    return {ProbeAnswer::Missing, std::move(text), false};
  }
  return {ProbeAnswer::Unknown, std::move(text), false};
}

// The first byte of a file by GET, with the client's redirects, retries, pacing and cooldowns.
ProbeOutcome probe_first_byte(const DownloadClient& client, std::string_view url) {
  if (!is_http_url(url)) return {ProbeAnswer::Missing, fmt::format("{} is not an HTTP URL", url), false};
  auto response = client.get_response_following_redirects(url, fetchcore::kProbeRange, nullptr);
  if (response) return {ProbeAnswer::Available, {}, false};
  return classify_get_failure(response.error());
}

// HEAD, once more after a short pause when the first gave no answer.
ProbeOutcome probe_head(const DownloadClient& client, std::string_view url) {
  if (fetchcore::is_nomads_url(url)) return probe_first_byte(client, url);
  ProbeOutcome first = corvane_models::probe_url_once(client, url, false);
  if (first.answer != ProbeAnswer::Unknown) return first;
  std::this_thread::sleep_for(kHeadRetryPause);
  return corvane_models::probe_url_once(client, url, false);
}

ProbeOutcome probe_candidate(const DownloadClient& client, const ResolvedUrl& candidate) {
  if (candidate.source == SourceId::Nomads) return probe_first_byte(client, candidate.grib_url);
  return probe_head(client, candidate.idx_url ? *candidate.idx_url : candidate.grib_url);
}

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
    // An unreadable or useless inventory only means the whole file is fetched instead.
    if (auto inventory = client.get_text(*candidate.idx_url)) {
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

std::expected<FetchResult, IoError> fetch_bytes(const FetchRequest& request) {
  if (request.source_override && earth2_archive::is_archive_source(*request.source_override)) {
    return earth2_archive::fetch_archive_bytes(request);
  }
  const DownloadClient client = DownloadClient::make_default();
  auto candidates = filtered_urls(request);
  if (!candidates) return std::unexpected(std::move(candidates.error()));

  std::vector<std::string> failures;
  for (const ResolvedUrl& candidate : *candidates) {
    auto bytes = download_candidate(client, request, candidate);
    if (bytes) return FetchResult{candidate.grib_url, std::move(*bytes), candidate.source};
    failures.push_back(fmt::format("{}: {}", candidate.source, bytes.error().message()));
  }
  return std::unexpected(
      IoError::download(fmt::format("all sources failed for {} f{:03}: {}", request.request.model,
                                    request.request.forecast_hour, join(failures, " | "))));
}

std::expected<std::vector<ProbeResult>, IoError> probe_sources(const FetchRequest& request) {
  if (request.source_override && earth2_archive::is_archive_source(*request.source_override)) {
    auto probe = earth2_archive::probe_archive(request);
    if (!probe) return std::unexpected(std::move(probe.error()));
    return std::vector<ProbeResult>{std::move(*probe)};
  }
  auto candidates = filtered_urls(request);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::vector<ProbeResult> results;
  if (candidates->empty()) return results;
  const DownloadClient client = DownloadClient::make_default();
  for (const ResolvedUrl& candidate : *candidates) {
    const bool available = probe_candidate(client, candidate).answer == ProbeAnswer::Available;
    results.push_back(ProbeResult{candidate.source, available, candidate.grib_url, candidate.idx_url});
  }
  return results;
}

namespace {

// What the candidates of one request told: Available as soon as one answers; else Unknown when at
// least one gave no answer (detail "{source}: {error}"); else Missing. `answered` is set when any
// candidate gave a definite answer.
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
      result.answered = true;
    } else if (!unanswered) {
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

std::expected<std::vector<std::uint16_t>, IoError> available_forecast_hours(ModelId model,
                                                                            std::string_view date,
                                                                            std::uint8_t cycle_hour,
                                                                            std::string_view product,
                                                                            std::optional<SourceId> source) {
  const std::vector<std::uint16_t> hours = corvane_models::supported_forecast_hours(model, cycle_hour);
  // Every hour shares the cycle: an invalid date or hour leaves nothing to probe.
  const auto cycle = corvane_core::CycleSpec::create(std::string(date), cycle_hour);
  if (!cycle || hours.empty()) return std::vector<std::uint16_t>{};

  const auto& sources = corvane_models::model_catalog_entry(model).sources;
  const bool may_ask_nomads = source ? *source == SourceId::Nomads
                                     : std::any_of(sources.begin(), sources.end(),
                                                   [](const auto& s) { return s.id == SourceId::Nomads; });

  const DownloadClient client = DownloadClient::make_default();
  // Hours whose request cannot be built, or whose candidates cannot be resolved, stay empty.
  std::vector<std::optional<Availability>> outcomes(hours.size());
  const auto probe_hour = [&](std::size_t i) {
    try {
      auto run = ModelRunRequest::create(model, *cycle, hours[i], std::string(product));
      if (!run) return;
      const FetchRequest request{std::move(*run), source, {}, std::nullopt};
      auto availability = request_availability(client, request);
      if (availability) outcomes[i] = std::move(*availability);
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
    }
  }
  // A rate-limited hour may well be published; leaving it out would pass an incomplete list as
  // the answer. With no answer at all, an empty list would read as "nothing published".
  if (first_rate_limited) return std::unexpected(IoError::download(first_rate_limited->detail));
  if (!any_answer && first_unanswered) return std::unexpected(IoError::download(first_unanswered->detail));
  std::sort(available.begin(), available.end());
  return available;
}

}  // namespace corvane_io
