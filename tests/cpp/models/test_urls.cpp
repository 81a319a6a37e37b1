// URL rules per model and source, check order, and resolution into fetch order.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "models/catalogue.hpp"
#include "models/urls.hpp"

namespace {

using corvane_core::CycleSpec;
using corvane_core::ModelId;
using corvane_core::ModelRunRequest;
using corvane_core::SourceId;
using corvane_models::Endpoint;
using M = ModelId;
using S = SourceId;

// Nothing is validated here: date, hour, lead and product go into the request exactly as passed,
// which is how a seven-digit date or a lead of 43848 hours can reach the rules. Both strings are
// taken by value and moved on, so callers may pass literals, temporaries or named strings alike.
ModelRunRequest request(ModelId model, std::string date, std::uint8_t hour, std::uint16_t fh,
                        std::string product) {
  // Built field by field so that tests can also hand the URL builder hours the public
  // constructor would refuse.
  ModelRunRequest r;
  r.model = model;
  r.cycle = CycleSpec{std::move(date), hour};
  r.forecast_hour = fh;
  r.product = std::move(product);
  return r;
}

// One row of the URL table. Rows are brace-initialised by position, so reordering or inserting a
// field shifts the meaning of the rows below. The text members are plain pointers, which is fine
// for string literals because they outlive the copies GoogleTest keeps of each parameter.
struct UrlCase {
  ModelId model;
  const char* date;
  std::uint8_t hour;
  // Sixteen bits are needed here: the Earth2 archive row uses a lead of 43848 hours, far beyond an
  // eight-bit value but still below the limit of 65535.
  std::uint16_t fh;
  // Raw caller text, before any normalising. Rows vary case, padding and separators on purpose: "
  // PRESSURE " must still select wrfprs, and "1_00" must select pgrb2.1p00.
  const char* product;
  SourceId source;
  std::optional<Endpoint> endpoint;  // none for archive pseudo-URLs
  // With an endpoint, this is the part after the host and starts with a slash. Without one, it is
  // the complete pseudo-URL including its scheme.
  const char* path;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// UrlCase; otherwise a failing row is printed as raw bytes. The hour is cast to int because a
// std::uint8_t would be streamed as a character, not a number.
void PrintTo(const UrlCase& c, std::ostream* os) {
  *os << corvane_core::slug(c.model) << " " << c.date << " " << int(c.hour) << "z f" << c.fh << " '"
      << c.product << "' " << corvane_core::slug(c.source);
}

// The base comes from the library's own endpoint_base, so a row checks which endpoint was chosen
// and the exact path, but not the spelling of the host. A wrong host text in endpoint_base would
// change both sides alike and go unnoticed here.
std::string expected_url(const UrlCase& c) {
  if (!c.endpoint) return c.path;
  return std::string(corvane_models::endpoint_base(*c.endpoint)) + c.path;
}

// Empty fixture that only carries the row. The instantiated suite is named PerModel/UrlRules, so
// the plain UrlRules tests further down form a separate suite and take no parameter.
class UrlRules : public ::testing::TestWithParam<UrlCase> {};

// Compares the whole string, so padding counts. A lead of 6 is written f06 for HRRR, f006 for GFS
// and 6h for ECMWF, and 120 in HRRR's two-digit field simply widens to f120. The WRF rows name the
// valid time rather than the lead: 20231231 22z plus 5 hours gives folder 202401 and
// 2024-01-01_03:00:00, and 20240228 23z plus 25 hours crosses the leap day to 2024-03-01_00:00:00.
TEST_P(UrlRules, BuildsExactUrl) {
  const auto& c = GetParam();
  const auto built =
      corvane_models::build_grib_url(c.source, request(c.model, c.date, c.hour, c.fh, c.product));
  // Must be a fatal assertion: it leaves the test on failure, so the dereference below is reached
  // only when a URL exists. The message is evaluated only on failure, when there is an error to
  // read.
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(*built, expected_url(c));
}

constexpr auto N = Endpoint::Nomads;

// clang-format off
INSTANTIATE_TEST_SUITE_P(PerModel, UrlRules, ::testing::Values(
  // HRRR: whole-token words, everything unknown is the surface file; two-digit hours.
  UrlCase{M::Hrrr, "20240101", 18, 6, "sfc", S::Nomads, N, "/pub/data/nccf/com/hrrr/prod/hrrr.20240101/conus/hrrr.t18z.wrfsfcf06.grib2"},
  UrlCase{M::Hrrr, "20240101", 12, 5, "Wrf-Prs", S::Aws, Endpoint::HrrrBucket, "/hrrr.20240101/conus/hrrr.t12z.wrfsfcf05.grib2"},
  UrlCase{M::Hrrr, "20240101", 0, 120, " PRESSURE ", S::Google, Endpoint::GoogleStorage, "/high-resolution-rapid-refresh/hrrr.20240101/conus/hrrr.t00z.wrfprsf120.grib2"},
  UrlCase{M::Hrrr, "20240101", 0, 1, "subhourly", S::Azure, Endpoint::AzureHrrr, "/hrrr/hrrr.20240101/conus/hrrr.t00z.wrfsubhf01.grib2"},
  UrlCase{M::Hrrr, "20240101", 0, 1, "", S::Nomads, N, "/pub/data/nccf/com/hrrr/prod/hrrr.20240101/conus/hrrr.t00z.wrfsfcf01.grib2"},
  UrlCase{M::HrrrAk, "20240101", 3, 12, "native", S::Nomads, N, "/pub/data/nccf/com/hrrr/prod/hrrr.20240101/alaska/hrrr.t03z.wrfnatf12.ak.grib2"},
  UrlCase{M::HrrrAk, "20240101", 3, 12, "prs", S::Azure, Endpoint::AzureHrrr, "/hrrr/hrrr.20240101/alaska/hrrr.t03z.wrfprsf12.ak.grib2"},
  // GFS: families and the surface-flux file; NCEI ignores the family.
  UrlCase{M::Gfs, "20240601", 6, 3, "sflux", S::Google, Endpoint::GoogleStorage, "/global-forecast-system/gfs.20240601/06/atmos/gfs.t06z.sfluxgrbf003.grib2"},
  UrlCase{M::Gfs, "20240601", 6, 3, "pgrb2.0p25", S::Ncei, Endpoint::NceiArchive, "/data/global-forecast-system/access/grid-004-0.5-degree/analysis/202406/20240601/gfs_4_20240601_0600_003.grb2"},
  UrlCase{M::Gfs, "20240601", 6, 3, "secondary", S::Ncei, Endpoint::NceiArchive, "/data/global-forecast-system/access/grid-004-0.5-degree/analysis/202406/20240601/gfs_4_20240601_0600_003.grb2"},
  UrlCase{M::Gfs, "20240101", 0, 120, "PGRB2.0P50", S::Aws, Endpoint::GfsBucket, "/gfs.20240101/00/atmos/gfs.t00z.pgrb2.0p50.f120"},
  UrlCase{M::Gfs, "20240101", 12, 6, "secondary-params", S::Nomads, N, "/pub/data/nccf/com/gfs/prod/gfs.20240101/12/atmos/gfs.t12z.pgrb2b.0p25.f006"},
  UrlCase{M::Gfs, "20240101", 18, 0, "1_00", S::Nomads, N, "/pub/data/nccf/com/gfs/prod/gfs.20240101/18/atmos/gfs.t18z.pgrb2.1p00.f000"},
  // GDAS
  UrlCase{M::Gdas, "20240101", 18, 9, "pgrb2.1p00", S::Aws, Endpoint::GfsBucket, "/gdas.20240101/18/atmos/gdas.t18z.pgrb2.1p00.f009"},
  UrlCase{M::Gdas, "20240101", 0, 0, "pgrb2.0p25", S::Nomads, N, "/pub/data/nccf/com/gfs/prod/gdas.20240101/00/atmos/gdas.t00z.pgrb2.0p25.f000"},
  // GEFS: file set by substring, member by segment (gep + exactly two digits).
  UrlCase{M::Gefs, "20240101", 12, 24, "pgrb2ap5/gep05", S::Nomads, N, "/pub/data/nccf/com/gens/prod/gefs.20240101/12/atmos/pgrb2ap5/gep05.t12z.pgrb2a.0p50.f024"},
  UrlCase{M::Gefs, "20240101", 0, 246, "pgrb2sp25", S::Aws, Endpoint::GefsBucket, "/gefs.20240101/00/atmos/pgrb2sp25/geavg.t00z.pgrb2s.0p25.f246"},
  UrlCase{M::Gefs, "20240101", 0, 6, "gep31", S::Aws, Endpoint::GefsBucket, "/gefs.20240101/00/atmos/pgrb2ap5/gep31.t00z.pgrb2a.0p50.f006"},
  UrlCase{M::Gefs, "20240101", 0, 6, "gep3", S::Aws, Endpoint::GefsBucket, "/gefs.20240101/00/atmos/pgrb2ap5/gec00.t00z.pgrb2a.0p50.f006"},
  UrlCase{M::Gefs, "20240101", 6, 384, "secondary/gespr", S::Nomads, N, "/pub/data/nccf/com/gens/prod/gefs.20240101/06/atmos/pgrb2bp5/gespr.t06z.pgrb2b.0p50.f384"},
  // AI models
  UrlCase{M::Aigfs, "20240101", 6, 12, "Pressure", S::Nomads, N, "/pub/data/nccf/com/aigfs/prod/aigfs.20240101/06/model/atmos/grib2/aigfs.t06z.pres.f012.grib2"},
  UrlCase{M::Aigefs, "20240101", 0, 6, "pres/spr", S::Nomads, N, "/pub/data/nccf/com/aigefs/prod/aigefs.20240101/00/ensstat/products/atmos/grib2/aigefs.t00z.pres.spr.f006.grib2"},
  UrlCase{M::Hgefs, "20240101", 18, 240, "whatever_p90", S::Nomads, N, "/pub/data/nccf/com/hgefs/prod/hgefs.20240101/18/ensstat/products/atmos/grib2/hgefs.t18z.sfc.p90.f240.grib2"},
  // ECMWF: unpadded hours.
  UrlCase{M::EcmwfOpenData, "20240101", 12, 6, "oper", S::Ecmwf, Endpoint::EcmwfOpenData, "/forecasts/20240101/12z/ifs/0p25/oper/20240101120000-6h-oper-fc.grib2"},
  UrlCase{M::EcmwfOpenData, "20240101", 0, 150, "ENS", S::Ecmwf, Endpoint::EcmwfOpenData, "/forecasts/20240101/00z/ifs/0p25/enfo/20240101000000-150h-enfo-fc.grib2"},
  UrlCase{M::Aifs, "20240101", 6, 0, "aifs-single-v2", S::Ecmwf, Endpoint::EcmwfOpenData, "/forecasts/20240101/06z/aifs-single/0p25/oper/20240101060000-0h-oper-fc.grib2"},
  UrlCase{M::Aifs, "20240101", 0, 6, "anything", S::AifsInference, std::nullopt, "aifs-inference://aifs/20240101T00Z/lead006.nc"},
  UrlCase{M::Aifs, "20240101", 3, 43848, "oper", S::Earth2Archive, std::nullopt, "earth2-archive://aifs/20240101T03Z/lead43848.nc"},
  // RAP, NAM
  UrlCase{M::Rap, "20240101", 3, 51, "Wrf-Prs", S::Nomads, N, "/pub/data/nccf/com/rap/prod/rap.20240101/rap.t03z.wrfprsf51.grib2"},
  UrlCase{M::Rap, "20240101", 0, 21, "awp130pgrb", S::Aws, Endpoint::RapBucket, "/rap.20240101/rap.t00z.awp130pgrbf21.grib2"},
  UrlCase{M::Nam, "20240101", 0, 6, "awip12", S::Nomads, N, "/pub/data/nccf/com/nam/prod/nam.20240101/nam.t00z.awip1206.tm00.grib2"},
  UrlCase{M::Nam, "20240101", 12, 5, " Nest-Conus ", S::Aws, Endpoint::NamBucket, "/nam.20240101/nam.t12z.conusnest.hiresf05.tm00.grib2"},
  // HiResW: core from the first piece, domain by segments, member-2 mapping.
  UrlCase{M::Hiresw, "20240101", 0, 12, "arw_2p5km/conus", S::Nomads, N, "/pub/data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t00z.arw_2p5km.f12.conus.grib2"},
  UrlCase{M::Hiresw, "20240101", 12, 3, "fv3/hi", S::Nomads, N, "/pub/data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t12z.fv3_2p5km.f03.hi.grib2"},
  UrlCase{M::Hiresw, "20240101", 12, 3, "arw_mem2/pr", S::Nomads, N, "/pub/data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t12z.arw_5km.f03.prmem2.grib2"},
  UrlCase{M::Hiresw, "20240101", 12, 3, "arw_mem2/alaska", S::Nomads, N, "/pub/data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t12z.arw_5km.f03.ak.grib2"},
  UrlCase{M::Hiresw, "20240101", 12, 3, "arw__mem2", S::Nomads, N, "/pub/data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t12z.arw_5km.f03.conusmem2.grib2"},
  UrlCase{M::Hiresw, "20240101", 12, 3, "nmmb/guam", S::Nomads, N, "/pub/data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t12z.nmmb.f03.guam.grib2"},
  // HREF
  UrlCase{M::Href, "20240101", 12, 6, "ensprod/conus/mean", S::Nomads, N, "/pub/data/nccf/com/href/prod/href.20240101/ensprod/href.t12z.conus.mean.f06.grib2"},
  UrlCase{M::Href, "20240101", 12, 48, "ensprod/conus", S::Nomads, N, "/pub/data/nccf/com/href/prod/href.20240101/ensprod/href.t12z.conus.sprd.f48.grib2"},
  // SREF: ensemble-product form and member form.
  UrlCase{M::Sref, "20240101", 9, 0, "ensprod/pgrb212/mean_3hrly", S::Nomads, N, "/pub/data/nccf/com/sref/prod/sref.20240101/09/ensprod/sref.t09z.pgrb212.mean_3hrly.grib2"},
  UrlCase{M::Sref, "20240101", 9, 0, "ensprod/pgrb212/prob_3hrly", S::Nomads, N, "/pub/data/nccf/com/sref/prod/sref.20240101/09/ensprod/sref.t09z.pgrb212.prob_3hrly.grib2"},
  UrlCase{M::Sref, "20240101", 21, 0, "spread_1hrly", S::Nomads, N, "/pub/data/nccf/com/sref/prod/sref.20240101/21/ensprod/sref.t21z.pgrb212.spread_1hrly.grib2"},
  UrlCase{M::Sref, "20240101", 3, 9, "arw/p3/pgrb132", S::Nomads, N, "/pub/data/nccf/com/sref/prod/sref.20240101/03/pgrb/sref_arw.t03z.pgrb132.p3.f09.grib2"},
  UrlCase{M::Sref, "20240101", 3, 9, "nmb/n2/pgrb221", S::Nomads, N, "/pub/data/nccf/com/sref/prod/sref.20240101/03/pgrb/sref_nmb.t03z.pgrb221.n2.f09.grib2"},
  UrlCase{M::Sref, "20240101", 3, 9, "nmb", S::Nomads, N, "/pub/data/nccf/com/sref/prod/sref.20240101/03/pgrb/sref_nmb.t03z.pgrb132.ctl.f09.grib2"},
  // RTMA, URMA: no forecast hour in the path.
  UrlCase{M::Rtma, "20240101", 5, 0, "analysis", S::Nomads, N, "/pub/data/nccf/com/rtma/prod/rtma2p5.20240101/rtma2p5.t05z.2dvaranl_ndfd.grb2_wexp"},
  UrlCase{M::Urma, "20240101", 23, 7, "guess", S::Nomads, N, "/pub/data/nccf/com/urma/prod/urma2p5.20240101/urma2p5.t23z.2dvarges_ndfd.grb2_wexp"},
  // NBM: group and domain scans.
  UrlCase{M::Nbm, "20240101", 13, 12, "qmd/co", S::Aws, Endpoint::NbmBucket, "/blend.20240101/13/qmd/blend.t13z.qmd.f012.co.grib2"},
  UrlCase{M::Nbm, "20240101", 0, 1, "co", S::Nomads, N, "/pub/data/nccf/com/blend/prod/blend.20240101/00/co/blend.t00z.co.f001.co.grib2"},
  UrlCase{M::Nbm, "20240101", 0, 1, "core/ak", S::Nomads, N, "/pub/data/nccf/com/blend/prod/blend.20240101/00/core/blend.t00z.core.f001.ak.grib2"},
  UrlCase{M::Nbm, "20240101", 0, 1, "", S::Aws, Endpoint::NbmBucket, "/blend.20240101/00/core/blend.t00z.core.f001.co.grib2"},
  UrlCase{M::Nbm, "20240101", 0, 1, "qmd/guam", S::Aws, Endpoint::NbmBucket, "/blend.20240101/00/qmd/blend.t00z.qmd.f001.gu.grib2"},
  // RRFS family
  UrlCase{M::RrfsA, "20240101", 0, 6, "prs-conus", S::Aws, Endpoint::RrfsBucket, "/rrfs_a/rrfs.20240101/00/rrfs.t00z.prslev.3km.f006.conus.grib2"},
  UrlCase{M::RrfsA, "20240101", 0, 6, "prslev_subh_hi", S::Aws, Endpoint::RrfsBucket, "/rrfs_a/rrfs.20240101/00/rrfs.t00z.prslev.2p5km.subh.f006.hi.grib2"},
  UrlCase{M::RrfsPublic, "20240101", 3, 60, "surface", S::Aws, Endpoint::RrfsBucket, "/rrfs_public/rrfs.20240101/03/rrfs.t03z.2dfld.3km.f060.conus.grib2"},
  UrlCase{M::RrfsFireWx, "20240101", 6, 12, "firewx-prs", S::Aws, Endpoint::RrfsBucket, "/rrfs_public/firewx.20240101/06/rrfs.t06z.prslev.1p5km.f012.firewx_lcc.grib2"},
  // REFS: last recognised segment wins; Puerto Rico pre-seed.
  UrlCase{M::Refs, "20240101", 0, 3, "mean/conus", S::Aws, Endpoint::RrfsBucket, "/rrfs_public/refs.20240101/00/enspost/refs.t00z.mean.f03.conus.grib2"},
  UrlCase{M::Refs, "20240101", 0, 3, "mean_alaska_hi", S::Aws, Endpoint::RrfsBucket, "/rrfs_public/refs.20240101/00/enspost/refs.t00z.mean.f03.hi.grib2"},
  UrlCase{M::Refs, "20240101", 0, 3, "ffri", S::Aws, Endpoint::RrfsBucket, "/rrfs_public/refs.20240101/00/enspost/refs.t00z.ffri.f03.conus.grib2"},
  UrlCase{M::Refs, "20240101", 0, 3, "spread puerto rico", S::Aws, Endpoint::RrfsBucket, "/rrfs_public/refs.20240101/00/enspost/refs.t00z.sprd.f03.pr.grib2"},
  UrlCase{M::Refs, "20240101", 0, 3, "prob/mean", S::Aws, Endpoint::RrfsBucket, "/rrfs_public/refs.20240101/00/enspost/refs.t00z.mean.f03.conus.grib2"},
  // WRF: valid time crosses days, months and years; category and plain-file forms.
  UrlCase{M::WrfGdex, "20231231", 22, 5, "d612005_hist3d", S::Gdex, Endpoint::GdexFileServer, "/thredds/fileServer/files/g/d612005/hist3D/202401/wrf3d_d01_2024-01-01_03:00:00.nc"},
  UrlCase{M::WrfGdex, "20240601", 6, 20, "d612005_d02", S::Gdex, Endpoint::GdexFileServer, "/thredds/fileServer/files/d612005/202406/wrfout_d02_2024-06-02_02:00:00.nc"},
  UrlCase{M::WrfGdex, "20240601", 0, 3, "d612005", S::Gdex, Endpoint::GdexFileServer, "/thredds/fileServer/files/g/d612005/hist2D/202406/wrf2d_d01_2024-06-01_03:00:00.nc"},
  UrlCase{M::WrfGdex, "20240601", 0, 3, "D123456", S::Gdex, Endpoint::GdexFileServer, "/thredds/fileServer/files/d123456/202406/wrfout_d01_2024-06-01_03:00:00.nc"},
  UrlCase{M::WrfGdex, "20240228", 23, 25, "d612005-future2d", S::Gdex, Endpoint::GdexFileServer, "/thredds/fileServer/files/g/d612005/future2D/202403/wrf2d_d01_2024-03-01_00:00:00.nc"},
  UrlCase{M::WrfGdex, "20230228", 12, 15, "d612005_future3d", S::Gdex, Endpoint::GdexFileServer, "/thredds/fileServer/files/g/d612005/future3D/202303/wrf3d_d01_2023-03-01_03:00:00.nc"},
  UrlCase{M::WrfGdex, "20240430", 0, 24, "d612005_hist2d", S::Gdex, Endpoint::GdexFileServer, "/thredds/fileServer/files/g/d612005/hist2D/202405/wrf2d_d01_2024-05-01_00:00:00.nc"}
));
// clang-format on

struct UrlRefusalCase {
  // There is no date field because the test supplies 20240101 for each row. The outcomes listed
  // here turn on hour, lead, product and source.
  ModelId model;
  std::uint8_t hour;
  std::uint16_t fh;
  // Raw text again, while the expected message usually quotes the normalised form: "Conus" is
  // reported as 'conus' and "PGRB2.0P75" as 'pgrb2_0p75'. WRF differs and echoes the caller's
  // spelling, as in 'Hist-3D'.
  const char* product;
  SourceId source;
  const char* outcome;  // the placeholder URL, or the error's display text
};

// Separate overload for the refusal rows, under the same namespace rule as the one for UrlCase. It
// leaves out the date, which is the same for each row, and again casts the hour so that it prints
// as a number.
void PrintTo(const UrlRefusalCase& c, std::ostream* os) {
  *os << corvane_core::slug(c.model) << " " << int(c.hour) << "z f" << c.fh << " '" << c.product << "' "
      << corvane_core::slug(c.source);
}

// Its rows sit just outside limits that the UrlRules table touches from the inside. GEFS refuses
// f243 but builds f246 and f384; RAP at 00z refuses f022 but builds f021, while its 03z cycle
// builds f051; ECMWF at 12z refuses f147, yet 00z builds f150. When a limit moves, both tables
// need a look.
class UrlRefusals : public ::testing::TestWithParam<UrlRefusalCase> {};

// The order shows because many rows are wrong in several ways at once, and only the first check to
// fail is reported. GDAS with f010, "nonsense" and Google yields the hour error, so the hour is
// checked first. RTMA with "nonsense" yields the placeholder on AWS but the product error on
// NOMADS, so the source is checked before the product. Reordering checks inside a model's rule
// breaks these rows even if each check stays correct.
TEST_P(UrlRefusals, ChecksInTheModelsOrder) {
  const auto& c = GetParam();
  const auto built =
      corvane_models::build_grib_url(c.source, request(c.model, "20240101", c.hour, c.fh, c.product));
  // Picks the URL on success and the error text otherwise, so a row expecting a refusal also fails
  // if a real URL is built, and the failure output shows that URL.
  EXPECT_EQ(built ? *built : built.error().message(), c.outcome);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(PerModel, UrlRefusals, ::testing::Values(
  // Product first: a bad product is reported even for a source without a rule.
  UrlRefusalCase{M::Gfs, 0, 6, "PGRB2.0P75", S::Azure, "unsupported product 'pgrb2_0p75' for model 'gfs'"},
  UrlRefusalCase{M::Gfs, 0, 6, "", S::Nomads, "unsupported product '' for model 'gfs'"},
  UrlRefusalCase{M::Gfs, 0, 6, "pgrb2", S::Azure, "unsupported://azure/gfs"},
  UrlRefusalCase{M::Hrrr, 0, 6, "nonsense", S::Ecmwf, "unsupported://ecmwf/hrrr"},
  UrlRefusalCase{M::Nam, 0, 6, "awip99", S::Google, "unsupported product 'awip99' for model 'nam'"},
  UrlRefusalCase{M::Nbm, 0, 6, "anything", S::Google, "unsupported://google/nbm"},
  // Hour first (gdas, gefs, rap), then product, then source.
  UrlRefusalCase{M::Gdas, 0, 10, "nonsense", S::Google, "unsupported forecast hour '10' for model 'gdas' cycle '00z': GDAS pgrb2 fields are wired for f000 through f009 in this v0.5 path"},
  UrlRefusalCase{M::Gdas, 0, 6, "pgrb2.0p50", S::Nomads, "unsupported product 'pgrb2_0p50' for model 'gdas'"},
  UrlRefusalCase{M::Gefs, 12, 7, "pgrb2ap5/gec00", S::Google, "unsupported forecast hour '7' for model 'gefs' cycle '12z': GEFS pgrb2ap5 fields are expected every 3 hours through f384"},
  UrlRefusalCase{M::Gefs, 12, 243, "", S::Aws, "unsupported forecast hour '243' for model 'gefs' cycle '12z': GEFS pgrb2ap5 fields are expected every 3 hours through f384"},
  UrlRefusalCase{M::Gefs, 12, 390, "", S::Aws, "unsupported forecast hour '390' for model 'gefs' cycle '12z': GEFS pgrb2ap5 fields are expected every 3 hours through f384"},
  UrlRefusalCase{M::Rap, 0, 22, "nonsense", S::Aws, "unsupported forecast hour '22' for model 'rap' cycle '00z': RAP publishes f000 through f021 on most cycles and f000 through f051 on 03/09/15/21z cycles"},
  UrlRefusalCase{M::Rap, 9, 51, "nonsense", S::Aws, "unsupported product 'nonsense' for model 'rap'"},
  UrlRefusalCase{M::Rap, 9, 51, "prs", S::Google, "unsupported://google/rap"},
  // Source first: any other source gives the placeholder without looking further.
  UrlRefusalCase{M::Rtma, 0, 0, "nonsense", S::Aws, "unsupported://aws/rtma"},
  UrlRefusalCase{M::Rtma, 0, 0, "nonsense", S::Nomads, "unsupported product 'nonsense' for model 'rtma'"},
  UrlRefusalCase{M::Href, 0, 0, "", S::Aws, "unsupported://aws/href"},
  UrlRefusalCase{M::Href, 6, 0, "", S::Nomads, "unsupported forecast hour '0' for model 'href' cycle '06z': HREF CONUS ensprod files are expected for f01 through f48"},
  UrlRefusalCase{M::EcmwfOpenData, 3, 0, "nonsense", S::Nomads, "unsupported://nomads/ecmwf-open-data"},
  UrlRefusalCase{M::EcmwfOpenData, 3, 0, "nonsense", S::Ecmwf, "unsupported forecast hour '0' for model 'ecmwf-open-data' cycle '03z': ECMWF open-data runs are currently expected at 00/06/12/18 UTC"},
  UrlRefusalCase{M::EcmwfOpenData, 6, 150, "oper", S::Ecmwf, "unsupported forecast hour '150' for model 'ecmwf-open-data' cycle '06z': 06/18z open-data runs expose 3-hourly steps to 144h only"},
  UrlRefusalCase{M::EcmwfOpenData, 12, 147, "oper", S::Ecmwf, "unsupported forecast hour '147' for model 'ecmwf-open-data' cycle '12z': 00/12z open-data runs expose 3-hourly steps to 144h, then 6-hourly steps to 360h"},
  UrlRefusalCase{M::EcmwfOpenData, 12, 6, "aifs", S::Ecmwf, "unsupported product 'aifs' for model 'ecmwf-open-data'"},
  UrlRefusalCase{M::Aifs, 0, 7, "oper", S::Ecmwf, "unsupported forecast hour '7' for model 'aifs' cycle '00z': AIFS-Single open data follows the ECMWF open-data step cadence; use aifs-inference for experimental multi-year AIFS NetCDF runs"},
  UrlRefusalCase{M::Aifs, 3, 0, "oper", S::Ecmwf, "unsupported forecast hour '0' for model 'aifs' cycle '03z': AIFS-Single open data follows the ECMWF open-data step cadence; use aifs-inference for experimental multi-year AIFS NetCDF runs"},
  UrlRefusalCase{M::Aifs, 18, 150, "oper", S::Ecmwf, "unsupported forecast hour '150' for model 'aifs' cycle '18z': AIFS-Single open data follows the ECMWF open-data step cadence; use aifs-inference for experimental multi-year AIFS NetCDF runs"},
  UrlRefusalCase{M::Aifs, 0, 6, "ifs", S::Ecmwf, "unsupported product 'ifs' for model 'aifs'"},
  UrlRefusalCase{M::Aifs, 0, 6, "oper", S::Nomads, "unsupported://nomads/aifs"},
  UrlRefusalCase{M::Aigfs, 0, 6, "nonsense", S::Nomads, "unsupported product 'nonsense' for model 'aigfs'"},
  UrlRefusalCase{M::RrfsA, 0, 6, "conus_nest", S::Aws, "unsupported product 'conus_nest' for model 'rrfs-a'"},
  UrlRefusalCase{M::RrfsPublic, 0, 6, "na", S::Aws, "unsupported product 'na' for model 'rrfs-public'"},
  UrlRefusalCase{M::RrfsFireWx, 0, 6, "prs", S::Aws, "unsupported product 'prs' for model 'rrfs-firewx'"},
  UrlRefusalCase{M::Refs, 0, 6, "ffri/ak", S::Aws, "unsupported product 'ffri/ak' for model 'refs'"},
  UrlRefusalCase{M::Refs, 0, 6, "Conus", S::Aws, "unsupported product 'conus' for model 'refs'"},
  UrlRefusalCase{M::Refs, 0, 6, "ffri/ak", S::Nomads, "unsupported://nomads/refs"},
  // WRF: the caller's own product text; cadence of the 3-D categories on the valid hour.
  UrlRefusalCase{M::WrfGdex, 0, 0, "Hist-3D", S::Gdex, "unsupported product 'Hist-3D' for model 'wrf'"},
  UrlRefusalCase{M::WrfGdex, 0, 0, "d612005_hist4d", S::Gdex, "unsupported product 'd612005_hist4d' for model 'wrf'"},
  UrlRefusalCase{M::WrfGdex, 0, 0, "d61200", S::Gdex, "unsupported product 'd61200' for model 'wrf'"},
  UrlRefusalCase{M::WrfGdex, 22, 4, "d612005_hist3d", S::Gdex, "unsupported forecast hour '4' for model 'wrf' cycle '22z': WRF GDEX product 'hist3D' is published every 3 hours; requested valid time 02Z is off cadence"},
  UrlRefusalCase{M::WrfGdex, 22, 4, "d612005_future3d", S::Gdex, "unsupported forecast hour '4' for model 'wrf' cycle '22z': WRF GDEX product 'future3D' is published every 3 hours; requested valid time 02Z is off cadence"},
  UrlRefusalCase{M::WrfGdex, 22, 4, "bogus", S::Aws, "unsupported://aws/wrf"}
));
// clang-format on

TEST(UrlRules, WrfRolloverPastYear9999IsRefused) {
  // 22z plus 5 hours is 27, which rolls into the next day. After 9999-12-31 that would be year
  // 10000, which no longer fits a four-digit year, so an error is expected instead of a malformed
  // path.
  const auto built =
      corvane_models::build_grib_url(S::Gdex, request(M::WrfGdex, "99991231", 22, 5, "d612005"));
  // Fatal, because error() may only be read when no value is held.
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(),
            "unsupported forecast hour '5' for model 'wrf' cycle '22z': wrfout archive timestamp rollover "
            "exceeded the supported date arithmetic path");
}

TEST(UrlRules, WrfDateThatIsNotEightDigitsIsRefusedWhenAdvanced) {
  // 23z plus 1 hour reaches 24, so the date has to be advanced, and that needs a well-formed
  // eight-digit date. "2024011" has seven digits and is refused.
  EXPECT_FALSE(
      corvane_models::build_grib_url(S::Gdex, request(M::WrfGdex, "2024011", 23, 1, "d612005")).has_value());
  // The same short date is accepted when 0z plus 1 hour stays within the day, since no date
  // arithmetic is needed. This pins down that the builder does not check the date's form on its
  // own in this case.
  EXPECT_TRUE(
      corvane_models::build_grib_url(S::Gdex, request(M::WrfGdex, "2024011", 0, 1, "d612005")).has_value());
}

TEST(NormalizeToken, TrimsLowersAndReplacesSeparators) {
  using corvane_models::normalize_token;
  // Outer whitespace is removed first, so the trailing space and newline leave no underscores
  // behind. The hyphen, dot and inner space then each become one underscore, and letters are
  // lowered.
  EXPECT_EQ(normalize_token("  X-Y.Z W \n"), "x_y_z_w");
  // Runs of underscores are not collapsed: replacement is one for one and keeps the length.
  EXPECT_EQ(normalize_token("x__y"), "x__y");
  // Text of whitespace alone becomes empty. What that means is up to each model: an empty product
  // is refused for GFS but falls back to the surface file for HRRR.
  EXPECT_EQ(normalize_token(" \t "), "");
  // The slash must survive, because products such as "arw/p3/pgrb132" are split on it into core,
  // member and grid.
  EXPECT_EQ(normalize_token("arw/ctl/pgrb132"), "arw/ctl/pgrb132");
  // Trimming also covers Unicode spaces, here a no-break space in front and an em space behind.
  // Both take several bytes in UTF-8, so a byte-wise ASCII trim would leave them in place.
  EXPECT_EQ(normalize_token("\u00a0Conus-Nest\u2003"), "conus_nest");
  EXPECT_EQ(normalize_token("\u00c9TAT-a"), "\u00c9tat_a");  // only ASCII letters are lowered
}

// ---------------------------------------------------------------------------------------------
// resolve_urls

TEST(ResolveUrls, HrrrListsFourSourcesWithInventoriesExceptAzure) {
  const auto urls = corvane_models::resolve_urls(request(M::Hrrr, "20240101", 12, 6, "sfc"));
  ASSERT_TRUE(urls.has_value());
  // Fatal, because the loop below indexes four elements without further checks.
  ASSERT_EQ(urls->size(), 4u);
  const char* paths[] = {"/pub/data/nccf/com/hrrr/prod/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
                         "/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
                         "/high-resolution-rapid-refresh/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2",
                         "/hrrr/hrrr.20240101/conus/hrrr.t12z.wrfsfcf06.grib2"};
  // Runs parallel to the paths array, so entry i of both describes the same source. The sequence
  // is the fetch order itself, and a change of priority must be made in both arrays.
  const SourceId order[] = {S::Nomads, S::Aws, S::Google, S::Azure};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& u = (*urls)[i];
    // The source has to be checked on its own. The AWS path is also the tail of the NOMADS, Google
    // and Azure URLs, so the suffix test below would accept any of them in the second position.
    EXPECT_EQ(u.source, order[i]);
    // Only the tail is compared, which leaves the host out of this test.
    EXPECT_TRUE(u.grib_url.ends_with(paths[i])) << u.grib_url;
    if (i < 3) {
      // The inventory address is the complete GRIB URL with .idx appended, so .grib2 stays in it
      // and the name ends in .grib2.idx.
      EXPECT_EQ(u.idx_url, u.grib_url + ".idx");
    } else {
      // Index 3 is Azure. Having no inventory is expressed as an empty optional, not as an empty
      // string.
      EXPECT_EQ(u.idx_url, std::nullopt);
    }
  }
}

TEST(ResolveUrls, GfsNceiComesLastWithoutInventory) {
  // Covers the three GFS file families, since the NCEI rule ignores the family and must resolve
  // for each of them. A failed fatal assertion ends the whole test, so later products are then not
  // tried.
  for (const char* product : {"pgrb2.0p25", "sflux", "secondary"}) {
    const auto urls = corvane_models::resolve_urls(request(M::Gfs, "20240101", 0, 6, product));
    ASSERT_TRUE(urls.has_value());
    ASSERT_EQ(urls->size(), 4u);
    EXPECT_EQ(urls->back().source, S::Ncei);
    EXPECT_EQ(urls->back().idx_url, std::nullopt);
  }
}

TEST(ResolveUrls, ErrorsOfSingleSourcesAreHiddenOnceOneResolves) {
  // Lead 7 is off the ECMWF step cadence, and the refusal table shows that source rejecting it for
  // AIFS. The two archive sources accept it, so the call succeeds with two entries and the ECMWF
  // error does not appear in the result.
  const auto urls = corvane_models::resolve_urls(request(M::Aifs, "20240101", 0, 7, "oper"));
  ASSERT_TRUE(urls.has_value()) << urls.error().message();
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].source, S::AifsInference);
  // The lead is padded to at least three digits here, hence lead007.
  EXPECT_EQ((*urls)[0].grib_url, "aifs-inference://aifs/20240101T00Z/lead007.nc");
  EXPECT_EQ((*urls)[1].source, S::Earth2Archive);
  // The archive entries are pseudo-URLs rather than GRIB files on a server, and they carry no
  // inventory address.
  EXPECT_EQ((*urls)[1].idx_url, std::nullopt);
}

