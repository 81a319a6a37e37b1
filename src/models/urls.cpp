#include "models/urls.hpp"

#include "models/model_rules.hpp"
#include "models/product_words.hpp"

#include <array>
#include <fmt/format.h>

#include "models/catalogue.hpp"
#include "core/calendar.hpp"
#include "core/text.hpp"

namespace corvane_models {

namespace {

using M = ModelId;
using S = SourceId;
using sv = std::string_view;

// ---------------------------------------------------------------------------------------------
// Endpoints

constexpr std::array<sv, 13> kEndpointBases = {
    "https://nomads.ncep.noaa.gov",                 // Nomads
    "https://noaa-hrrr-bdp-pds.s3.amazonaws.com",   // HrrrBucket
    "https://noaa-gfs-bdp-pds.s3.amazonaws.com",    // GfsBucket
    "https://noaa-gefs-pds.s3.amazonaws.com",       // GefsBucket
    "https://noaa-rap-pds.s3.amazonaws.com",        // RapBucket
    "https://noaa-nam-pds.s3.amazonaws.com",        // NamBucket
    "https://noaa-nbm-grib2-pds.s3.amazonaws.com",  // NbmBucket
    "https://noaa-rrfs-pds.s3.amazonaws.com",       // RrfsBucket
    "https://storage.googleapis.com",               // GoogleStorage
    "https://noaahrrr.blob.core.windows.net",       // AzureHrrr
    "https://data.ecmwf.int",                       // EcmwfOpenData
    "https://www.ncei.noaa.gov",                    // NceiArchive
    "https://tds.gdex.ucar.edu",                    // GdexFileServer
};

std::string url(Endpoint endpoint, const std::string& path) {
  std::string out(endpoint_base(endpoint));
  out += path;
  return out;
}

using namespace product_words;

std::optional<sv> match_word(std::span<const ProductWordRule> rules, sv token) {
  for (const auto& rule : rules) {
    for (sv candidate : rule.tokens) {
      if (candidate == token) return rule.word;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Helpers

// Cut at every '_' and '/', keeping empty segments.
std::vector<sv> segments(sv token) {
  std::vector<sv> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '_' || token[i] == '/') {
      out.push_back(token.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool contains(sv haystack, sv needle) {
  return haystack.find(needle) != sv::npos;
}

bool is_one_of(sv text, std::initializer_list<sv> words) {
  for (sv w : words) {
    if (text == w) return true;
  }
  return false;
}

bool all_ascii_digits(sv text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string placeholder(SourceId source, ModelId model) {
  return fmt::format("unsupported://{}/{}", corvane_core::slug(source), corvane_core::slug(model));
}

ModelError unsupported_product(ModelId model, std::string product) {
  return ModelError::UnsupportedProduct{model, std::move(product)};
}

ModelError unsupported_hour(const ModelRunRequest& r, std::string reason) {
  return ModelError::UnsupportedForecastHour{r.model, r.cycle.hour_utc, r.forecast_hour, std::move(reason)};
}

bool in_catalogue_hours(const ModelRunRequest& r) {
  for (auto h : supported_forecast_hours(r.model, r.cycle.hour_utc)) {
    if (h == r.forecast_hour) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per-model rules: the URL function of each catalogue entry

namespace model_rules {

UrlResult hrrr_url(SourceId source, const ModelRunRequest& r, sv token) {
  const sv word = match_word(kHrrrWords, token).value_or(kHrrrDefaultWord);
  const bool alaska = r.model == M::HrrrAk;
  const sv domain = alaska ? "alaska" : "conus";
  const sv suffix = alaska ? ".ak.grib2" : ".grib2";
  const auto& d = r.cycle.date_yyyymmdd;
  const auto tail = fmt::format("hrrr.{}/{}/hrrr.t{:02}z.{}f{:02}{}", d, domain, r.cycle.hour_utc, word,
                                r.forecast_hour, suffix);
  switch (source) {
    case S::Nomads:
      return url(Endpoint::Nomads, "/pub/data/nccf/com/hrrr/prod/" + tail);
    case S::Aws:
      return url(Endpoint::HrrrBucket, "/" + tail);
    case S::Google:
      return url(Endpoint::GoogleStorage, "/high-resolution-rapid-refresh/" + tail);
    case S::Azure:
      return url(Endpoint::AzureHrrr, "/hrrr/" + tail);
    default:
      return placeholder(source, r.model);
  }
}

UrlResult gfs_url(SourceId source, const ModelRunRequest& r, sv token) {
  const auto family = match_word(kGfsWords, token);
  if (!family) return std::unexpected(unsupported_product(r.model, std::string(token)));
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  const std::string file = *family == kGfsSurfaceFlux
                               ? fmt::format("gfs.t{:02}z.sfluxgrbf{:03}.grib2", hh, r.forecast_hour)
                               : fmt::format("gfs.t{:02}z.{}.f{:03}", hh, *family, r.forecast_hour);
  switch (source) {
    case S::Nomads:
      return url(Endpoint::Nomads,
                 fmt::format("/pub/data/nccf/com/gfs/prod/gfs.{}/{:02}/atmos/{}", d, hh, file));
    case S::Aws:
      return url(Endpoint::GfsBucket, fmt::format("/gfs.{}/{:02}/atmos/{}", d, hh, file));
    case S::Google:
      return url(Endpoint::GoogleStorage,
                 fmt::format("/global-forecast-system/gfs.{}/{:02}/atmos/{}", d, hh, file));
    case S::Ncei: {
      const sv yyyy = sv(d).substr(0, 4), mm = sv(d).substr(4, 2), dd = sv(d).substr(6, 2);
      return url(Endpoint::NceiArchive,
                 fmt::format("/data/global-forecast-system/access/grid-004-0.5-degree/analysis/"
                             "{}{}/{}{}{}/gfs_4_{}{}{}_{:02}00_{:03}.grb2",
                             yyyy, mm, yyyy, mm, dd, yyyy, mm, dd, hh, r.forecast_hour));
    }
    default:
      return placeholder(source, r.model);
  }
}

UrlResult gdas_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (r.forecast_hour > 9) {
    return std::unexpected(
        unsupported_hour(r, "GDAS pgrb2 fields are wired for f000 through f009 in this v0.5 path"));
  }
  const auto family = match_word(kGdasWords, token);
  if (!family) return std::unexpected(unsupported_product(r.model, std::string(token)));
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  const auto tail =
      fmt::format("gdas.{}/{:02}/atmos/gdas.t{:02}z.{}.f{:03}", d, hh, hh, *family, r.forecast_hour);
  switch (source) {
    case S::Nomads:
      return url(Endpoint::Nomads, "/pub/data/nccf/com/gfs/prod/" + tail);
    case S::Aws:
      return url(Endpoint::GfsBucket, "/" + tail);
    default:
      return placeholder(source, r.model);
  }
}

bool gefs_hour_ok(std::uint16_t fh) {
  return (fh <= 240 && fh % 3 == 0) || (fh >= 246 && fh <= 384 && fh % 6 == 0);
}

UrlResult gefs_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (!gefs_hour_ok(r.forecast_hour)) {
    return std::unexpected(
        unsupported_hour(r, "GEFS pgrb2ap5 fields are expected every 3 hours through f384"));
  }
  sv directory = "pgrb2ap5", file_word = "pgrb2a.0p50", member = "gec00";
  if (contains(token, "pgrb2bp5") || contains(token, "pgrb2b") || contains(token, "secondary")) {
    directory = "pgrb2bp5";
    file_word = "pgrb2b.0p50";
  } else if (contains(token, "pgrb2sp25") || contains(token, "pgrb2s") || contains(token, "0p25") ||
             contains(token, "0_25")) {
    directory = "pgrb2sp25";
    file_word = "pgrb2s.0p25";
    member = "geavg";
  }
  for (sv seg : segments(token)) {
    if (is_one_of(seg, {"gec00", "geavg", "gespr"}) ||
        (seg.size() == 5 && seg.starts_with("gep") && all_ascii_digits(seg.substr(3)))) {
      member = seg;
      break;
    }
  }
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  const auto tail = fmt::format("gefs.{}/{:02}/atmos/{}/{}.t{:02}z.{}.f{:03}", d, hh, directory, member, hh,
                                file_word, r.forecast_hour);
  switch (source) {
    case S::Nomads:
      return url(Endpoint::Nomads, "/pub/data/nccf/com/gens/prod/" + tail);
    case S::Aws:
      return url(Endpoint::GefsBucket, "/" + tail);
    default:
      return placeholder(source, r.model);
  }
}

UrlResult aigfs_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Nomads) return placeholder(source, r.model);
  const auto level = match_word(kAigfsWords, token);
  if (!level) return std::unexpected(unsupported_product(r.model, std::string(token)));
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  return url(Endpoint::Nomads, fmt::format("/pub/data/nccf/com/aigfs/prod/aigfs.{}/{:02}/model/atmos/grib2/"
                                           "aigfs.t{:02}z.{}.f{:03}.grib2",
                                           d, hh, hh, *level, r.forecast_hour));
}

UrlResult ensstat_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Nomads) return placeholder(source, r.model);
  const sv level = contains(token, "pres") ? "pres" : "sfc";
  sv stat = "avg";
  for (sv seg : segments(token)) {
    if (is_one_of(seg, {"avg", "spr", "p10", "p50", "p90"})) {
      stat = seg;
      break;
    }
  }
  const sv name = r.model == M::Aigefs ? "aigefs" : "hgefs";
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  return url(Endpoint::Nomads,
             fmt::format("/pub/data/nccf/com/{}/prod/{}.{}/{:02}/ensstat/products/atmos/grib2/"
                         "{}.t{:02}z.{}.{}.f{:03}.grib2",
                         name, name, d, hh, name, hh, level, stat, r.forecast_hour));
}

std::string ecmwf_path(const ModelRunRequest& r, sv model_dir, sv stream) {
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  return fmt::format("/forecasts/{}/{:02}z/{}/0p25/{}/{}{:02}0000-{}h-{}-fc.grib2", d, hh, model_dir, stream,
                     d, hh, r.forecast_hour, stream);
}

UrlResult ecmwf_open_data_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Ecmwf) return placeholder(source, r.model);
  if (!in_catalogue_hours(r)) {
    const auto hh = r.cycle.hour_utc;
    const char* reason =
        (hh == 0 || hh == 12)
            ? "00/12z open-data runs expose 3-hourly steps to 144h, then 6-hourly steps to 360h"
        : (hh == 6 || hh == 18) ? "06/18z open-data runs expose 3-hourly steps to 144h only"
                                : "ECMWF open-data runs are currently expected at 00/06/12/18 UTC";
    return std::unexpected(unsupported_hour(r, reason));
  }
  const auto stream = match_word(kEcmwfWords, token);
  if (!stream) return std::unexpected(unsupported_product(r.model, std::string(token)));
  return url(Endpoint::EcmwfOpenData, ecmwf_path(r, "ifs", *stream));
}

bool aifs_open_data_hour_ok(std::uint8_t hh, std::uint16_t fh) {
  const bool three_hourly = fh <= 144 && fh % 3 == 0;
  if (hh == 0 || hh == 12) return three_hourly || (fh >= 150 && fh <= 360 && fh % 6 == 0);
  if (hh == 6 || hh == 18) return three_hourly;
  return false;
}

UrlResult aifs_url(SourceId source, const ModelRunRequest& r, sv token) {
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  switch (source) {
    case S::AifsInference:
      return fmt::format("aifs-inference://aifs/{}T{:02}Z/lead{:03}.nc", d, hh, r.forecast_hour);
    case S::Earth2Archive:
      return fmt::format("earth2-archive://aifs/{}T{:02}Z/lead{:03}.nc", d, hh, r.forecast_hour);
    case S::Ecmwf: {
      if (!aifs_open_data_hour_ok(hh, r.forecast_hour)) {
        return std::unexpected(unsupported_hour(
            r,
            "AIFS-Single open data follows the ECMWF open-data step cadence; use aifs-inference "
            "for experimental multi-year AIFS NetCDF runs"));
      }
      const auto stream = match_word(kAifsWords, token);
      if (!stream) return std::unexpected(unsupported_product(r.model, std::string(token)));
      return url(Endpoint::EcmwfOpenData, ecmwf_path(r, "aifs-single", *stream));
    }
    default:
      return placeholder(source, r.model);
  }
}

UrlResult rap_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (!in_catalogue_hours(r)) {
    return std::unexpected(unsupported_hour(
        r,
        "RAP publishes f000 through f021 on most cycles and f000 through f051 on 03/09/15/21z "
        "cycles"));
  }
  const auto word = match_word(kRapWords, token);
  if (!word) return std::unexpected(unsupported_product(r.model, std::string(token)));
  const auto tail = fmt::format("rap.{}/rap.t{:02}z.{}f{:02}.grib2", r.cycle.date_yyyymmdd, r.cycle.hour_utc,
                                *word, r.forecast_hour);
  switch (source) {
    case S::Nomads:
      return url(Endpoint::Nomads, "/pub/data/nccf/com/rap/prod/" + tail);
    case S::Aws:
      return url(Endpoint::RapBucket, "/" + tail);
    default:
      return placeholder(source, r.model);
  }
}

UrlResult nam_url(SourceId source, const ModelRunRequest& r, sv token) {
  const auto name_template = match_word(kNamWords, token);
  if (!name_template) return std::unexpected(unsupported_product(r.model, std::string(token)));
  const auto file = fmt::format(fmt::runtime(*name_template), r.cycle.hour_utc, r.forecast_hour);
  const auto tail = fmt::format("nam.{}/{}", r.cycle.date_yyyymmdd, file);
  switch (source) {
    case S::Nomads:
      return url(Endpoint::Nomads, "/pub/data/nccf/com/nam/prod/" + tail);
    case S::Aws:
      return url(Endpoint::NamBucket, "/" + tail);
    default:
      return placeholder(source, r.model);
  }
}

UrlResult hiresw_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Nomads) return placeholder(source, r.model);
  std::string core(token.substr(0, token.find('/')));
  // Collapse "__" pairs in one left-to-right pass.
  {
    std::string collapsed;
    for (std::size_t i = 0; i < core.size(); ++i) {
      collapsed.push_back(core[i]);
      if (core[i] == '_' && i + 1 < core.size() && core[i + 1] == '_') ++i;
    }
    core = std::move(collapsed);
  }
  bool member2 = false;
  if (is_one_of(core, {"arw", "arw_2p5km", "arw_2_5km"})) {
    core = "arw_2p5km";
  } else if (is_one_of(core, {"fv3", "fv3_2p5km", "fv3_2_5km"})) {
    core = "fv3_2p5km";
  } else if (is_one_of(core, {"mem2arw", "arwmem2", "arw_mem2", "arwmem2_2p5km", "arw_mem2_2p5km"})) {
    core = "arw_5km";
    member2 = true;
  }
  std::string domain = "conus";
  for (sv seg : segments(token)) {
    if (is_one_of(seg, {"ak", "hi", "pr", "guam", "conus", "akmem2", "alaska", "himem2", "hawaii", "prmem2",
                        "conusmem2"})) {
      domain = seg;
      break;
    }
  }
  if (domain == "alaska") {
    domain = "ak";
  } else if (domain == "hawaii") {
    domain = "hi";
  } else if (member2 && is_one_of(domain, {"ak", "hi", "pr", "conus"})) {
    domain += "mem2";
  }
  return url(Endpoint::Nomads,
             fmt::format("/pub/data/nccf/com/hiresw/prod/hiresw.{}/hiresw.t{:02}z.{}.f{:02}.{}.grib2",
                         r.cycle.date_yyyymmdd, r.cycle.hour_utc, core, r.forecast_hour, domain));
}

