// The request model: product tables, builders, editors, validation texts, clip bounds, errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "render/json_kinds.hpp"
#include "render/request.hpp"

using namespace corvane_render;

namespace {

// Builds a row-by-row grid with latitude rising by j, longitude by i, and the value i + j. A
// different lat0 gives a grid of the same shape in another place, which the mismatch tests rely
// on.
Field2D field_on(std::size_t nx, std::size_t ny, float lat0 = 30.0f) {
  std::vector<float> lat, lon, v;
  for (std::size_t j = 0; j < ny; ++j) {
    for (std::size_t i = 0; i < nx; ++i) {
      lat.push_back(lat0 + float(j));
      lon.push_back(-100.0f + float(i));
      v.push_back(float(i + j));
    }
  }
  auto grid = LatLonGrid::make(nx, ny, lat, lon).value();
  return Field2D::make("T", "K", grid, v).value();
}

// An empty string stands for success, so tests can compare one string whether a request passes or
// fails.
std::string message_of(const std::expected<void, CorvaneRenderError>& r) {
  return r ? "" : r.error().message();
}

}  // namespace

TEST(Request, WeatherProductTable) {
  struct Row {
    const char* title;
    // Holds the preset as a number, so the table pins the numeric order of WeatherPreset as well
    // as the choice for each product.
    unsigned preset;
    double tick;
  };
  // The position in this table is the product index given to weather_product_from_index. A product
  // inserted in the middle shifts all rows after it and breaks callers that store the index.
  const Row rows[43] = {
      {"SBCAPE", 0, 500},
      {"MLCAPE", 0, 500},
      {"MUCAPE", 0, 500},
      {"SBECAPE", 0, 500},
      {"MLECAPE", 0, 500},
      {"MUECAPE", 0, 500},
      {"SB ECAPE/DERIVED CAPE RATIO", 10, 0.25},
      {"ML ECAPE/DERIVED CAPE RATIO", 10, 0.25},
      {"MU ECAPE/DERIVED CAPE RATIO", 10, 0.25},
      {"SB ECAPE/NATIVE CAPE RATIO", 10, 0.25},
      {"ML ECAPE/NATIVE CAPE RATIO", 10, 0.25},
      {"MU ECAPE/NATIVE CAPE RATIO", 10, 0.25},
      {"SBNCAPE", 0, 500},
      {"MLNCAPE", 0, 500},
      {"MUNCAPE", 0, 500},
      {"SBCIN", 2, 50},
      {"MLCIN", 2, 50},
      {"MUCIN", 2, 50},
      {"SBECIN", 2, 50},
      {"MLECIN", 2, 50},
      {"MUECIN", 2, 50},
      {"ECAPE CAPE", 0, 500},
      {"ECAPE CIN", 2, 50},
      {"LCL", 3, 500},
      {"LFC", 4, 500},
      {"EL", 5, 1000},
      {"ECAPE LFC", 4, 500},
      {"ECAPE EL", 5, 1000},
      {"0-1 KM SRH", 6, 50},
      {"0-3 KM SRH", 6, 50},
      {"STP", 7, 1},
      {"STP (FIXED)", 7, 1},
      {"STP (EFFECTIVE)", 7, 1},
      {"SCP", 8, 1},
      {"EHI", 9, 1},
      {"TEHI", 7, 1},
      {"TTS", 7, 1},
      {"VTP MOD", 7, 1},
      {"UH", 11, 20},
      {"ECAPE SCP (EXP)", 8, 1},
      {"ECAPE EHI 0-1 KM (EXP)", 9, 1},
      {"ECAPE EHI 0-3 KM (EXP)", 9, 1},
      {"ECAPE STP (EXP)", 7, 1},
  };
  const auto f = field_on(3, 2);
  for (unsigned i = 0; i < 43; ++i) {
    auto r = MapRenderRequest::for_weather_product(f, weather_product_from_index(i).value());
    EXPECT_EQ(r.title, rows[i].title) << i;
    EXPECT_EQ(r.colorbar_tick_step, rows[i].tick) << i;
    // The scale stays a named preset here. Derived products differ: theirs arrives already turned
    // into levels and colours.
    ASSERT_TRUE(std::holds_alternative<WeatherPreset>(r.color_scale.value)) << i;
    EXPECT_EQ(unsigned(std::get<WeatherPreset>(r.color_scale.value)), rows[i].preset) << i;
    EXPECT_EQ(r.visual_mode, ProductVisualMode::SevereDiagnostic);
    ASSERT_TRUE(r.product_metadata);
    EXPECT_EQ(r.product_metadata->title, rows[i].title);
    EXPECT_EQ(r.product_metadata->units, "K");
    EXPECT_FALSE(r.product_metadata->provenance);
    // Nothing is written in aux_text for these products, while derived products put "derived"
    // there.
    EXPECT_FALSE(r.product_metadata->aux_text);
    // A density of 1 with an unlimited minimum is the plain setting; contour_only starts from 8
    // and 5 instead.
    EXPECT_EQ(r.level_density, 1u);
    EXPECT_EQ(r.level_density_min_levels, kUnlimited);
  }
  // 43 is the first index past the table and 255 the largest a byte can hold. Both must give no
  // product instead of being cast to an enumerator that does not exist.
  EXPECT_FALSE(weather_product_from_index(43));
  EXPECT_FALSE(weather_product_from_index(255));
}