TEST(ResolveUrls, FirstErrorWinsWhenNothingResolves) {
  // With no usable source the caller gets an error, not a successful empty list. Lead 7 is not a
  // multiple of 3, so GEFS refuses it.
  const auto gefs = corvane_models::resolve_urls(request(M::Gefs, "20240101", 12, 7, "pgrb2ap5/gec00"));
  ASSERT_FALSE(gefs.has_value());
  EXPECT_EQ(
      gefs.error().message(),
      "unsupported forecast hour '7' for model 'gefs' cycle '12z': GEFS pgrb2ap5 fields are expected every 3 "
      "hours through f384");
  // Lead 6 lies within the GDAS range of f000 to f009, so the hour check passes and the product
  // error comes through. It quotes the normalised text, in which the dot has become an underscore.
  const auto gdas = corvane_models::resolve_urls(request(M::Gdas, "20240101", 0, 6, "pgrb2.0p50"));
  ASSERT_FALSE(gdas.has_value());
  EXPECT_EQ(gdas.error().message(), "unsupported product 'pgrb2_0p50' for model 'gdas'");
}

TEST(ResolveUrls, EmptyNbmProductStillResolves) {
  // NBM treats an empty product as group core and domain co, unlike GFS, where the same input is
  // an unsupported product.
  const auto urls = corvane_models::resolve_urls(request(M::Nbm, "20240101", 0, 1, ""));
  ASSERT_TRUE(urls.has_value());
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].source, S::Nomads);
  EXPECT_TRUE((*urls)[0].grib_url.ends_with("/blend.20240101/00/core/blend.t00z.core.f001.co.grib2"));
}