UrlResult href_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Nomads) return placeholder(source, r.model);
  if (!in_catalogue_hours(r)) {
    return std::unexpected(unsupported_hour(r, "HREF CONUS ensprod files are expected for f01 through f48"));
  }
  sv kind = "sprd";
  for (sv seg : segments(token)) {
    if (is_one_of(seg, {"avrg", "ffri", "lpmm", "mean", "pmmn", "prob", "sprd", "eas"})) {
      kind = seg;
      break;
    }
  }
  return url(Endpoint::Nomads,
             fmt::format("/pub/data/nccf/com/href/prod/href.{}/ensprod/href.t{:02}z.{}.{}.f{:02}.grib2",
                         r.cycle.date_yyyymmdd, r.cycle.hour_utc, "conus", kind, r.forecast_hour));
}

// A perturbation member is n or p followed by its number; the control is "ctl". Requiring the
// digits keeps a core word such as "nmb" or a grid word such as "pgrb132" from being taken for
// the member.
bool is_sref_member(sv seg) {
  if (seg == "ctl") return true;
  return seg.size() >= 2 && (seg[0] == 'n' || seg[0] == 'p') && all_ascii_digits(seg.substr(1));
}

UrlResult sref_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Nomads) return placeholder(source, r.model);
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  const auto segs = segments(token);
  auto first_grid = [&]() -> sv {
    for (sv seg : segs) {
      if (seg.starts_with("pgrb")) return seg;
    }
    return {};
  };
  if (token.starts_with("ensprod") || contains(token, "mean") || contains(token, "spread")) {
    sv grid = first_grid();
    if (grid.empty()) grid = "pgrb212";
    sv stat = "mean";
    for (sv seg : segs) {
      if (is_one_of(seg, {"max", "min", "p10", "p25", "p50", "p75", "p90", "mean", "prob", "spread"})) {
        stat = seg;
        break;
      }
    }
    const sv cadence = contains(token, "1hrly") ? "1hrly" : "3hrly";
    return url(Endpoint::Nomads,
               fmt::format("/pub/data/nccf/com/sref/prod/sref.{}/{:02}/ensprod/sref.t{:02}z.{}.{}_{}.grib2",
                           d, hh, hh, grid, stat, cadence));
  }
  sv core = "arw";
  for (sv seg : segs) {
    if (seg == "arw" || seg == "nmb") {
      core = seg;
      break;
    }
  }
  sv member = "ctl";
  for (sv seg : segs) {
    if (is_sref_member(seg)) {
      member = seg;
      break;
    }
  }
  sv grid = first_grid();
  if (grid.empty()) grid = "pgrb132";
  return url(Endpoint::Nomads,
             fmt::format("/pub/data/nccf/com/sref/prod/sref.{}/{:02}/pgrb/sref_{}.t{:02}z.{}.{}.f{:02}.grib2",
                         d, hh, core, hh, grid, member, r.forecast_hour));
}

