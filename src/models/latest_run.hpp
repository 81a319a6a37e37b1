#pragma once
// Latest-run probing: which is the newest cycle of a model, on a date or the day before, whose file
// can be downloaded now, and from which source. Asks the servers with cheap requests (a one-byte
// ranged GET for NOMADS, a HEAD elsewhere) and downloads nothing.
//
// The probe primitives below are shared with the availability queries of the retrieval layer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "fetch/client.hpp"
#include "models/model_error.hpp"
#include "models/urls.hpp"

namespace corvane_models {

using corvane_core::CycleSpec;

// The newest available run of a model.
struct LatestRun {
  ModelId model;
  CycleSpec cycle;
  SourceId source;
  friend bool operator==(const LatestRun&, const LatestRun&) = default;
};

// What a probe learnt about one location.
enum class ProbeAnswer : std::uint8_t {
  Available,  // a success response
  Missing,    // a definite refusal: not found, forbidden, not an HTTP location ...
  Unknown,    // no answer: transport failure, server error, rate limiting
};

struct ProbeOutcome {
  ProbeAnswer answer = ProbeAnswer::Missing;
  // Why the location is not available (empty when it is).
  std::string detail;
  // The server asked us to slow down (HTTP 429, or NOMADS's redirect without a Location);
  // says nothing about whether the file is published.
  bool rate_limited = false;
};

// What a failing HTTP status says about a location: 429 is a request to slow down, 408 and 5xx
// are no answer, any other status is a definite refusal.
ProbeOutcome classify_failed_status(std::uint16_t status, std::string detail);

// The probing agent: a download client with the download time-out. NOMADS probes go through the
// cross-process pacing and the request log like every other NOMADS request.
using ProbeAgent = fetchcore::DownloadClient;
ProbeAgent build_agent();

// One probe of one URL, redirects followed (at most 10), nothing retried. `range_get` sends
// GET with "Range: bytes=0-0" (paced when the URL is a NOMADS URL); otherwise HEAD. Locations
// that are not http(s) URLs (the local archive pseudo-URLs) are answered Missing without a request.
ProbeOutcome probe_url_once(const ProbeAgent& agent, std::string_view url, bool range_get);

// One probe of a candidate location: the data URL by ranged GET for source nomads; otherwise the
// index URL (data URL when there is none), by ranged GET when it is a NOMADS URL, else by HEAD.
ProbeOutcome availability_probe(const ProbeAgent& agent, const ResolvedUrl& location);
bool availability_probe_ok(const ProbeAgent& agent, const ResolvedUrl& location);

// The date text itself, then the previous calendar day when the text is eight ASCII digits
// (and the previous day's year is above 0).
std::vector<std::string> cycle_date_rollback_candidates(std::string_view date);

// Newest cycle (date, then the day before; cycle hours newest first) whose file is available,
// probing every listed source (or only `source`) of one cycle before the next older one.
// Fails only with NoAvailableRun: a source the model does not list, nothing found, or a cycle that
// no source confirmed while a server rate-limited us or none answered at all (an older cycle would
// then wrongly pass for the latest).
std::expected<LatestRun, ModelError> latest_available_run(ModelId model, std::optional<SourceId> source,
                                                          std::string_view date);
std::expected<LatestRun, ModelError> latest_available_run_at_forecast_hour(ModelId model,
                                                                           std::optional<SourceId> source,
                                                                           std::string_view date,
                                                                           std::uint16_t forecast_hour);
// Every product (duplicates dropped, empty list = the default product) available from one source.
std::expected<LatestRun, ModelError> latest_available_run_for_products_at_forecast_hour(
    ModelId model, std::optional<SourceId> source, std::string_view date,
    const std::vector<std::string>& products, std::uint16_t forecast_hour);

}  // namespace corvane_models