// Every source the catalogue lists for a model has a rule: the default product at the first
// catalogue hour of the first cycle resolves to one URL per listed source, in priority order.
TEST(ResolveUrls, EveryCatalogueSourceResolvesTheDefaultProduct) {
  for (const auto& entry : corvane_models::model_catalog()) {
    // Relies on each catalogue entry listing at least one cycle hour, because front() on an empty
    // sequence is undefined.
    const auto hour = entry.cycle_hours_utc.front();
    // The list depends on the cycle as well as the model: RAP, for one, reaches f051 only on its
    // 03, 09, 15 and 21z cycles. The hour passed here must therefore be the one used in the
    // request below.
    const auto hours = corvane_models::supported_forecast_hours(entry.id, hour);
    // Guards hours.front() below, and names the model so that a catalogue gap can be located.
    ASSERT_FALSE(hours.empty()) << corvane_core::slug(entry.id);
    const auto urls = corvane_models::resolve_urls(
        request(entry.id, "20240101", hour, hours.front(), std::string(entry.default_product)));
    ASSERT_TRUE(urls.has_value()) << corvane_core::slug(entry.id) << ": " << urls.error().message();
    // The count matters because resolve_urls hides the error of a single source once another
    // resolves, so a listed source whose rule refuses the default product shows up only as a
    // shorter list. It also keeps entry.sources[i] within bounds below.
    ASSERT_EQ(urls->size(), entry.sources.size()) << corvane_core::slug(entry.id);
    for (std::size_t i = 0; i < urls->size(); ++i) {
      EXPECT_EQ((*urls)[i].source, entry.sources[i].id);
      // Ties the catalogue's flag to the result: an inventory address must be present exactly when
      // the entry says the source has one.
      EXPECT_EQ((*urls)[i].idx_url.has_value(), entry.sources[i].idx_available);
      // build_grib_url returns the placeholder as a success, so has_value() alone cannot reveal a
      // listed source that lacks a rule.
      EXPECT_FALSE((*urls)[i].grib_url.starts_with("unsupported://"));
    }
  }
}