UrlResult analysis_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Nomads) return placeholder(source, r.model);
  const auto field = match_word(kAnalysisWords, token);
  if (!field) return std::unexpected(unsupported_product(r.model, std::string(token)));
  const sv name = r.model == M::Rtma ? "rtma" : "urma";
  return url(Endpoint::Nomads,
             fmt::format("/pub/data/nccf/com/{}/prod/{}2p5.{}/{}2p5.t{:02}z.{}.grb2_wexp", name, name,
                         r.cycle.date_yyyymmdd, name, r.cycle.hour_utc, *field));
}

UrlResult nbm_url(SourceId source, const ModelRunRequest& r, sv token) {
  const auto segs = segments(token);
  sv group = "core";
  for (sv seg : segs) {
    if (is_one_of(seg, {"core", "qmd", "global", "ak", "co", "hi", "pr", "gu", "oc"})) {
      group = seg;
      break;
    }
  }
  sv domain = "co";
  for (sv seg : segs) {
    if (is_one_of(seg, {"ak", "co", "hi", "pr", "gu", "oc", "guam", "conus", "hawaii", "global"})) {
      domain = seg;
      break;
    }
  }
  if (domain == "guam")
    domain = "gu";
  else if (domain == "hawaii")
    domain = "hi";
  else if (domain == "conus")
    domain = "co";
  const auto& d = r.cycle.date_yyyymmdd;
  const auto hh = r.cycle.hour_utc;
  const auto file = fmt::format("blend.t{:02}z.{}.f{:03}.{}.grib2", hh, group, r.forecast_hour, domain);
  const auto tail = fmt::format("blend.{}/{:02}/{}/{}", d, hh, group, file);
  switch (source) {
    case S::Nomads:
      return url(Endpoint::Nomads, "/pub/data/nccf/com/blend/prod/" + tail);
    case S::Aws:
      return url(Endpoint::NbmBucket, "/" + tail);
    default:
      return placeholder(source, r.model);
  }
}