TEST(Request, DerivedProductTable) {
  struct Row {
    const char* title;
    DerivedScalePreset preset;
    double tick;
    ProductVisualMode mode;
  };
  using D = DerivedScalePreset;
  using M = ProductVisualMode;
  // The visual mode differs from row to row here, unlike the weather products, which all use
  // SevereDiagnostic. Several products share one scale preset, so title and mode are what tell
  // them apart.
  const Row rows[8] = {
      {"LIFTED INDEX", D::LiftedIndex, 2, M::SevereDiagnostic},
      {"700 MB TEMPERATURE ADVECTION", D::TemperatureAdvection, 2, M::UpperAirAnalysis},
      {"850 MB TEMPERATURE ADVECTION", D::TemperatureAdvection, 2, M::UpperAirAnalysis},
      {"0-1 KM BULK SHEAR", D::BulkShear, 5, M::SevereDiagnostic},
      {"0-6 KM BULK SHEAR", D::BulkShear, 5, M::SevereDiagnostic},
      {"APPARENT TEMPERATURE", D::ApparentTemperature, 5, M::FilledMeteorology},
      {"HEAT INDEX", D::ApparentTemperature, 5, M::FilledMeteorology},
      {"WIND CHILL", D::ApparentTemperature, 5, M::FilledMeteorology},
  };
  const auto f = field_on(3, 2);
  for (unsigned i = 0; i < 8; ++i) {
    auto r = MapRenderRequest::for_derived_product(f, derived_weather_product_from_index(i).value());
    EXPECT_EQ(r.title, rows[i].title);
    EXPECT_EQ(r.colorbar_tick_step, rows[i].tick);
    EXPECT_EQ(r.visual_mode, rows[i].mode);
    // discrete() gives a null pointer when the scale is held in another form, so this also checks
    // that the preset was expanded into levels and colours.
    const auto* d = r.color_scale.discrete();
    ASSERT_NE(d, nullptr);
    // The expected scale comes from the library's own function. This pins which preset a product
    // uses, not the colour values themselves.
    auto want = derived_scale_preset_scale(rows[i].preset);
    EXPECT_EQ(d->levels, want.levels);
    EXPECT_EQ(d->colors, want.colors);
    EXPECT_EQ(r.product_metadata->aux_text, "derived");
  }
  // The table has 8 rows, so 8 is the first index without a product.
  EXPECT_FALSE(derived_weather_product_from_index(8));
}

