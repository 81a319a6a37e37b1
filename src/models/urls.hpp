#pragma once
// Where one file of one model run can be downloaded from, in fetch order. Builds text only:
// no network, no file system.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "models/catalogue.hpp"
#include "models/model_error.hpp"

namespace corvane_models {

using corvane_core::ModelRunRequest;

// One candidate download location.
struct ResolvedUrl {
  SourceId source;
  std::string grib_url;                // data URL (GRIB2, WRF NetCDF, or an archive pseudo-URL)
  std::optional<std::string> idx_url;  // "{grib_url}.idx" where the source publishes inventories
  friend bool operator==(const ResolvedUrl&, const ResolvedUrl&) = default;
};

// Trim Unicode white space, lower-case ASCII letters, turn blank, '-' and '.' into '_'.
std::string normalize_token(std::string_view text);

// Every catalogue source of the request's model that yields a URL, sorted by source priority
// (stable). Never empty: when nothing resolves, the first source's error (catalogue order) or
// UnsupportedProduct with the product text as given.
std::expected<std::vector<ResolvedUrl>, ModelError> resolve_urls(const ModelRunRequest& request);

// The data URL of the request for one source; "unsupported://{source}/{model}" when the model
// has no rule for that source.
std::expected<std::string, ModelError> build_grib_url(SourceId source, const ModelRunRequest& request);

inline constexpr std::string_view kUnsupportedUrlPrefix = "unsupported://";

// Endpoint kinds and their bases (scheme and host). The NOMADS host is what the download
// client looks for to recognise NOMADS requests.
enum class Endpoint : std::uint8_t {
  Nomads,
  HrrrBucket,
  GfsBucket,
  GefsBucket,
  RapBucket,
  NamBucket,
  NbmBucket,
  RrfsBucket,
  GoogleStorage,
  AzureHrrr,
  EcmwfOpenData,
  NceiArchive,
  GdexFileServer,
};
std::string_view endpoint_base(Endpoint endpoint);
inline constexpr std::string_view kNomadsHost = "nomads.ncep.noaa.gov";

// The product words of the model's catalogue entry (ProductWordRule in models/catalogue.hpp).
std::span<const ProductWordRule> product_word_rules(ModelId model);

}  // namespace corvane_models