UrlResult rrfs_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Aws) return placeholder(source, r.model);
  std::span<const ProductWordRule> rules;
  sv folder;
  switch (r.model) {
    case M::RrfsA:
      rules = kRrfsAWords;
      folder = "rrfs_a/rrfs";
      break;
    case M::RrfsPublic:
      rules = kRrfsPublicWords;
      folder = "rrfs_public/rrfs";
      break;
    default:
      rules = kFireWxWords;
      folder = "rrfs_public/firewx";
      break;
  }
  const auto name_template = match_word(rules, token);
  if (!name_template) return std::unexpected(unsupported_product(r.model, std::string(token)));
  const auto file = fmt::format(fmt::runtime(*name_template), r.forecast_hour);
  const auto hh = r.cycle.hour_utc;
  return url(Endpoint::RrfsBucket,
             fmt::format("/{}.{}/{:02}/rrfs.t{:02}z.{}", folder, r.cycle.date_yyyymmdd, hh, hh, file));
}

UrlResult refs_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Aws) return placeholder(source, r.model);
  sv region = contains(token, "puerto_rico") ? "pr" : "";
  sv kind;
  for (sv seg : segments(token)) {
    if (seg == "ak" || seg == "alaska")
      region = "ak";
    else if (seg == "hi" || seg == "hawaii")
      region = "hi";
    else if (seg == "pr")
      region = "pr";
    else if (seg == "conus")
      region = "conus";
    else if (is_one_of(seg, {"avg", "avrg", "average"}))
      kind = "avrg";
    else if (seg == "eas")
      kind = "eas";
    else if (is_one_of(seg, {"pmm", "pmmn", "probabilitymatchedmean"}))
      kind = "pmmn";
    else if (seg == "sprd" || seg == "spread")
      kind = "sprd";
    else if (seg == "prob" || seg == "probability")
      kind = "prob";
    else if (seg == "mean")
      kind = "mean";
    else if (seg == "lpmm")
      kind = "lpmm";
    else if (seg == "ffri")
      kind = "ffri";
  }
  if (region.empty()) region = "conus";
  if (kind.empty() || (kind == "ffri" && region != "conus")) {
    return std::unexpected(unsupported_product(r.model, std::string(token)));
  }
  const auto hh = r.cycle.hour_utc;
  return url(Endpoint::RrfsBucket,
             fmt::format("/rrfs_public/refs.{}/{:02}/enspost/refs.t{:02}z.{}.f{:02}.{}.grib2",
                         r.cycle.date_yyyymmdd, hh, hh, kind, r.forecast_hour, region));
}