TEST(Request, PaletteFillAndContourOnly) {
  const auto f = field_on(3, 2);
  // Two levels make a single interval, yet the scale below has 60 colours: their number comes from
  // the palette and not from the levels.
  auto p = MapRenderRequest::for_palette_fill(f, WeatherPalette::Winds, {0, 10}, ExtendMode::Both);
  const auto* d = p.color_scale.discrete();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->colors.size(), 60u);
  EXPECT_FALSE(d->mask_below);
  EXPECT_EQ(d->extend, ExtendMode::Both);
  EXPECT_EQ(p.width, 1100u);
  EXPECT_EQ(p.height, 850u);
  EXPECT_TRUE(p.show_colorbar);
  EXPECT_FALSE(p.title);

  // The scale is one interval from 0 to 1 with a transparent colour, so the fill paints nothing
  // and overlays stand alone. The colour bar is off because it would have no visible colour to
  // show.
  auto c = MapRenderRequest::contour_only(f);
  const auto* s = c.color_scale.discrete();
  EXPECT_EQ(s->levels, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(s->colors, std::vector<Rgba>{kTransparent});
  EXPECT_FALSE(c.show_colorbar);
  EXPECT_EQ(c.visual_mode, ProductVisualMode::OverlayAnalysis);
  // These density values are kept although the fill is transparent, and they differ from those of
  // the product builders.
  EXPECT_EQ(c.level_density, 8u);
  EXPECT_EQ(c.level_density_min_levels, 5u);
  EXPECT_EQ(c.palette_density, 8u);
  EXPECT_EQ(c.colorbar_density_min_levels, kUnlimited);
}

