#include "models/catalogue.hpp"

#include <array>

namespace corvane_models {

namespace {

using M = ModelId;
using S = SourceId;
using RF = RuntimeFamily;
using EM = EnsembleMode;

constexpr std::array<std::uint8_t, 24> kHourly = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                  12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
constexpr std::array<std::uint8_t, 4> kSynoptic = {0, 6, 12, 18};
constexpr std::array<std::uint8_t, 2> kTwiceDaily = {0, 12};
constexpr std::array<std::uint8_t, 4> kSrefHours = {3, 9, 15, 21};
constexpr std::array<std::uint8_t, 8> kThreeHourly = {0, 3, 6, 9, 12, 15, 18, 21};

constexpr std::string_view kOperationalNomads = "Operational NOMADS feed";
constexpr std::string_view kOperationalNomadsGrib2 = "Operational NOMADS GRIB2 feed";
constexpr std::string_view kNoaaS3 = "NOAA public S3 open-data archive";

constexpr std::array<SourceCatalogEntry, 4> kHrrrSources = {{
    {S::Nomads, 1, true, 48, kOperationalNomads},
    {S::Aws, 2, true, std::nullopt, "AWS open data archive"},
    {S::Google, 3, true, std::nullopt, "Google mirror"},
    {S::Azure, 4, false, std::nullopt, "Azure mirror without .idx coverage"},
}};
constexpr std::array<SourceCatalogEntry, 4> kGfsSources = {{
    {S::Nomads, 1, true, 48, kOperationalNomads},
    {S::Aws, 2, true, std::nullopt, "AWS open data archive"},
    {S::Google, 3, true, std::nullopt, "Google mirror"},
    {S::Ncei, 4, false, std::nullopt, "Historical NCEI archive"},
}};
// gdas, rap, nam, nbm
constexpr std::array<SourceCatalogEntry, 2> kNomadsAwsSources = {{
    {S::Nomads, 1, true, 72, kOperationalNomadsGrib2},
    {S::Aws, 2, true, std::nullopt, kNoaaS3},
}};
constexpr std::array<SourceCatalogEntry, 2> kGefsSources = {{
    {S::Nomads, 1, true, 48, "Operational NOAA GEFS feed"},
    {S::Aws, 2, true, std::nullopt, "NOAA GEFS AWS open-data archive"},
}};
constexpr std::array<SourceCatalogEntry, 1> kNomadsOnlySources = {{
    {S::Nomads, 1, true, 72, kOperationalNomadsGrib2},
}};
constexpr std::array<SourceCatalogEntry, 1> kEcmwfSources = {{
    {S::Ecmwf, 1, false, std::nullopt, "ECMWF open data"},
}};
constexpr std::array<SourceCatalogEntry, 3> kAifsSources = {{
    {S::Ecmwf, 1, false, std::nullopt, "ECMWF AIFS Single v2 open-data GRIB2 feed"},
    {S::AifsInference, 2, false, std::nullopt,
     "Local NetCDF archive disseminated by an active AIFS-v2 inference harness"},
    {S::Earth2Archive, 3, false, std::nullopt,
     "Legacy local NetCDF archive name for Earth2Studio or older inference harnesses"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRrfsASources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA RRFS AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRrfsPublicSources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA RRFS public prototype AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRefsSources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA REFS ensemble post-processing AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kRrfsFireWxSources = {{
    {S::Aws, 1, true, std::nullopt, "NOAA RRFS public fire-weather nest AWS bucket"},
}};
constexpr std::array<SourceCatalogEntry, 1> kWrfSources = {{
    {S::Gdex, 1, false, std::nullopt, "UCAR GDEX THREDDS fileServer"},
}};

constexpr std::array<ModelCatalogEntry, corvane_core::kModelCount> kCatalog = {{
    {M::Hrrr, "HRRR 3 km CONUS rapid-refresh forecast", "sfc", kHourly, 48, kHrrrSources, RF::Grib2Forecast,
     EM::Deterministic},
    {M::HrrrAk, "HRRR Alaska rapid-refresh forecast", "sfc", kHourly, 48, kHrrrSources, RF::Grib2Forecast,
     EM::Deterministic},
    {M::Gfs, "GFS global 0.25 degree atmospheric grid", "pgrb2.0p25", kSynoptic, 384, kGfsSources,
     RF::Grib2Forecast, EM::Deterministic},
    {M::Gdas, "GDAS global data-assimilation analysis/forecast grids", "pgrb2.0p25", kSynoptic, 9,
     kNomadsAwsSources, RF::Grib2Forecast, EM::Deterministic},
    {M::Gefs, "GEFS global 0.5 degree ensemble forecast", "pgrb2ap5/gec00", kSynoptic, 384, kGefsSources,
     RF::Grib2Forecast, EM::MemberGribFiles},
    {M::Aigfs, "NOAA AI-GFS global data-driven forecast", "sfc", kSynoptic, 384, kNomadsOnlySources,
     RF::Grib2Forecast, EM::Deterministic},
    {M::Aigefs, "NOAA AI-GEFS ensemble-stat global data-driven forecast", "sfc/avg", kSynoptic, 384,
     kNomadsOnlySources, RF::Grib2Forecast, EM::MemberGribFiles},
    {M::Hgefs, "NOAA HGEFS hybrid AI/GEFS ensemble-stat global forecast", "sfc/avg", kSynoptic, 240,
     kNomadsOnlySources, RF::Grib2Forecast, EM::MemberGribFiles},
    {M::EcmwfOpenData, "ECMWF IFS Cycle 50r1 open-data 0.25 degree feed", "oper", kSynoptic, 360,
     kEcmwfSources, RF::Grib2Forecast, EM::Deterministic},
    {M::Aifs, "ECMWF AIFS Single v2 open-data and Earth2Archive forecast", "oper", kSynoptic, 43848,
     kAifsSources, RF::Grib2Forecast, EM::Deterministic},
    {M::Rap, "RAP hourly North America forecast grids", "awp130pgrb", kHourly, 51, kNomadsAwsSources,
     RF::Grib2Forecast, EM::Deterministic},
    {M::Nam, "NAM CONUS/North America/nest regional forecast grids", "awip12", kSynoptic, 84,
     kNomadsAwsSources, RF::Grib2Forecast, EM::Deterministic},
    {M::Hiresw, "HIRESW high-resolution regional ARW/FV3 forecast grids", "arw_2p5km/conus", kTwiceDaily, 48,
     kNomadsOnlySources, RF::Grib2Forecast, EM::MemberGribFiles},
    {M::Href, "HREF CONUS ensemble products", "ensprod/conus/sprd", kSynoptic, 48, kNomadsOnlySources,
     RF::Grib2Forecast, EM::MemberGribFiles},
    {M::Sref, "SREF regional ensemble member/statistic forecast grids", "ensprod/pgrb212/mean_3hrly",
     kSrefHours, 87, kNomadsOnlySources, RF::Grib2Forecast, EM::MemberGribFiles},
    {M::Rtma, "RTMA 2.5 km hourly surface analysis", "2dvaranl_ndfd", kHourly, 0, kNomadsOnlySources,
     RF::Grib2Forecast, EM::Deterministic},
    {M::Urma, "URMA 2.5 km hourly surface analysis", "2dvaranl_ndfd", kHourly, 0, kNomadsOnlySources,
     RF::Grib2Forecast, EM::Deterministic},
    {M::Nbm, "National Blend of Models gridded core forecast", "core/co", kHourly, 264, kNomadsAwsSources,
     RF::Grib2Forecast, EM::Deterministic},
    {M::RrfsA, "RRFS-A AWS open data feed with CONUS/NA/HI/PR variants", "prs-conus", kHourly, 60,
     kRrfsASources, RF::Grib2Forecast, EM::Deterministic},
    {M::RrfsPublic, "RRFS public prototype 3 km CONUS deterministic forecast", "prs-conus", kThreeHourly, 60,
     kRrfsPublicSources, RF::Grib2Forecast, EM::Deterministic},
    {M::Refs, "REFS RRFS ensemble post-processed mean/spread/probability products", "mean-conus", kSynoptic,
     60, kRefsSources, RF::Grib2Forecast, EM::MemberGribFiles},
    {M::RrfsFireWx, "RRFS public 1.5 km fire-weather nest deterministic forecast", "2dfld-firewx", kSynoptic,
     36, kRrfsFireWxSources, RF::Grib2Forecast, EM::Deterministic},
    {M::WrfGdex, "WRF NetCDF/wrfout datasets; UCAR GDEX is one supported source", "d612005-hist2d", kHourly,
     0, kWrfSources, RF::WrfNetcdfArchive, EM::Deterministic},
}};

// Appends first, first+step, ... up to and including last.
void append_range(std::vector<std::uint16_t>& out, unsigned first, unsigned last, unsigned step) {
  for (unsigned h = first; h <= last; h += step) out.push_back(static_cast<std::uint16_t>(h));
}

bool is_hrrr_pair(ModelId m) {
  return m == M::Hrrr || m == M::HrrrAk;
}

}  // namespace

std::string_view runtime_family_text(RuntimeFamily family) {
  switch (family) {
    case RF::Grib2Forecast:
      return "grib2_forecast";
    case RF::LocalNetcdfForecast:
      return "local_netcdf_forecast";
    case RF::WrfNetcdfArchive:
      return "wrf_netcdf_archive";
  }
  return "grib2_forecast";
}

std::string_view ensemble_mode_text(EnsembleMode mode) {
  switch (mode) {
    case EM::Deterministic:
      return "deterministic";
    case EM::MemberGribFiles:
      return "member_grib_files";
    case EM::MemberDimensionNetcdf:
      return "member_dimension_netcdf";
  }
  return "deterministic";
}

std::span<const ModelCatalogEntry> model_catalog() {
  return kCatalog;
}

const ModelCatalogEntry& model_catalog_entry(ModelId model) {
  return kCatalog[static_cast<std::size_t>(model)];
}

std::uint8_t source_priority_rank(ModelId model, SourceId source) {
  for (const auto& entry : model_catalog_entry(model).sources) {
    if (entry.id == source) return entry.priority;
  }
  return 255;
}

std::vector<std::uint16_t> supported_forecast_hours(ModelId model, std::uint8_t cycle_hour) {
  std::vector<std::uint16_t> hours;
  const bool synoptic = cycle_hour == 0 || cycle_hour == 6 || cycle_hour == 12 || cycle_hour == 18;
  switch (model) {
    case M::Hrrr:
    case M::HrrrAk:
      append_range(hours, 0, cycle_hour % 6 == 0 ? 48 : 18, 1);
      break;
    case M::Gfs:
      append_range(hours, 0, 120, 1);
      append_range(hours, 123, 384, 3);
      break;
    case M::Gdas:
      append_range(hours, 0, 9, 1);
      break;
    case M::Gefs:
      append_range(hours, 0, 240, 3);
      append_range(hours, 246, 384, 6);
      break;
    case M::Aigfs:
    case M::Aigefs:
      append_range(hours, 0, 384, 6);
      break;
    case M::Hgefs:
      append_range(hours, 0, 240, 6);
      break;
    case M::EcmwfOpenData:
      if (cycle_hour == 0 || cycle_hour == 12) {
        append_range(hours, 0, 144, 3);
        append_range(hours, 150, 360, 6);
      } else if (cycle_hour == 6 || cycle_hour == 18) {
        append_range(hours, 0, 144, 3);
      }
      break;
    case M::Aifs:
      if (synoptic) append_range(hours, 0, 43848, 6);
      break;
    case M::Rap:
      append_range(hours, 0,
                   (cycle_hour == 3 || cycle_hour == 9 || cycle_hour == 15 || cycle_hour == 21) ? 51 : 21, 1);
      break;
    case M::Nam:
      append_range(hours, 0, 36, 1);
      append_range(hours, 39, 84, 3);
      break;
    case M::Hiresw:
      append_range(hours, 0, 48, 1);
      break;
    case M::Href:
      append_range(hours, 1, 48, 1);
      break;
    case M::Sref:
      append_range(hours, 0, 87, 3);
      break;
    case M::Rtma:
    case M::Urma:
      hours.push_back(0);
      break;
    case M::Nbm:
      append_range(hours, 1, 264, 1);
      break;
    case M::RrfsA:
    case M::RrfsPublic:
      append_range(hours, 0, 60, 1);
      break;
    case M::Refs:
      append_range(hours, 1, 60, 1);
      break;
    case M::RrfsFireWx:
      append_range(hours, 0, 36, 1);
      break;
    case M::WrfGdex:
      append_range(hours, 0, 23, 1);
      break;
  }
  return hours;
}

bool selector_supported_for_model(const corvane_core::FieldSelector& selector, ModelId model) {
  using F = corvane_core::CanonicalField;
  using V = corvane_core::VerticalSelector::Kind;
  using P = corvane_core::FieldProduct::Kind;

  // Gate 1: the statistical product.
  const P product = selector.product.kind;
  if (product == P::Default) {
    if (model == M::Href) return false;
  } else {
    bool allowed = false;
    switch (model) {
      case M::Gefs:
        allowed = product == P::EnsembleMean || product == P::EnsembleStandardDeviation ||
                  product == P::EnsembleSpread;
        break;
      case M::Aigefs:
      case M::Hgefs:
        allowed = product == P::EnsembleStandardDeviation || product == P::EnsembleSpread;
        break;
      case M::Href:
      case M::Refs:
        allowed = product == P::EnsembleMean || product == P::EnsembleSpread || product == P::Probability;
        break;
      case M::Sref:
        allowed = product == P::Probability;
        break;
      case M::Nbm:
        allowed = true;
        break;
      default:
        allowed = false;
        break;
    }
    if (!allowed) return false;
  }

  // Gate 2: vertical placement and field.
  const F field = selector.field;
  const auto& vertical = selector.vertical;
  const bool reflectivity_set = is_hrrr_pair(model) || model == M::RrfsA || model == M::RrfsPublic ||
                                model == M::Refs || model == M::RrfsFireWx || model == M::WrfGdex;
  switch (vertical.kind) {
    case V::IsobaricHpa: {
      if (model == M::Rtma || model == M::Urma || model == M::Nbm) return false;
      const auto hpa = vertical.value;
      switch (field) {
        case F::GeopotentialHeight:
        case F::Temperature:
        case F::RelativeHumidity:
        case F::AbsoluteVorticity:
        case F::UWind:
        case F::VWind:
          return hpa == 200 || hpa == 250 || hpa == 300 || hpa == 500 || hpa == 700 || hpa == 850;
        case F::Dewpoint:
          return hpa == 700 || hpa == 850;
        default:
          return false;
      }
    }
    case V::Surface:
      switch (field) {
        case F::CategoricalRain:
        case F::CategoricalFreezingRain:
        case F::CategoricalIcePellets:
        case F::CategoricalSnow:
          return is_hrrr_pair(model) || model == M::Gfs || model == M::Gdas || model == M::RrfsA ||
                 model == M::RrfsPublic || model == M::RrfsFireWx;
        case F::TotalPrecipitation:
        case F::ProbabilityOfPrecipitation:
        case F::Visibility:
          return true;
        case F::LandSeaMask:
          return model == M::EcmwfOpenData;
        default:
          return false;
      }
    case V::MeanSeaLevel:
      return field == F::PressureReducedToMeanSeaLevel;
    case V::HeightAboveGroundMeters:
      switch (vertical.value) {
        case 2:
          return field == F::Temperature || field == F::RelativeHumidity || field == F::Dewpoint;
        case 10:
          return field == F::UWind || field == F::VWind || field == F::WindSpeed || field == F::WindGust;
        case 8:
          return field == F::SmokeMassDensity && is_hrrr_pair(model);
        case 1000:
          return field == F::RadarReflectivity && reflectivity_set;
        default:
          return false;
      }
    case V::HeightAboveGroundLayerMeters:
      return field == F::UpdraftHelicity && vertical.bottom_m() == 2000 && vertical.top_m() == 5000 &&
             (is_hrrr_pair(model) || model == M::Href || model == M::RrfsA || model == M::RrfsPublic ||
              model == M::Refs || model == M::RrfsFireWx || model == M::WrfGdex);
    case V::HybridLevel:
      return (field == F::Pressure || field == F::SmokeMassDensity) && vertical.value >= 1 &&
             vertical.value <= 50 && is_hrrr_pair(model);
    case V::EntireAtmosphere:
      switch (field) {
        case F::TotalCloudCover:
        case F::LowCloudCover:
        case F::MiddleCloudCover:
        case F::HighCloudCover:
        case F::PrecipitableWater:
          return true;
        case F::CompositeReflectivity:
          return reflectivity_set;
        case F::ColumnIntegratedSmoke:
          return is_hrrr_pair(model);
        default:
          return false;
      }
    case V::NominalTop:
      return field == F::SimulatedInfraredBrightnessTemperature && is_hrrr_pair(model);
  }
  return false;
}

std::string_view default_canonical_bundle_product(ModelId model,
                                                  corvane_core::CanonicalBundleDescriptor descriptor) {
  using D = corvane_core::CanonicalBundleDescriptor;
  const bool surface = descriptor == D::SurfaceAnalysis;
  const bool pressure = descriptor == D::PressureAnalysis;
  switch (model) {
    case M::Hrrr:
    case M::HrrrAk:
      return surface ? "sfc" : pressure ? "prs" : "nat";
    case M::Aigfs:
      return pressure ? "pres" : "sfc";
    case M::Aigefs:
    case M::Hgefs:
      return pressure ? "pres/avg" : "sfc/avg";
    case M::Nam:
      return descriptor == D::NativeAnalysis ? "awip12" : "awip3d";
    case M::RrfsA:
      return pressure ? "prs-na" : "nat-na";
    case M::RrfsPublic:
      return surface ? "2dfld-conus" : "prs-conus";
    case M::RrfsFireWx:
      return pressure ? "prs-firewx" : "2dfld-firewx";
    case M::WrfGdex:
      return surface ? "d612005-hist2d" : "d612005-hist3d";
    default:
      return model_catalog_entry(model).default_product;
  }
}

}  // namespace corvane_models