// ---------------------------------------------------------------------------------------------
// WRF archive

bool is_dataset_id(sv text) {  // "d" followed by six ASCII digits
  return text.size() == 7 && text[0] == 'd' && all_ascii_digits(text.substr(1));
}
bool is_wrf_domain(sv text) {  // "d" followed by two ASCII digits
  return text.size() == 3 && text[0] == 'd' && all_ascii_digits(text.substr(1));
}

struct WrfCategory {
  sv token, directory, prefix;
  bool three_hourly;
};
constexpr std::array<WrfCategory, 4> kWrfCategories = {{
    {"hist2d", "hist2D", "wrf2d_d01", false},
    {"hist3d", "hist3D", "wrf3d_d01", true},
    {"future2d", "future2D", "wrf2d_d01", false},
    {"future3d", "future3D", "wrf3d_d01", true},
}};

// Advances an eight-digit date by whole days, one day at a time.
std::optional<std::string> advance_date(std::string date, unsigned days) {
  for (unsigned i = 0; i < days; ++i) {
    if (date.size() != 8 || !all_ascii_digits(date)) return std::nullopt;
    unsigned year = std::stoul(date.substr(0, 4));
    unsigned month = std::stoul(date.substr(4, 2));
    unsigned day = std::stoul(date.substr(6, 2));
    if (day >= corvane_core::days_in_month(year, month)) {
      day = 1;
      if (month == 12) {
        month = 1;
        ++year;
      } else {
        ++month;
      }
    } else {
      ++day;
    }
    date = fmt::format("{:04}{:02}{:02}", year, month, day);
  }
  // A year past 9999 no longer fits the file layout.
  if (date.size() != 8) return std::nullopt;
  return date;
}