TEST(Request, GridConstructorsRefuseWrongLengths) {
  // A 3 by 2 grid needs six latitudes and six longitudes. Five of each is refused, and the next
  // check shows that one short list is enough.
  auto bad = LatLonGrid::make(3, 2, std::vector<float>(5), std::vector<float>(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid grid shape: nx=3, ny=2");
  EXPECT_FALSE(LatLonGrid::make(3, 2, std::vector<float>(6), std::vector<float>(5)));
  EXPECT_FALSE(LatLonGrid::make(SIZE_MAX, 2, {}, {}));  // overflowing product
  auto g = LatLonGrid::make(3, 2, std::vector<float>(6), std::vector<float>(6)).value();
  // The message names the shape of the grid and not the wrong value count of 7, so the caller has
  // to compare the lengths to see what went wrong.
  EXPECT_EQ(Field2D::make("a", "b", g, std::vector<float>(7)).error().message(),
            "invalid grid shape: nx=3, ny=2");
  EXPECT_FALSE(RgbaGridField::make(g, std::vector<Rgba>(5)));
  EXPECT_TRUE(RgbaGridField::make(g, std::vector<Rgba>(6)));
}

TEST(Request, EditorsCheckGrids) {
  auto base = MapRenderRequest::contour_only(field_on(3, 2));
  // Same shape, but each latitude is one degree further north. Comparing nx and ny alone would
  // accept it, so the coordinates must be compared too.
  auto other = field_on(3, 2, 31.0f);
  ContourStyle style;
  auto r = base.add_contour_field(other, {1.0}, style);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "render request overlay grid does not match base field grid for contour");
  // A refused layer leaves the request as it was; nothing is appended before the grid check has
  // passed.
  EXPECT_TRUE(base.contours.empty());
  // A NaN coordinate (a hole) matches its own copy; a grid that differs elsewhere still fails.
  auto nan_field = field_on(3, 2);
  // NaN never equals itself, so a plain comparison of the coordinate lists would refuse even the
  // field's own copy.
  nan_field.grid.lat[0] = std::numeric_limits<float>::quiet_NaN();
  auto nan_req = MapRenderRequest::contour_only(nan_field);
  EXPECT_TRUE(nan_req.add_contour_field(nan_field, {1.0}, style));
  auto nan_other = nan_field;
  // Index 5 is the last of the six points, while the hole is at index 0. The comparison has to
  // carry on past the hole to notice the difference.
  nan_other.grid.lon[5] += 1.0f;
  EXPECT_FALSE(nan_req.add_contour_field(nan_other, {1.0}, style));

  auto same = field_on(3, 2);
  // On success the editor hands back a reference to the request it changed, so the second call
  // through get() adds to base itself and base ends up with two contour layers.
  auto chained = base.add_contour_field(same, {1.0}, style);
  ASSERT_TRUE(chained);
  ASSERT_TRUE(chained->get().add_contour_field(same, {2.0}, style));
  EXPECT_EQ(base.contours.size(), 2u);

  WindBarbStyle barbs;
  // A stride of zero would step through the grid without moving on. The editor raises it to 1 and
  // leaves the stride of 3 alone, as checked below.
  barbs.stride_x = 0;
  barbs.stride_y = 3;
  // The u and v fields are checked separately, each under its own layer name, so the message tells
  // which of the two has the wrong grid.
  EXPECT_EQ(base.add_wind_barbs(other, same, barbs).error().message(),
            "render request overlay grid does not match base field grid for wind_barb_u");
  EXPECT_EQ(base.add_wind_barbs(same, other, barbs).error().message(),
            "render request overlay grid does not match base field grid for wind_barb_v");
  ASSERT_TRUE(base.add_wind_barbs(same, same, barbs));
  // Index 0 is the layer just added: the two refused calls before it left nothing behind.
  EXPECT_EQ(base.wind_barbs[0].stride_x, 1u);
  EXPECT_EQ(base.wind_barbs[0].stride_y, 3u);
}

TEST(Request, ValidationOrderAndTexts) {
  const auto f = field_on(3, 2);
  auto r = MapRenderRequest::contour_only(f);
  EXPECT_EQ(message_of(validate_request(r)), "");

  auto rgba = r;
  // 2 by 3 holds six points, as 3 by 2 does, so the lengths agree and only the shape differs. That
  // is why the message reads "expected 6, got 6".
  auto transposed = LatLonGrid::make(2, 3, std::vector<float>(6), std::vector<float>(6)).value();
  rgba.set_rgba_grid(RgbaGridField::make(transposed, std::vector<Rgba>(6)).value());
  EXPECT_EQ(message_of(validate_request(rgba)),
            "field grid shape does not match render layer length for rgba_grid: expected 6, got 6");

  auto pd = r;
  // x and y disagree with each other, and this is reported before either is compared with the
  // field.
  pd.projected_domain = ProjectedDomain{std::vector<double>(6), std::vector<double>(5), {}};
  EXPECT_EQ(message_of(validate_request(pd)), "render request requires matching projected x/y arrays");
  // Now x and y agree at 5, so the check against the six grid points is the one that speaks.
  pd.projected_domain = ProjectedDomain{std::vector<double>(5), std::vector<double>(5), {}};
  EXPECT_EQ(message_of(validate_request(pd)),
            "field grid shape does not match render layer length for projected_domain: expected 6, got 5");
  // One column of four points passes both length checks, but with a single point across there is
  // no cell to draw, so the minimum of two per dimension refuses it.
  auto thin = MapRenderRequest::contour_only(field_on(1, 4));
  thin.projected_domain = ProjectedDomain{std::vector<double>(4), std::vector<double>(4), {}};
  EXPECT_EQ(message_of(validate_request(thin)),
            "render request requires at least two x/y points per dimension");

  auto layers = r;
  // Validation returns one message, the first fault it meets. Each faulty layer is cleared before
  // the next kind is tried, or the earlier fault would hide the later one.
  layers.contours.push_back(ContourLayer{std::vector<float>(5), {}, {}});
  EXPECT_EQ(message_of(validate_request(layers)),
            "field grid shape does not match render layer length for contour: expected 6, got 5");
  layers.contours.clear();
  // u has the right length and v does not, so v must be named. The streamline case below turns
  // this round and expects u.
  layers.wind_barbs.push_back(WindBarbLayer{std::vector<float>(6), std::vector<float>(2)});
  EXPECT_EQ(message_of(validate_request(layers)),
            "field grid shape does not match render layer length for wind_barb_v: expected 6, got 2");
  layers.wind_barbs.clear();
  layers.streamlines.push_back(WindStreamlineLayer{std::vector<float>(1), std::vector<float>(6)});
  EXPECT_EQ(message_of(validate_request(layers)),
            "field grid shape does not match render layer length for wind_streamline_u: expected 6, got 1");

  // Colour scale and canvas are not looked at.
  auto odd = r;
  odd.color_scale = ColorScale{DiscreteColorScale{}};
  odd.width = 0;
  odd.height = 0;
  // Passing validation says nothing about whether the request can be drawn: an empty scale on a
  // canvas of 0 by 0 gets through.
  EXPECT_TRUE(validate_request(odd));
}

// A grid placed by its projected points alone carries no coordinates; a request that would read them
// (no projected domain, an inverse projection, barbs) is refused.
TEST(Request, GridWithoutCoordinatesOnlyWhereNothingReadsThem) {
  auto placed = LatLonGrid::placed(3, 2).value();
  EXPECT_TRUE(placed.lat.empty() && placed.lon.empty());
  // There are no coordinate lists whose length could give the mistake away, so only a check on the
  // product nx * ny can refuse this shape.
  EXPECT_FALSE(LatLonGrid::placed(SIZE_MAX, 2));
  const auto f = Field2D::make("a", "b", placed, std::vector<float>(6)).value();
  // The empty coordinate lists count as length 0 against six grid points, so the ordinary length
  // message covers this case under the layer name "coordinates".
  const std::string refused =
      "field grid shape does not match render layer length for coordinates: expected 6, got 0";
  auto r = MapRenderRequest::contour_only(f);
  EXPECT_EQ(message_of(validate_request(r)), refused);
  // The projected points now say where each value goes, so the missing coordinates no longer
  // matter and the same request passes.
  r.projected_domain = ProjectedDomain{std::vector<double>(6), std::vector<double>(6), {}};
  EXPECT_EQ(message_of(validate_request(r)), "");
  // Starts from the request that has just passed, so the added projection spec is the one change
  // that can cause the refusal. The barbs case below works the same way.
  auto inverse = r;
  inverse.projection = ProjectionFrame{std::nullopt, std::nullopt, std::nullopt,
                                       ProjectionSpec{projection_spec::PlateCarree{}}};
  EXPECT_EQ(message_of(validate_request(inverse)), refused);
  auto barbs = r;
  barbs.wind_barbs.push_back(WindBarbLayer{std::vector<float>(6), std::vector<float>(6)});
  EXPECT_EQ(message_of(validate_request(barbs)), refused);

  // Whether a request reads the coordinates it would be given: exactly where validation asks for
  // them, and for a grid going once around the globe (4 columns 90 degrees apart).
  const std::vector<float> lat = {10, 10, 10, 10, 0, 0, 0, 0}, round_lon = {-180, -90, 0, 90, -180, -90, 0, 90};
  // Four columns one degree apart, which leave most of the globe uncovered. This is the
  // counterpart to the longitudes that go all the way round.
  const std::vector<float> regional_lon = {-100, -99, -98, -97, -100, -99, -98, -97};
  auto four = MapRenderRequest::base(Field2D::make("a", "b", LatLonGrid::placed(4, 2).value(), std::vector<float>(8)).value(),
                                     ColorScale{DiscreteColorScale{}});
  four.projected_domain = ProjectedDomain{std::vector<double>(8), std::vector<double>(8), {}};
  // The coordinates are passed in from outside because the grid has none. This lets a caller ask
  // whether they are needed before attaching them.
  EXPECT_FALSE(request_reads_coordinates(four, lat, regional_lon));
  // From the last column at 90 to the first at -180 is again 90 degrees, the same as the column
  // step, so the grid closes on itself and its coordinates are needed even with a projected
  // domain.
  EXPECT_TRUE(request_reads_coordinates(four, lat, round_lon));
  // Each name adds one reason to a request that, with the regional longitudes, reads no
  // coordinates. A true result can therefore come from that change alone.
  for (const char* what : {"no projected domain", "inverse projection", "barbs", "streamlines"}) {
    auto reads = four;
    // The name is a C string, so it is compared with a std::string to match the text; two plain
    // pointers would compare addresses.
    if (what == std::string("no projected domain")) reads.projected_domain.reset();
    if (what == std::string("inverse projection")) reads.projection = inverse.projection;
    if (what == std::string("barbs")) reads.wind_barbs.push_back(WindBarbLayer{std::vector<float>(8), std::vector<float>(8)});
    if (what == std::string("streamlines"))
      reads.streamlines.push_back(WindStreamlineLayer{std::vector<float>(8), std::vector<float>(8)});
    EXPECT_TRUE(request_reads_coordinates(reads, lat, regional_lon)) << what;
  }
}

TEST(Request, ClipBoundsAcrossTheAntimeridian) {
  // The order is west, east, south, north. West is greater than east, which marks a box across the
  // antimeridian: from 170 through 180 to -170, 20 degrees wide, and not the 340 degrees on the
  // other side.
  GeographicClipBounds across{170, -170, -10, 10};
  // contains() takes latitude first and longitude second, the reverse of the order in which the
  // bounds are given.
  EXPECT_TRUE(across.contains(0, 180));
  EXPECT_TRUE(across.contains(0, -175));
  EXPECT_FALSE(across.contains(0, 0));
  EXPECT_FALSE(across.contains(11, 180));
  EXPECT_FALSE(across.contains(std::nan(""), 180));
  // A box 359.5 degrees wide counts as the whole globe. Longitude 179.9 lies in the gap between
  // 179.5 and 180 but is still inside, so a global grid loses no strip at the seam.
  GeographicClipBounds world{-180, 179.5, -90, 90};
  for (double lon : {-180.0, -90.0, 0.0, 179.9, 540.0}) EXPECT_TRUE(world.contains(0, lon)) << lon;
  // Even the whole globe refuses a longitude that is not finite, so the test for finite values
  // cannot be skipped when the box takes every longitude.
  EXPECT_FALSE(world.contains(0, std::numeric_limits<double>::infinity()));
  GeographicClipBounds conus{-130, -60, 20, 55};
  EXPECT_TRUE(conus.contains(40, -100));
  // 260 - 360 = -100, which lies between -130 and -60.
  EXPECT_TRUE(conus.contains(40, 260));  // wrapped
  EXPECT_FALSE(conus.contains(40, 0));
}

TEST(Request, ErrorTextsAndNames) {
  using namespace render_error;
  // The expected size comes before the actual one in the initializer, but the text prints the
  // actual size first. Swapping the pairs would still compile and give a wrong message.
  EXPECT_EQ(CorvaneRenderError(PanelSizeMismatch{0, 600, 400, 1100, 850}).message(),
            "panel 0 had size 1100x850, expected 600x400");
  EXPECT_EQ(CorvaneRenderError(TooManyPanels{5, 4}).message(), "panel count 5 exceeds layout capacity 4");
  EXPECT_EQ(CorvaneRenderError(PanelLayoutOverflow{}).message(),
            "panel layout dimensions overflowed u32 canvas bounds");
  EXPECT_EQ(CorvaneRenderError(InvalidPanelLayout{1, 2, 3, 4}).message(),
            "invalid panel layout: rows=1, columns=2, panel_width=3, panel_height=4");
  EXPECT_EQ(CorvaneRenderError(ContourTopology{"x"}).message(),
            "failed to build projected contour topology: x");
  EXPECT_EQ(CorvaneRenderError(ComposePanel{2, "e"}).message(),
            "failed to copy panel 2 into the composed canvas: e");
  EXPECT_EQ(CorvaneRenderError(DecodeRenderedPng{"bad"}).message(),
            "failed to decode rendered PNG into an RGBA image: bad");
  // The path and the system's error code are kept as separate values, so the message, kind() and
  // source_message() can each use the part they need.
  const CorvaneRenderError write(
      WriteFile{"/x/y.png", std::make_error_code(std::errc::no_such_file_or_directory)});
  // The text is the system's own wording with its error number added; source_message() below
  // returns the same wording without the number.
  EXPECT_EQ(write.message(),
            "failed to write rendered PNG to /x/y.png: No such file or directory (os error 2)");
  EXPECT_EQ(write.kind(), CorvaneRenderError::Kind::WriteFile);
  EXPECT_EQ(write.source_message(), "No such file or directory");
  // An error with no underlying cause gives an empty source text, so callers need no separate test
  // for its presence.
  EXPECT_EQ(CorvaneRenderError(DegenerateProjectedGrid{}).source_message(), "");
  // The debug form shows type and field names and puts quotes around strings, unlike message(),
  // which is a sentence for the user.
  EXPECT_EQ(CorvaneRenderError(LayerShapeMismatch{"contour", 6, 5}).debug(),
            "LayerShapeMismatch { layer: \"contour\", expected: 6, actual: 5 }");
  EXPECT_EQ(parse_visual_mode("panel_member").value(), ProductVisualMode::PanelMember);
  // Names are matched with their exact case, so one capital letter is enough to refuse.
  EXPECT_FALSE(parse_visual_mode("Panel_member"));
  EXPECT_EQ(visual_mode_name(ProductVisualMode::ComparisonPanel), "comparison_panel");
}

TEST(Request, JsonFormsOfColoursAndStyles) {
  // The key order r, g, b, a is part of the expected text. A JSON object that sorts its keys would
  // put "a" first and fail here.
  EXPECT_EQ(color_to_json(Rgba{1, 2, 3, 4}).dump(), R"({"r":1,"g":2,"b":3,"a":4})");
  // Reading goes by key name, so the order of the members in the input does not matter.
  EXPECT_EQ(color_from_json(nlohmann::json::parse(R"({"a":4,"b":3,"g":2,"r":1})")).value(),
            (Rgba{1, 2, 3, 4}));
  // A channel must fit 0 to 255. Narrowing to a byte without a check would turn 256 into 0 and -1
  // in the next line into 255, both valid but wrong colours.
  EXPECT_FALSE(color_from_json(nlohmann::json::parse(R"({"r":256,"g":0,"b":0,"a":0})")));
  EXPECT_FALSE(color_from_json(nlohmann::json::parse(R"({"r":-1,"g":0,"b":0,"a":0})")));
  // Alpha has no default when read: leaving it out is an error and does not mean opaque.
  EXPECT_FALSE(color_from_json(nlohmann::json::parse(R"({"r":1,"g":0,"b":0})")));
  ContourStyle s;
  s.pattern = ContourPattern::Dashed;
  s.major_every = 4;
  // An unset optional is written as null and not left out, so major_width appears in the text and
  // reads back as unset below.
  const auto j = contour_style_to_json(s);
  EXPECT_EQ(
      j.dump(),
      R"({"color":{"r":0,"g":0,"b":0,"a":255},"width":1,"labels":false,"show_extrema":false,"pattern":"Dashed","major_every":4,"major_width":null})");
  auto back = contour_style_from_json(j).value();
  EXPECT_EQ(back.pattern, ContourPattern::Dashed);
  EXPECT_EQ(back.major_every, 4u);
  EXPECT_FALSE(back.major_width);
  auto bad = j;
  // The pattern must match the name with its capital letter, and the error lists the names that
  // are accepted.
  bad["pattern"] = "dashed";
  EXPECT_EQ(contour_style_from_json(bad).error(),
            "unknown variant for `pattern`, expected one of `Solid`, `Dashed`");
  WindBarbStyle w;
  auto wj = wind_barb_style_to_json(w);
  // width prints as 1 and length_px as 20.0 because the first is held as an integer and the second
  // as a floating-point number. Changing either type would change the text that is written.
  EXPECT_EQ(wj.dump(),
            R"({"stride_x":1,"stride_y":1,"color":{"r":0,"g":0,"b":0,"a":255},"width":1,"length_px":20.0})");
  EXPECT_EQ(wind_barb_style_from_json(wj).value().length_px, 20.0);
}

// The renderer's enumerations as the JSON readers take them: the PNG modes by the names the encoder
// gives them (string or one-member object form), the colour-scale tag only as its exact string.
TEST(Request, EnumerationsReadByTheirNames) {
  // Reads one member called "value" and returns "OK" or the error text. The result of required()
  // is not looked at, because a failure is reported by finish(), together with its line and
  // column.
  auto read = [](std::string_view text, auto& out) -> std::string {
    corvane_core::JsonReader reader(text);
    corvane_core::ObjectReader obj = reader.object(reader.root(), "struct Request");
    obj.required("value", out);
    auto done = reader.finish();
    return done ? "OK" : done.error().message();
  };
  for (auto mode : {PngCompression::Default, PngCompression::Fast, PngCompression::Fastest}) {
    // Takes the name from the encoder's own function, so reader and writer are held to the same
    // spelling.
    const std::string name(png_compression_name(mode));
    for (const std::string& form : {"\"" + name + "\"", "{\"" + name + "\":null}"}) {
      PngCompression got{};
      EXPECT_EQ(read("{\"value\":" + form + "}", got), "OK") << form;
      EXPECT_EQ(got, mode) << form;
    }
  }
  PngCompression png{};
  // Column 15 is the closing quote of "Fast": an unknown name is reported at the end of the string
  // that was read.
  EXPECT_EQ(read(R"({"value":"Fast"})", png),
            "unknown variant `Fast`, expected one of `default`, `fast`, `fastest` at line 1 column 15");
  ColorScaleKind kind{};
  EXPECT_EQ(read(R"({"value":"discrete"})", kind), "OK");
  EXPECT_EQ(kind, ColorScaleKind::Discrete);
  // Column 9 is the colon, one before the opening brace: a value of the wrong type is reported
  // before it is read. The PNG mode accepts this object form, the scale kind does not.
  EXPECT_EQ(read(R"({"value":{"palette":null}})", kind),
            "invalid type: map, expected variant identifier at line 1 column 9");
}

// A request's basemap list: a shared head and the request's own tail, read as one sequence. Copies
// share the head (never copy it), appends stay with the holder, and a resize leaves other holders'
// view alone.
TEST(SharedList, ReadsHeadThenTailAndCopiesShareTheHead) {
  using List = SharedList<int>;
  struct Case {
    std::vector<int> head, tail, all;
  };
  // Covers both parts empty, head alone, tail alone and both together. The last one makes
  // iteration and indexing cross from one part into the other.
  for (const Case& c : std::vector<Case>{{{}, {}, {}},
                                         {{1, 2, 3}, {}, {1, 2, 3}},
                                         {{}, {4, 5}, {4, 5}},
                                         {{1, 2}, {3}, {1, 2, 3}}}) {
    // The head is handed over as a shared pointer to a constant vector, so no holder can change
    // elements that others can see.
    List list(std::make_shared<const std::vector<int>>(c.head));
    // Inserting at the end puts the elements in the list's own tail, which the sizes of the two
    // parts confirm below.
    list.insert(list.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), c.all);
    ASSERT_EQ(list.size(), c.all.size());
    EXPECT_EQ(list.empty(), c.all.empty());
    for (std::size_t i = 0; i < c.all.size(); ++i) EXPECT_EQ(list[i], c.all[i]);
    if (!c.all.empty()) {
      EXPECT_EQ(list.back(), c.all.back());
    }
    // Gives the head and the tail as two separate runs, for code that wants to walk each without
    // an index test for every element.
    const auto parts = list.parts();
    EXPECT_EQ(parts[0].size(), c.head.size());
    EXPECT_EQ(parts[1].size(), c.tail.size());
    // An empty head is no head: nothing is kept alive for it.
    EXPECT_EQ(list.head() == nullptr, c.head.empty());

    List copy = list;
    copy.push_back(9);
    // Compares the pointers, not the contents: after copying and appending, both lists must still
    // use the very same head.
    EXPECT_EQ(copy.head(), list.head());
    // The 9 went into the copy's tail, so the original keeps its length.
    EXPECT_EQ(list.size(), c.all.size());
    EXPECT_EQ(copy.back(), 9);
    // Resizing ends the sharing for this list. With head 1, 2, 3 the copy holds 1, 2, 3, 9 and
    // keeps one element of its own, while the original still reads its full contents through the
    // head.
    copy.resize(1);
    EXPECT_EQ(copy.head(), nullptr);
    EXPECT_EQ(std::vector<int>(list.begin(), list.end()), c.all);
  }
  // A plain vector converts to a list without a head; its elements are all tail.
  List plain = std::vector<int>{7, 8};
  EXPECT_EQ(plain.head(), nullptr);
  EXPECT_EQ(plain.size(), 2u);
  plain.clear();
  EXPECT_TRUE(plain.empty());
}
