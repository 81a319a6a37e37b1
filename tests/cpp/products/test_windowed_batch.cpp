// The windowed batch: preparation over an injected fetcher serving a real NAM subset (2 m
// temperature and humidity, 12-24 h APCP of eta.grb) for every hour, the per-domain crop, labels,
// file names and presentation, and rendering the prepared products for domains.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "corvane_test/files.hpp"
#include "corvane_test/stop_after.hpp"
#include "products/windowed/windowed_batch.hpp"
#include "products/windowed/windowed_hours.hpp"

namespace corvane_products::windowed {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using corvane_io::CachedFetchResult;
using corvane_io::FetchRequest;
using corvane_io::IoError;
using corvane_test::TempDir;
using P = HrrrWindowedProduct;

// Reads the file byte for byte; binary mode keeps GRIB bytes from being altered by newline
// translation. A file that cannot be opened gives an empty vector instead of an error, so a
// missing fixture shows up later, when a test tries to decode it.
Bytes fixture(const std::string& name) {
  std::ifstream in(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/windowed" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Serves the same bytes for every request (or fails them all); records what was asked for.
class Fetcher {
 public:
  explicit Fetcher(Bytes bytes, bool fail = false) : bytes_(std::move(bytes)), fail_(fail) {}
  // Hands back a copy taken under the lock, so the caller can walk the list without holding the
  // mutex.
  std::vector<FetchRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The returned function keeps a pointer to this object, so the Fetcher must outlive each call
  // made through it. The path and the flag are ignored: the answer depends on the forecast hour
  // only, and then only in its URL.
  PlanFetcher fetcher() {
    return [this](const FetchRequest& request, const fs::path&, bool) -> std::expected<CachedFetchResult, IoError> {
      {
        // The lock covers just the recording, which lets fetches from several threads overlap.
        // bytes_ and fail_ are not changed after construction, so they are read outside it.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      // Failing comes after recording, so requests() lists the refused requests as well.
      if (fail_) return std::unexpected(IoError(corvane_io::io_error::Download{"no such file"}));
      CachedFetchResult result;
      result.result.bytes = bytes_;
      result.result.resolved_source = SourceId::Aws;
      result.result.resolved_url = "https://example.invalid/f" + std::to_string(request.request.forecast_hour);
      return result;
    };
  }

 private:
  Bytes bytes_;
  bool fail_;
  mutable std::mutex mutex_;
  std::vector<FetchRequest> requests_;
};

corvane_models::LatestRun run_of(ModelId model = ModelId::Hrrr) {
  return {model, *CycleSpec::create("20240501", 6), SourceId::Aws};
}

// The base request of these tests, which change single fields afterwards. The model is left at its
// default, so a test for another model sets it both here and in run_of().
HrrrWindowedBatchRequest request_for(const fs::path& root, std::uint16_t fh, std::vector<P> products) {
  HrrrWindowedBatchRequest r;
  r.date_yyyymmdd = "20240501";
  r.domain = {"conus", -127, -66, 23, 51.5};
  r.out_dir = root / "out";
  r.cache_root = root / "cache";
  r.use_cache = false;
  r.products = std::move(products);
  r.output_width = 640;
  r.output_height = 480;
  r.forecast_hour = fh;
  return r;
}

// "field index value" rows of the fixture's ecCodes oracle, field 1 T, 2 RH, 3 APCP.
std::map<int, std::map<std::size_t, double>> oracle() {
  // Reading stops at the end of the file or at the first row that does not parse. The second
  // column is used as an index into a product's field.values, so the rows must number the points
  // in the grid's own order.
  std::ifstream in(fs::path(CORVANE_SOURCE_ROOT) / "tests/data/products/windowed/eta_apcp_t_rh.oracle");
  std::map<int, std::map<std::size_t, double>> out;
  int f;
  std::size_t k;
  double v;
  while (in >> f >> k >> v) out[f][k] = v;
  return out;
}

// Returns null when the product is not among the prepared ones, for example because it was
// blocked. The pointer leads into the batch and is valid only while the batch and its product list
// stay as they are.
const ComputedWindowedField* find(const WindowedBatch& batch, P product) {
  for (const auto& p : batch.products)
    if (p.product == product) return &p.computed;
  return nullptr;
}

TEST(WindowedPrepare, RealSubsetServedForEveryHour) {
  TempDir folder;
  Fetcher fake(fixture("eta_apcp_t_rh.grib2"));
  // The list mixes the cases on purpose: a repeated product, one whose window ends after F024, and
  // ones the fixture has no fields for. Temp2m24to48hMax stands after Qpf6h here but comes first
  // among the blockers below.
  const auto request = request_for(folder.path(), 24,
                                   {P::Qpf12h, P::Vpd2m0to24hMax, P::Qpf12h, P::Qpf6h, P::Temp2m24to48hMax,
                                    P::Uh25km1h, P::Temp2m0to24hRange});
  auto batch = prepare_hrrr_windowed_batch(request, run_of(), fake.fetcher());
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->grid.nx(), 93u);
  EXPECT_EQ(batch->grid.ny(), 65u);

  // Products in accepted order; the repeated qpf_12h once.
  ASSERT_EQ(batch->products.size(), 3u);
  EXPECT_EQ(batch->products[0].product, P::Qpf12h);
  EXPECT_EQ(batch->products[1].product, P::Vpd2m0to24hMax);
  EXPECT_EQ(batch->products[2].product, P::Temp2m0to24hRange);
  // The forecast-hour blocker first, then the compute blockers in accepted order.
  ASSERT_EQ(batch->blockers.size(), 3u);
  EXPECT_EQ(batch->blockers[0].product, P::Temp2m24to48hMax);
  EXPECT_EQ(batch->blockers[0].reason, windowed_blocker_text(P::Temp2m24to48hMax));
  EXPECT_EQ(batch->blockers[1].product, P::Qpf6h);
  // A 6-hour window ending at F024 starts at 24 - 6 + 1 = 19, and the fixture has no 1-hour
  // accumulation, so the first hour of the window is the one named.
  EXPECT_EQ(batch->blockers[1].reason, "APCP F019 missing 1-hour accumulation field");
  EXPECT_EQ(batch->blockers[2].product, P::Uh25km1h);

  const auto& t = batch->shared_timing;
  // Qpf12h is satisfied by F024 alone. The hours 19 to 23 are there for Qpf6h, which has no direct
  // 6-hour field in F024 and falls back to the hourly ones.
  EXPECT_EQ(t.surface_hours_loaded, (std::vector<std::uint16_t>{19, 20, 21, 22, 23, 24}));
  // The one-hour window of Uh25km1h is the forecast hour itself, so a single hour is enough.
  EXPECT_EQ(t.nat_hours_loaded, std::vector<std::uint16_t>{24});
  EXPECT_TRUE(t.wind_hours_loaded.empty());
  // The 0-24 h window is made of the snapshots F001 to F024; F000 is not part of it.
  EXPECT_EQ(t.temp_hours_loaded.size(), 24u);
  EXPECT_EQ(t.temp_hours_loaded.front(), 1);
  EXPECT_EQ(t.surface_hour_fetches.size(), 6u);
  EXPECT_EQ(t.project_ms, 0u);
  ASSERT_TRUE(t.geometry_fetch);
  EXPECT_EQ(t.geometry_fetch->planned_product, "sfc");
  ASSERT_TRUE(t.geometry_input_fetch);

  // Values against ecCodes' own decode of the same messages.
  const auto values = oracle();
  const auto* qpf = find(*batch, P::Qpf12h);
  const auto* vpd = find(*batch, P::Vpd2m0to24hMax);
  const auto* range = find(*batch, P::Temp2m0to24hRange);
  // find() gives null for a blocked product, so this has to stop the test before the pointers are
  // used.
  ASSERT_TRUE(qpf && vpd && range);
  EXPECT_EQ(qpf->metadata.strategy, "direct APCP 12h accumulation");
  EXPECT_EQ(qpf->metadata.contributing_forecast_hours, std::vector<std::uint16_t>{24});
  // Keeps the loop below from passing on a nearly empty oracle.
  ASSERT_GT(values.at(1).size(), 90u);
  for (const auto& [k, tk] : values.at(1)) {
    const double rh = values.at(2).at(k);
    // Saturation vapour pressure in hPa from a temperature in kelvin (Bolton's formula). At 293.15
    // K the exponent is 17.67 * 20 / 263.5 = 1.341, which gives about 23.4 hPa; with 50 % relative
    // humidity the deficit is then about 11.7 hPa.
    const double es = 6.112 * std::exp(17.67 * (tk - 273.15) / (tk - 273.15 + 243.5));
    // The clamp matters for humidity above 100 %, which would otherwise give a negative deficit.
    const double want_vpd = es * (1.0 - std::clamp(rh / 100.0, 0.0, 1.0));
    // The tolerance is absolute up to 1 hPa and relative above it: 0.0001 for a deficit of 0.5,
    // 0.002 for one of 20.
    EXPECT_NEAR(vpd->field.values[k], static_cast<float>(want_vpd), 1e-4 * std::max(1.0, want_vpd)) << k;
    // The oracle holds millimetres and the product inches, so 25.4 mm must come out as 1.
    EXPECT_NEAR(qpf->field.values[k], static_cast<float>(values.at(3).at(k) / 25.4), 1e-6) << k;
    EXPECT_EQ(range->field.values[k], 0.0f) << k;  // the same snapshot every hour
  }
}

// No window has an hour to draw on at F000, so each product asked for is blocked before any data
// is loaded. The grid is still needed, and its fetches are the only ones allowed.
TEST(WindowedPrepare, ForecastHourZeroFetchesOnlyTheGeometry) {
  TempDir folder;
  Fetcher fake(fixture("eta_apcp_t_rh.grib2"));
  std::vector<P> all(all_windowed_products().begin(), all_windowed_products().end());
  auto batch = prepare_hrrr_windowed_batch(request_for(folder.path(), 0, all), run_of(), fake.fetcher());
  ASSERT_TRUE(batch) << batch.error();
  // The count is written out, so a change to the product list has to be made here too. It is an
  // ASSERT because the next loop indexes the blockers by position in the list.
  ASSERT_EQ(batch->blockers.size(), 49u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(batch->blockers[i].product, all[i]);
  EXPECT_TRUE(batch->products.empty());
  EXPECT_TRUE(batch->shared_timing.surface_hours_loaded.empty());
  EXPECT_TRUE(batch->shared_timing.temp_hours_loaded.empty());
  // The geometry's fetches only: the surface bundle, then the three 2 m messages of the fallback.
  const auto requests = fake.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_LE(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.request.forecast_hour, 0);
}

TEST(WindowedPrepare, QpfSixHoursDirectOrFromTheHoursBefore) {
  TempDir folder;
  // The F006 file holds the 0-6 h accumulation: nothing but F006 is loaded.
  Fetcher direct(fixture("apcp_f6_windows.grib2"));
  auto batch = prepare_hrrr_windowed_batch(request_for(folder.path(), 6, {P::Qpf6h, P::Qpf1h}), run_of(),
                                           direct.fetcher());
  ASSERT_TRUE(batch) << batch.error();
  // Qpf1h adds no hour: its window is F006 itself.
  EXPECT_EQ(batch->shared_timing.surface_hours_loaded, std::vector<std::uint16_t>{6});
  ASSERT_EQ(batch->products.size(), 2u);
  EXPECT_EQ(batch->products[0].computed.metadata.strategy, "direct APCP 6h accumulation");
  EXPECT_EQ(batch->products[1].computed.metadata.strategy, "direct APCP 1h accumulation");
  // The first grid point holds 6 mm in the file, so about 0.236 inches.
  EXPECT_FLOAT_EQ(batch->products[0].computed.field.values[0], static_cast<float>(6 / 25.4));
  // A file without it (the NAM 12-24 h accumulation only): hours 1 to 5 are loaded too, and the
  // first of them without an hourly field blocks the product.
  Fetcher other(fixture("eta_apcp_t_rh.grib2"));
  batch = prepare_hrrr_windowed_batch(request_for(folder.path(), 6, {P::Qpf6h}), run_of(), other.fetcher());
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->shared_timing.surface_hours_loaded, (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(batch->blockers.size(), 1u);
  // The window of a 6-hour total at F006 starts at 6 - 6 + 1 = 1, so the search for hourly fields
  // meets the gap at once.
  EXPECT_EQ(batch->blockers[0].reason, "APCP F001 missing 1-hour accumulation field");
  // A model outside the fallback gate loads fh alone; its total ends as a blocker.
  auto gefs = request_for(folder.path(), 6, {P::QpfTotal});
  // The request and the run must name the same model, so both are switched to Gefs.
  gefs.model = ModelId::Gefs;
  batch = prepare_hrrr_windowed_batch(gefs, run_of(ModelId::Gefs), other.fetcher());
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_EQ(batch->shared_timing.surface_hours_loaded, std::vector<std::uint16_t>{6});
  ASSERT_EQ(batch->blockers.size(), 1u);
  // The total needs the hours from F001 on, but only F006 was fetched. The reason therefore speaks
  // of a missing fetch, where the Hrrr case above had the file and missed the field in it.
  EXPECT_EQ(batch->blockers[0].reason, "missing APCP fetch for F001");
}

TEST(WindowedPrepare, GeometryFailuresNameBothWays) {
  TempDir folder;
  Fetcher failing({}, true);
  auto batch = prepare_hrrr_windowed_batch(request_for(folder.path(), 6, {P::Qpf6h}), run_of(), failing.fetcher());
  ASSERT_FALSE(batch);
  // The geometry is tried twice, first from the surface bundle and then from a minimal grid
  // decode. The error must carry both reasons in that order, since either one alone would hide
  // half of what went wrong.
  EXPECT_TRUE(batch.error().starts_with("windowed geometry unavailable: surface-bundle decode failed (")) << batch.error();
  EXPECT_NE(batch.error().find("); minimal GRIB grid decode failed ("), std::string::npos) << batch.error();

  // A canvas without width has no projected map: the grid way stands in, its decode never cached.
  Fetcher fake(fixture("eta_apcp_t_rh.grib2"));
  // With no products asked for, the geometry is all that is left to prepare.
  auto request = request_for(folder.path(), 6, {});
  request.output_width = 0;
  auto zero = prepare_hrrr_windowed_batch(request, run_of(), fake.fetcher());
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_FALSE(zero->shared_timing.geometry_decode_cache_hit);
  EXPECT_EQ(zero->grid.len(), 93u * 65u);
}

TEST(WindowedPrepare, FallbackHoursByModelAndDirectWindow) {
  // Decodes keyed by forecast hour, each holding fields keyed by accumulation length in hours:
  // with6 has a direct 6-hour field at F006, without has 1-hour fields only, and failed holds an
  // error in place of a decode.
  ApcpDecodeMap with6, without, failed;
  with6[6] = HrrrApcpDecode{{{1, {0.0}}, {6, {0.0}}}};
  without[6] = HrrrApcpDecode{{{1, {0.0}}}};
  without[126] = HrrrApcpDecode{{{1, {0.0}}}};
  without[12] = HrrrApcpDecode{{{1, {0.0}}}};
  failed[6] = std::unexpected(std::string("hour 6 fetch failed: 404"));
  using M = ModelId;
  struct Case {
    std::vector<P> products;
    std::uint16_t fh;
    M model;
    const ApcpDecodeMap* map;
    WindowedHourSet expected;
  };
  // Fallback hours are the earlier hours of the window, never the forecast hour itself, and are
  // wanted only if that hour was decoded and lacks the direct field. Qpf6h and QpfTotal at F006
  // ask for the same five hours, which the set holds once. Qpf1h has no earlier hour. Gfs falls
  // back at F012 but not at F126, and Gefs not at all.
  const Case cases[] = {
      {{P::Qpf6h}, 6, M::Hrrr, &with6, {}},
      {{P::Qpf6h}, 6, M::Hrrr, &without, {1, 2, 3, 4, 5}},
      {{P::Qpf6h, P::QpfTotal}, 6, M::Rap, &without, {1, 2, 3, 4, 5}},
      {{P::Qpf1h}, 6, M::Hrrr, &without, {}},
      {{P::Qpf1h}, 6, M::Hrrr, &with6, {}},
      {{P::QpfTotal}, 6, M::Gefs, &without, {}},
      {{P::QpfTotal}, 126, M::Gfs, &without, {}},
      {{P::QpfTotal}, 12, M::Gfs, &without, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {{P::Qpf6h}, 6, M::Hrrr, &failed, {}},
      {{P::Qpf6h}, 7, M::Hrrr, &without, {}},  // no decode of F007 at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apcp_fallback_hours(c.products, c.fh, c.model, *c.map), c.expected)
        << slug(c.products[0]) << " at " << c.fh << " for " << corvane_core::slug(c.model);
  }
}

// Each point's latitude is its row and its longitude its column, so the degrees of a domain can be
// read directly as grid indexes in the crop tests. Points are stored row by row, as j * nx + i.
corvane_core::LatLonGrid plain_grid(std::size_t nx, std::size_t ny) {
  std::vector<float> lat(nx * ny), lon(nx * ny);
  for (std::size_t j = 0; j < ny; ++j)
    for (std::size_t i = 0; i < nx; ++i) {
      lat[j * nx + i] = static_cast<float>(j);
      lon[j * nx + i] = static_cast<float>(i);
    }
  return *corvane_core::LatLonGrid::create(nx, ny, std::move(lat), std::move(lon));
}

TEST(WindowedRender, CropWindowOfTheDomain) {
  const auto grid = plain_grid(100, 80);
  // The result has three outcomes: an error when no point lies in the domain, an empty optional
  // when cropping gains nothing, and otherwise a window with exclusive ends. Longitudes 40 to 59
  // are columns [40, 60), and the margin of 6 widens them to [34, 66); latitudes 30 to 49 become
  // [24, 56) likewise.
  auto window = windowed_domain_window(grid, {"box", 40, 59, 30, 49}, 6);
  ASSERT_TRUE(window && *window);
  EXPECT_EQ(**window, (GridCropWindow{34, 66, 24, 56}));
  EXPECT_EQ((*window)->width(), 32u);
  EXPECT_EQ((*window)->height(), 32u);
  // 2 - 6 would fall before the first column, so the start is held at 0.
  window = windowed_domain_window(grid, {"box", 2, 59, 30, 49}, 6);
  EXPECT_EQ((**window).x_start, 0u);
  EXPECT_EQ(**windowed_domain_window(grid, {"box", 40, 59, 30, 49}, 0), (GridCropWindow{40, 60, 30, 50}));
  // Nothing to gain: the whole grid, or a margin that reaches every edge.
  EXPECT_FALSE(*windowed_domain_window(grid, {"all", -10, 200, -5, 90}, 6));
  // The margin takes columns [5, 95) to [-1, 101) and rows [5, 75) to [-1, 81), which cut back to
  // the grid is all of it, so no window is returned.
  EXPECT_FALSE(*windowed_domain_window(grid, {"box", 5, 94, 5, 74}, 6));
  // A domain the grid does not reach has no window.
  EXPECT_FALSE(windowed_domain_window(grid, {"faraway", -60, -50, 30, 49}, 6));

  // Across the date line: 175 and -175 are inside 170..-170, 0 is not, 190 is -170.
  std::vector<float> lat{10, 10, 10, 10, 11, 11, 11, 11}, lon{175, -175, 0, 190, 0, 0, 0, NAN};
  const auto seam = *corvane_core::LatLonGrid::create(4, 2, lat, lon);
  // The window is the bounding box of the matching points. Columns 0, 1 and 3 of the first row
  // match, so column 2 is kept although longitude 0 is outside. In the second row neither 0 nor
  // NaN matches, so it is cut off.
  auto cut = windowed_domain_window(seam, {"pacific", 170, -170, 0, 20}, 0);
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(**cut, (GridCropWindow{0, 4, 0, 1}));
  // With the longitudes all 0 or NaN nothing matches, and a NaN must not count as a hit.
  EXPECT_FALSE(windowed_domain_window(*corvane_core::LatLonGrid::create(4, 2, lat, {0, 0, 0, 0, 0, 0, 0, NAN}),
                                      {"pacific", 170, -170, 0, 20}, 0));
}

TEST(WindowedRender, LabelsNamesAndPresentation) {
  struct Case {
    P product;
    std::vector<std::uint16_t> hours;
    std::optional<std::uint16_t> window;
    std::string label;
  };
  // The label shows the whole window, whichever hours supplied the data. Qpf6h reads F007-F012 (12
  // - 6 + 1 = 7) both from one direct field and from six hourly ones, and a direct QpfTotal still
  // starts at F001. With no contributing hours the label comes from the product's window and the
  // forecast hour.
  const Case cases[] = {
      {P::Qpf1h, {12}, 1, "F012"},
      {P::Uh25km1h, {12}, 1, "F012"},
      {P::Wind10m1hMax, {12}, 1, "F012"},
      {P::Qpf6h, {12}, 6, "F007-F012"},
      {P::Qpf6h, {7, 8, 9, 10, 11, 12}, 6, "F007-F012"},
      {P::QpfTotal, {12}, std::nullopt, "F001-F012"},
      {P::QpfTotal, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt, "F001-F012"},
      {P::Uh25km3h, {10, 11, 12}, 3, "F010-F012"},
      {P::Uh25kmRunMax, {1, 2, 12}, std::nullopt, "F001-F012"},
      {P::Wind10m24to48hMax, {25, 48}, 24, "F025-F048"},
      {P::Temp2m0to24hRange, {}, 24, "F001-F024"},
      {P::Rh2m24to48hMin, {}, 24, "F025-F048"},
      {P::Vpd2m0to48hMax, {}, 48, "F001-F048"},
      {P::Qpf1h, {}, 1, "F012"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowed_window_label(c.product, {"", c.hours, c.window}, 12), c.label) << slug(c.product);
  }
  // The window's end, not the hour asked for, is when a fixed window's map is valid.
  const std::tuple<P, std::uint16_t, std::uint16_t> valid[] = {
      {P::Temp2m0to24hMax, 48, 24}, {P::Temp2m24to48hMin, 48, 48}, {P::Vpd2m0to48hMax, 48, 48},
      {P::Wind10m0to24hMax, 30, 24}, {P::Wind10m0to48hMax, 48, 48}, {P::QpfTotal, 36, 36},
      {P::Qpf6h, 12, 12},           {P::Wind10mRunMax, 30, 30}};
  // A 0-24 h maximum asked for at F048 is valid at F024, while totals and run maxima follow the
  // forecast hour.
  for (const auto& [product, fh, hour] : valid) EXPECT_EQ(windowed_valid_hour(product, fh), hour) << slug(product);
  // The cycle hour is written without padding (6z), the forecast hour with three digits (f012).
  EXPECT_EQ(windowed_output_file_name(ModelId::Hrrr, "20240501", 6, 12, "conus", P::Qpf6h),
            "corvane_hrrr_20240501_6z_f012_conus_qpf_6h.png");
  EXPECT_TRUE(windowed_output_file_name(ModelId::HrrrAk, "20240501", 6, 12, "ak", P::Qpf6h)
                  .starts_with("corvane_hrrr_ak_20240501_6z_f012_ak_"));

  corvane_render::MapRenderRequest request;
  // This domain spans 340 degrees of longitude and the next one 200, with equal latitudes, so the
  // differences between the two results come from the width.
  apply_windowed_presentation(request, {"wide", -170, 170, -60, 60});
  EXPECT_FALSE(request.domain_frame);
  EXPECT_EQ(request.level_density, 8u);
  EXPECT_EQ(request.level_density_min_levels, 5u);
  EXPECT_EQ(request.palette_density, 8u);
  EXPECT_EQ(request.colorbar_level_density, 1u);
  EXPECT_TRUE(request.smooth_colorbar);
  // The same request is used again, so this call must also overwrite what the wide domain set,
  // such as the frame switched off.
  apply_windowed_presentation(request, {"half", -100, 100, -60, 60});
  EXPECT_TRUE(request.domain_frame);
  EXPECT_EQ(request.level_density, 4u);
  EXPECT_EQ(request.level_density_min_levels, 2u);
  EXPECT_EQ(request.palette_density, 4u);
}

// Prepares one batch for the whole suite, with two products ready (Qpf12h and Temp2m0to24hMax) and
// two blocked (Temp2m24to48hMax and Qpf6h). The tests share it and must only read it; each writes
// below the shared folder, with its own output path wherever leftovers would matter.
class WindowedRenderBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    Fetcher fake(fixture("eta_apcp_t_rh.grib2"));
    auto batch = prepare_hrrr_windowed_batch(
        request_for(folder_->path(), 24, {P::Qpf12h, P::Temp2m24to48hMax, P::Temp2m0to24hMax, P::Qpf6h}),
        run_of(), fake.fetcher());
    ASSERT_TRUE(batch) << batch.error();
    batch_ = new WindowedBatch(std::move(*batch));
  }
  static void TearDownTestSuite() {
    delete batch_;
    delete folder_;
  }
  static TempDir* folder_;
  static WindowedBatch* batch_;
};
TempDir* WindowedRenderBatch::folder_ = nullptr;
WindowedBatch* WindowedRenderBatch::batch_ = nullptr;

TEST_F(WindowedRenderBatch, OnePngPerProductAndTheLaneReport) {
  // The product list stays empty because rendering takes its products from the prepared batch. The
  // domain, too, may differ from the one the batch was prepared with.
  auto request = request_for(folder_->path(), 24, {});
  request.domain = {"plains", -105, -90, 33, 45};
  const auto start = std::chrono::steady_clock::now();
  auto report = run_hrrr_windowed_batch_from_prepared(request, *batch_, start);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->model, ModelId::Hrrr);
  EXPECT_EQ(report->cycle_utc, 6);
  EXPECT_EQ(report->domain.slug, "plains");
  ASSERT_EQ(report->products.size(), 2u);
  EXPECT_EQ(report->products[0].product, P::Qpf12h);
  EXPECT_EQ(report->products[0].output_path.filename(), "corvane_hrrr_20240501_6z_f024_plains_qpf_12h.png");
  for (const auto& p : report->products) {
    EXPECT_TRUE(fs::exists(p.output_path)) << p.output_path;
    // The identity of the bytes the lane wrote is the identity of the file: no one reads it back.
    auto on_disk = corvane_products::artifact_identity_from_path(p.output_path);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(p.content_identity, *on_disk) << p.output_path;
    // The values were computed during preparation, so a map's own time is all rendering.
    EXPECT_EQ(p.timing.compute_ms, 0u);
    EXPECT_EQ(p.timing.render_ms, p.timing.total_ms);
  }
  EXPECT_EQ(report->products[1].metadata.strategy,
            "pointwise max of hourly 2 m temperature snapshots across F001-F024");
  // The batch's blockers are passed on unchanged, so each report also accounts for the products
  // that have no map.
  ASSERT_EQ(report->blockers.size(), batch_->blockers.size());
  for (std::size_t i = 0; i < report->blockers.size(); ++i)
    EXPECT_EQ(report->blockers[i].reason, batch_->blockers[i].reason);
}

// A Ctrl-C at each ask the calling thread makes while a batch draws (on it alone, and beside a render
// thread): the batch ends with the stop and hands back exactly the maps it left in the folder, with
// the digests of their files, and no blockers: a map not drawn was stopped, not blocked.
TEST_F(WindowedRenderBatch, ACtrlCHandsBackTheMapsWrittenWhole) {
  for (const std::uint64_t threads : {1u, 2u}) {
    bool finished = false, one_of_two = false;
    // Each round lets the stop come one ask later, until a run gets through without meeting it.
    // That covers every stopping point without knowing their number.
    for (std::size_t n = 1; !finished; ++n) {
      SCOPED_TRACE(fmt::format("{} render threads, stopped at ask {}", threads, n));
      auto request = request_for(folder_->path() / "stopped", 24, {});
      request.lane_settings.render_threads = threads;
      // Maps left by the previous round would otherwise be counted as this round's.
      fs::remove_all(request.out_dir);
      std::map<std::string, ContentIdentity> handed_back;
      try {
        // Lives only inside the try block, so the stop is lifted before the handler and the checks
        // below run.
        corvane_test::StopAfter stop(n);
        auto report =
            run_hrrr_windowed_batch_from_prepared(request, *batch_, std::chrono::steady_clock::now());
        ASSERT_TRUE(report) << report.error();
        finished = true;
        for (const auto& p : report->products)
          handed_back[p.output_path.filename().string()] = *p.content_identity;
      } catch (WindowedBatchStopped& stopped) {
        EXPECT_TRUE(stopped.finished().blockers.empty());
        for (const auto& p : stopped.finished().products) {
          ASSERT_TRUE(p.content_identity) << p.output_path;
          handed_back[p.output_path.filename().string()] = *p.content_identity;
        }
      }
      std::map<std::string, ContentIdentity> on_disk;
      // A stop may come before the output folder exists; then nothing may have been handed back
      // either.
      if (fs::exists(request.out_dir)) {
        for (const auto& entry : fs::directory_iterator(request.out_dir)) {
          auto identity = artifact_identity_from_path(entry.path());
          ASSERT_TRUE(identity);
          on_disk[entry.path().filename().string()] = *identity;
        }
      }
      // Comparing names and digests both ways catches a file that was not reported, a reported map
      // that is absent, and a file whose bytes differ from its digest. Each entry of the folder
      // counts, so a half-written leftover fails here too.
      EXPECT_EQ(handed_back, on_disk);
      EXPECT_TRUE(!finished || on_disk.size() == 2u);
      // Remembers whether some stopped run left exactly one of the two maps. With a second render
      // thread that depends on timing, so it is required only for one thread.
      one_of_two |= !finished && on_disk.size() == 1u;
    }
    // On the calling thread alone, some stop came between the two maps.
    EXPECT_TRUE(one_of_two || threads > 1);
  }
}

TEST_F(WindowedRenderBatch, DomainsRenderedAtOnceShareTheBatch) {
  auto a = request_for(folder_->path() / "a", 24, {});
  auto b = request_for(folder_->path() / "b", 24, {});
  b.domain = {"east", -90, -70, 30, 45};
  const auto start = std::chrono::steady_clock::now();
  // Both calls read the same batch at the same time, which works only as long as rendering leaves
  // it unmodified. The output folders are separate, so the files cannot collide.
  auto fa = std::async(std::launch::async, [&] { return run_hrrr_windowed_batch_from_prepared(a, *batch_, start); });
  auto fb = std::async(std::launch::async, [&] { return run_hrrr_windowed_batch_from_prepared(b, *batch_, start); });
  auto ra = fa.get();
  auto rb = fb.get();
  ASSERT_TRUE(ra && rb);
  auto ta = ra->shared_timing, tb = rb->shared_timing;
  // Projection time belongs to each call and may differ; the fields compared below come from the
  // shared preparation and must agree.
  ta.project_ms = tb.project_ms = 0;
  EXPECT_EQ(ta.surface_hours_loaded, tb.surface_hours_loaded);
  EXPECT_EQ(ta.compute_products_ms, tb.compute_products_ms);
  EXPECT_EQ(ta.temp_hour_fetches.size(), tb.temp_hour_fetches.size());
  EXPECT_EQ(ta.geometry_input_fetch, tb.geometry_input_fetch);
  EXPECT_EQ(ra->products.size(), rb->products.size());
}

TEST_F(WindowedRenderBatch, FailuresOfTheCall) {
  auto request = request_for(folder_->path() / "fail", 24, {});
  const auto start = std::chrono::steady_clock::now();
  // A slug naming another folder never reaches a file name.
  for (const char* bad : {"../up", "a/b", "", ".."}) {
    request.domain.slug = bad;
    auto report = run_hrrr_windowed_batch_from_prepared(request, *batch_, start);
    ASSERT_FALSE(report) << bad;
    EXPECT_EQ(report.error(), fmt::format("invalid windowed domain slug '{}': it must name a file inside the "
                                          "output folder", bad));
  }
  // A PNG that cannot be written fails the call with the renderer's text; the other map stays.
  request.domain.slug = "conus";
  // A folder already standing under the PNG's name makes writing that file fail.
  fs::create_directories(request.out_dir / "corvane_hrrr_20240501_6z_f024_conus_qpf_12h.png");
  auto failed = run_hrrr_windowed_batch_from_prepared(request, *batch_, start);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  // A domain the grid does not reach gets no map: every product is a blocker naming it.
  request.domain = {"europe", 0, 20, 40, 55};
  // A fresh folder, since the last check needs one without leftovers from the failed call.
  request.out_dir = folder_->path() / "europe";
  auto away = run_hrrr_windowed_batch_from_prepared(request, *batch_, start);
  ASSERT_TRUE(away) << away.error();
  EXPECT_TRUE(away->products.empty());
  EXPECT_EQ(away->domain.slug, "europe");
  // The batch's own two blockers come first, then one for each of its two products, four in all.
  // The loop skips the first group by adding its size to the index.
  ASSERT_EQ(away->blockers.size(), batch_->blockers.size() + batch_->products.size());
  for (std::size_t i = 0; i < batch_->products.size(); ++i) {
    const auto& blocker = away->blockers[batch_->blockers.size() + i];
    EXPECT_EQ(blocker.product, batch_->products[i].product);
    EXPECT_EQ(blocker.reason,
              "requested geographic bounds crop does not intersect the model grid (domain europe, model hrrr)");
  }
  // The output folder is created even when no map is drawn; is_empty would throw if it did not
  // exist.
  EXPECT_TRUE(fs::is_empty(request.out_dir));
}

}  // namespace
}  // namespace corvane_products::windowed