UrlResult wrf_url(SourceId source, const ModelRunRequest& r, sv token) {
  if (source != S::Gdex) return placeholder(source, r.model);
  const auto split = token.find('_');
  const sv head = token.substr(0, split);
  const sv rest = split == sv::npos ? sv() : token.substr(split + 1);
  sv dataset;
  sv domain;
  const WrfCategory* category = nullptr;
  if (split != sv::npos && is_dataset_id(head) && is_wrf_domain(rest)) {
    dataset = head;
    domain = rest;
  } else if (split != sv::npos && is_dataset_id(head)) {
    for (const auto& c : kWrfCategories) {
      if (c.token == rest) category = &c;
    }
    if (category == nullptr) return std::unexpected(unsupported_product(r.model, r.product));
    dataset = head;
  } else if (token == "d612005") {
    dataset = token;
    category = &kWrfCategories[0];
  } else if (is_dataset_id(token)) {
    dataset = token;
    domain = "d01";
  } else {
    return std::unexpected(unsupported_product(r.model, r.product));
  }

  const unsigned total = unsigned{r.cycle.hour_utc} + unsigned{r.forecast_hour};
  const unsigned valid_hour = total % 24;
  std::string date = r.cycle.date_yyyymmdd;
  if (total / 24 > 0) {
    auto advanced = advance_date(std::move(date), total / 24);
    if (!advanced) {
      return std::unexpected(unsupported_hour(
          r, "wrfout archive timestamp rollover exceeded the supported date arithmetic path"));
    }
    date = std::move(*advanced);
  }
  if (category != nullptr && category->three_hourly && valid_hour % 3 != 0) {
    return std::unexpected(unsupported_hour(
        r,
        fmt::format(
            "WRF GDEX product '{}' is published every {} hours; requested valid time {:02}Z is off cadence",
            category->directory, 3, valid_hour)));
  }
  const sv dv(date);
  const sv yyyy = dv.substr(0, std::min<std::size_t>(4, dv.size()));
  const sv mm = dv.size() > 4 ? dv.substr(4, 2) : sv();
  const sv dd = dv.size() > 6 ? dv.substr(6, 2) : sv();
  if (category == nullptr) {
    return url(Endpoint::GdexFileServer,
               fmt::format("/thredds/fileServer/files/{}/{}{}/wrfout_{}_{}-{}-{}_{:02}:00:00.nc", dataset,
                           yyyy, mm, domain, yyyy, mm, dd, valid_hour));
  }
  return url(Endpoint::GdexFileServer,
             fmt::format("/thredds/fileServer/files/g/{}/{}/{}{}/{}_{}-{}-{}_{:02}:00:00.nc", dataset,
                         category->directory, yyyy, mm, category->prefix, yyyy, mm, dd, valid_hour));
}

}  // namespace model_rules