// The base is the scheme and host with no trailing slash. The paths in the tables begin with one,
// so adding it here would double the slash in NOMADS URLs.
TEST(Endpoints, NomadsBaseCarriesTheNomadsHost) {
  EXPECT_EQ(corvane_models::endpoint_base(Endpoint::Nomads),
            std::string("https://") + std::string(corvane_models::kNomadsHost));
}

}  // namespace

// Product text ends up in URL paths: a byte that would cut, escape or re-parse the path is refused
// before any URL exists, so an availability answer never describes another resource.
TEST(ResolveUrls, ProductTextThatWouldChangeTheUrlIsRefused) {
  using corvane_core::CycleSpec;
  // The explicit length of 5 keeps the embedded NUL and the x after it. Built from the pointer
  // alone, the string would stop at "arw" and the case would no longer contain the byte it is
  // meant to test.
  const std::string nul("arw\0x", 5);
  // Each entry holds one kind of unwanted text: a query mark, a fragment mark, an embedded NUL, a
  // percent escape, a control byte, an at sign, a non-ASCII letter as two UTF-8 bytes, and a
  // backslash.
  for (const std::string& product :
       {std::string("arw?x=1"), std::string("arw#frag"), nul, std::string("arw%2fconus"),
        std::string("arw\x01"), std::string("conus@evil"), std::string("arw\xc3\xa9"), std::string("a\\b")}) {
    // This local variable hides the helper function of the same name for the rest of the loop
    // body, so the helper cannot be called in there.
    const corvane_core::ModelRunRequest request{corvane_core::ModelId::Hiresw, CycleSpec{"20240301", 0}, 1,
                                                product};
    const auto urls = corvane_models::resolve_urls(request);
    ASSERT_FALSE(urls) << product;
    // Checking the kind makes sure the product caused the refusal and not the hour, which would
    // also leave no value.
    EXPECT_EQ(urls.error().kind(), corvane_models::ModelError::Kind::UnsupportedProduct) << product;
    // The direct builder has to refuse as well, since it can be called without going through
    // resolve_urls. NOMADS has a HiResW rule, so a missing source rule cannot explain the result.
    EXPECT_FALSE(corvane_models::build_grib_url(corvane_core::SourceId::Nomads, request)) << product;
  }
  // Separators the rules know stay usable.
  const corvane_core::ModelRunRequest fine{corvane_core::ModelId::Hiresw, CycleSpec{"20240301", 0}, 1,
                                           "fv3_2p5km/ak"};
  // Control case with the same model, cycle and lead as the refused requests. As only the product
  // differs, its success shows that the refusals come from the product text, and that slash and
  // underscore remain allowed.
  EXPECT_TRUE(corvane_models::resolve_urls(fine));
}
