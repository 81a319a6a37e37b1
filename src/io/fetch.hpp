#pragma once
// Fetch orchestration: one file of one model run from the first source that delivers it, in
// catalogue priority order, downloading only the wanted GRIB2 messages where an `.idx` inventory
// allows it; and the availability questions that download nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/client.hpp"
#include "fetch/types.hpp"
#include "io/fetch_types.hpp"
#include "io/io_error.hpp"
#include "models/latest_run.hpp"
#include "models/urls.hpp"

namespace corvane_io {

using corvane_core::ProbeAnswer;
using corvane_core::ProbeOutcome;
using corvane_models::ResolvedUrl;

// What the orchestration works with: its download client, which carries the notice sink (progress,
// retry and cooldown lines, cache warnings).
struct FetchContext {
  fetchcore::DownloadClient client;

  // DownloadClient::make_default() with the given sink (standard error by default).
  static FetchContext make_default(fetchcore::NoticeSink notices = fetchcore::stderr_notices());
};

// Downloads one file image. Local archive overrides are answered by the archive reader. When no
// candidate delivers: Download "all sources failed for {model} f{:03}: {source}: {error} | ...";
// when the user asked to stop, the candidates after the one that was stopped are not tried and the
// text names the stop: "interrupted by the user while fetching {model} f{:03} from {source}: {error}".
std::expected<FetchResult, IoError> fetch_bytes(const FetchContext& context, const FetchRequest& request);

// The request's candidate locations in priority order, restricted to the override source when one
// is given (possibly none).
std::expected<std::vector<ResolvedUrl>, IoError> filtered_urls(const FetchRequest& request);

// One probe per candidate location, in candidate order. Unanswered probes are unavailable.
std::expected<std::vector<ProbeResult>, IoError> probe_sources(const FetchContext& context,
                                                               const FetchRequest& request);

// Whether any candidate location answers; the client is shared by the caller's many requests.
std::expected<bool, IoError> fetch_request_is_available(const fetchcore::DownloadClient& client,
                                                        const FetchRequest& request);

// The catalogue forecast hours of one cycle that are published, ascending. Hours whose request
// cannot be built (bad date or hour, hour beyond the request limit) are left out, as are hours no
// source has. Fails with the probe's failure when an hour stays unknown because a server
// rate-limited us, and when no probe got an answer at all (a network outage, for instance): the
// list would then be incomplete, or read as "nothing published". Hours are probed one after
// another when NOMADS may be asked (an outage then ends the call after the first hour), else on
// the worker pool.
std::expected<std::vector<std::uint16_t>, IoError> available_forecast_hours(
    const FetchContext& context, ModelId model, std::string_view date, std::uint8_t cycle_hour,
    std::string_view product, std::optional<SourceId> source);

// The availability probe of one candidate location (probe_sources, available_forecast_hours).
ProbeOutcome probe_candidate(const fetchcore::DownloadClient& client, const ResolvedUrl& candidate);
// The probe of one candidate location in the latest-run search.
ProbeOutcome latest_run_probe(const fetchcore::DownloadClient& client, const ResolvedUrl& location);

// The latest-run searches of the model layer, asking the servers through `latest_run_probe`.
std::expected<corvane_models::LatestRun, corvane_models::ModelError> latest_available_run(
    const FetchContext& context, ModelId model, std::optional<SourceId> source, std::string_view date,
    std::optional<std::uint16_t> forecast_hour = std::nullopt, const std::vector<std::string>& products = {});

// Sorts ranges by start and merges overlapping or adjacent ones (start <= previous end + 1); a
// range inside the previous one disappears into it.
std::vector<fetchcore::ByteRange> merge_byte_ranges(std::vector<fetchcore::ByteRange> ranges);

}  // namespace corvane_io
