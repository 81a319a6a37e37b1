#pragma once
// What a fetch asks for and what it delivers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "io/earth2_selector.hpp"

namespace corvane_io {

using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using earth2_archive::Earth2EnsembleSelector;

// One file of one model run to fetch.
struct FetchRequest {
  ModelRunRequest request;
  // Present: only this source is tried. Absent: every source of the model in priority order.
  std::optional<SourceId> source_override;
  // `.idx` inventory patterns of the wanted GRIB2 messages ("TMP:2 m above ground"); empty means
  // the whole file.
  std::vector<std::string> variable_patterns;
  // Which slice of a local AIFS ensemble archive is meant; absent for every other request.
  std::optional<Earth2EnsembleSelector> earth2_ensemble;

  friend bool operator==(const FetchRequest&, const FetchRequest&) = default;
};

// One fetched file image.
struct FetchResult {
  // The URL that delivered the file; "file://{path}" for the local archive sources.
  std::string resolved_url;
  // The file image; empty for the local archive sources (decoders open the archive by its path).
  std::vector<std::uint8_t> bytes;
  SourceId resolved_source = SourceId::Aws;

  friend bool operator==(const FetchResult&, const FetchResult&) = default;
};

// Availability of one candidate location.
struct ProbeResult {
  SourceId source = SourceId::Aws;
  bool available = false;
  std::string grib_url;                // "file://{path}" for the local archive sources
  std::optional<std::string> idx_url;  // absent when the source publishes no inventory

  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

}  // namespace corvane_io