// ---------------------------------------------------------------------------------------------

std::string_view endpoint_base(Endpoint endpoint) {
  return kEndpointBases[static_cast<std::size_t>(endpoint)];
}

std::span<const ProductWordRule> product_word_rules(ModelId model) {
  return model_catalog_entry(model).product_words;
}

std::string normalize_token(std::string_view text) {
  const sv trimmed = corvane_core::trim_unicode_whitespace(text);
  std::string out;
  out.reserve(trimmed.size());
  for (char c : trimmed) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == ' ' || c == '-' || c == '.') {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace {

// Product text reaches URL paths: a byte that would end the path ('?', '#'), escape it ('%'),
// change how it parses (other reserved and unsafe characters, blanks, controls, NUL) or lies
// outside ASCII would make the URL name a resource other than the one asked for.
bool is_url_safe_token(sv token) {
  for (const char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("?#%[]@!$&'()*+,;=:\\\"<>^`{|}").find(c) != sv::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, ModelError> build_grib_url(SourceId source, const ModelRunRequest& request) {
  const std::string token = normalize_token(request.product);
  if (!is_url_safe_token(token)) return std::unexpected(unsupported_product(request.model, request.product));
  return model_catalog_entry(request.model).url(source, request, token);
}

std::expected<std::vector<ResolvedUrl>, ModelError> resolve_urls(const ModelRunRequest& request) {
  std::vector<ResolvedUrl> resolved;
  std::optional<ModelError> first_error;
  for (const auto& entry : model_catalog_entry(request.model).sources) {
    auto built = build_grib_url(entry.id, request);
    if (!built) {
      if (!first_error) first_error = std::move(built.error());
      continue;
    }
    if (built->size() >= kUnsupportedUrlPrefix.size() && built->starts_with(kUnsupportedUrlPrefix)) {
      continue;
    }
    ResolvedUrl item{entry.id, std::move(*built), std::nullopt};
    if (entry.idx_available) item.idx_url = fmt::format("{}.idx", item.grib_url);
    resolved.push_back(std::move(item));
  }
  if (!resolved.empty()) {
    sort_by_source_priority(request.model, resolved, [](const ResolvedUrl& u) { return u.source; });
    return resolved;
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return std::unexpected(ModelError(ModelError::UnsupportedProduct{request.model, request.product}));
}

}  // namespace corvane_models
