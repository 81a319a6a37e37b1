/*
 * Turns computed derived weather grids into PNG maps and reports what was written for each.
 * render_derived_recipes checks the domain slug, picks a thread count and gives run_render_stage
 * one render_derived_output_recipe call per recipe. That call gets a map request from
 * build_render_artifact_with_contour_mode, which looks up the recipe's style and field, applies
 * the projected map, and adds no-data fills, the contour fill and wind barbs. It then settles the
 * frame, projection, titles and overlays, in that order, before saving. Concurrent calls share one
 * const DerivedRenderJob, and failures come back as DerivedRenderError values. Heavy recipes are
 * refused here, because they draw through the cropped ECAPE path.
 */
#include "products/derived/derived_render.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/elapsed.hpp"
#include "core/overloaded.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/render_settings.hpp"
#include "products/frame/shared_context.hpp"
#include "products/places/custom_poi.hpp"
#include "products/places/named_geometry.hpp"
#include "products/places/places.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/pool_threads.hpp"
#include "products/runtime/render_pool.hpp"
#include "render/contour_fill.hpp"
#include "render/png.hpp"
#include "render/presentation.hpp"
#include "render/weather.hpp"
#include "render/settings.hpp"

namespace corvane_products::derived {

namespace {

using Clock = std::chrono::steady_clock;
using corvane_render::ExtendMode;
using corvane_render::MapRenderRequest;
using corvane_render::ProductVisualMode;
using corvane_render::WeatherPalette;
using corvane_render::WeatherPreset;
using corvane_render::WeatherProduct;

using corvane_core::ms_since;

// Finds a computed grid by scanning derived_field_rows() for the key and following that row's
// member pointer into `fields`. The result is a reference, so `fields` must outlive it. The static
// empty optional gives an unknown key something valid to refer to, and callers see it just as they
// see a field that was not computed.
const std::optional<Grid>& field_by_key(const DerivedComputedFields& fields, std::string_view key) {
  static const std::optional<Grid> kNone;
  for (const auto& row : derived_field_rows()) {
    if (row.name == key) return fields.*(row.member);
  }
  return kNone;
}

DerivedRenderError missing_field(std::string_view key, DerivedRecipe recipe) {
  return DerivedRenderError{
      fmt::format("derived field '{}' was not computed for requested recipe '{}'", key, slug(recipe))};
}

// Narrows the double values to float and wraps them as a Field2D named after the recipe's slug.
// The narrowed copy is handed over whole, so the caller's values stay untouched. A field that
// Field2D::make refuses becomes a DerivedRenderError instead of reaching the request builders.
std::expected<corvane_render::Field2D, DerivedRenderError> core_field(DerivedRecipe recipe, std::string_view units,
                                                                      const corvane_render::LatLonGrid& grid,
                                                                      std::span<const double> values) {
  std::vector<float> narrowed(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) narrowed[i] = static_cast<float>(values[i]);
  auto field = corvane_render::Field2D::make(std::string(slug(recipe)), std::string(units), grid, std::move(narrowed));
  if (!field) return std::unexpected(thread_render_error(field.error()));
  return std::move(*field);
}

// The explicit copy of a weather product's preset with the mask the derived maps use.
std::optional<double> weather_product_mask(std::string_view title) {
  static constexpr std::string_view kCape[] = {"SBCAPE", "MLCAPE",  "MUCAPE",  "SBECAPE", "MLECAPE",
                                               "MUECAPE", "SBNCAPE", "MLNCAPE", "MUNCAPE", "ECAPE CAPE"};
  if (std::find(std::begin(kCape), std::end(kCape), title) != std::end(kCape)) return 250.0;
  if (title == "0-1 KM SRH" || title == "0-3 KM SRH") return 100.0;
  if (title == "STP" || title == "STP (FIXED)" || title == "STP (EFFECTIVE)" || title == "SCP") return 1.0;
  if (title == "EHI") return 0.5;
  // Titles with no entry, such as SBCIN, MLCIN and LCL, end here, and weather_request then leaves
  // the colour scale as for_weather_product set it.
  return std::nullopt;
}

// The title does two jobs: it picks the renderer's weather product and it selects a mask. Only a
// masked title has its scale replaced, so SBCAPE gets its own preset rebuilt with a mask of 250,
// while LCL keeps the scale it started with.
MapRenderRequest weather_request(corvane_render::Field2D field, std::string_view product_title) {
  const auto product = weather_product_titled(product_title);
  auto request = MapRenderRequest::for_weather_product(std::move(field), product);
  if (const auto mask = weather_product_mask(product_title)) {
    request.color_scale = corvane_render::ColorScale{
        masked_preset_scale(corvane_render::weather_product_info(product).preset, *mask)};
  }
  return request;
}

// The renderer's plain construction (the fill refinement of contour_only's start).
MapRenderRequest plain_request(corvane_render::Field2D field, corvane_render::ColorScale scale) {
  auto request = MapRenderRequest::base(std::move(field), std::move(scale));
  request.set_colormap_options(corvane_render::ColormapBuildOptions::contour_fill());
  return request;
}

// One row of the style table. Which members count depends on row.builder: `product` is read only
// for Weather, and the palette, range and extend members only for Palette. Other builders leave
// these at their defaults. The table fills this struct by position, so reordering members silently
// changes what each entry means.
struct RecipeStyle {
  DerivedRenderRow row;
  std::string_view product;  // Weather builder
  WeatherPalette palette = WeatherPalette::Temperature;
  double first = 0.0, last = 0.0, step = 0.0;
  ExtendMode extend = ExtendMode::Neither;
};

constexpr auto kSevere = ProductVisualMode::SevereDiagnostic;
constexpr auto kFilled = ProductVisualMode::FilledMeteorology;
constexpr auto kUpper = ProductVisualMode::UpperAirAnalysis;

// The single place that ties a recipe to its field key, units, builder, tick step and visual mode;
// derived_render_row, derived_visual_mode and the artifact builder all read it. A key must match a
// name in derived_field_rows(), otherwise the render fails with the missing-field error. The two
// lambdas shorten the Weather and Palette entries, and the Weather one fixes the severe-diagnostic
// mode for all of its recipes.
std::optional<RecipeStyle> recipe_style(DerivedRecipe recipe) {
  using B = DerivedBuilder;
  using R = DerivedRecipe;
  const auto weather = [](std::string_view key, std::string_view units, double tick, std::string_view product) {
    return RecipeStyle{{key, B::Weather, units, tick, kSevere}, product};
  };
  const auto palette = [](std::string_view key, std::string_view units, double tick, ProductVisualMode mode,
                          WeatherPalette p, double first, double last, double step, ExtendMode extend) {
    return RecipeStyle{{key, B::Palette, units, tick, mode}, {}, p, first, last, step, extend};
  };
  switch (recipe) {
    case R::Sbcape: return weather("sbcape_jkg", "J/kg", 500, "SBCAPE");
    case R::Sbcin: return weather("sbcin_jkg", "J/kg", 50, "SBCIN");
    case R::Sblcl: return weather("sblcl_m", "m", 500, "LCL");
    case R::Mlcape: return weather("mlcape_jkg", "J/kg", 500, "MLCAPE");
    case R::Mlcin: return weather("mlcin_jkg", "J/kg", 50, "MLCIN");
    case R::Mucape: return weather("mucape_jkg", "J/kg", 500, "MUCAPE");
    case R::Mucin: return weather("mucin_jkg", "J/kg", 50, "MUCIN");
    case R::Dcape: return RecipeStyle{{"dcape_jkg", B::CustomScale, "J/kg", 250, kSevere}};
    case R::ThetaE2m10mWinds:
      return palette("theta_e_2m_k", "K", 8, kUpper, WeatherPalette::Temperature, 280, 380, 4, ExtendMode::Both);
    case R::Vpd2m: return RecipeStyle{{"vpd_2m_hpa", B::CustomScale, "hPa", 4, kFilled}};
    case R::DewpointDepression2m: return RecipeStyle{{"dewpoint_depression_2m_c", B::CustomScale, "degC", 8, kFilled}};
    case R::Wetbulb2m: return RecipeStyle{{"wetbulb_2m_c", B::GivenScale, "degC", 5, kFilled}};
    case R::FireWeatherComposite: return RecipeStyle{{"fire_weather_composite", B::CustomScale, "index", 20, kSevere}};
    case R::ApparentTemperature2m:
      return RecipeStyle{{"apparent_temperature_2m_c", B::DerivedStyle, "degC", 5, kFilled}};
    case R::HeatIndex2m:
      return palette("heat_index_2m_c", "degC", 5, kFilled, WeatherPalette::Temperature, -30, 50, 5, ExtendMode::Both);
    case R::WindChill2m:
      return palette("wind_chill_2m_c", "degC", 5, kFilled, WeatherPalette::Temperature, -40, 30, 5, ExtendMode::Both);
    case R::LiftedIndex:
      return palette("lifted_index_c", "degC", 1, kSevere, WeatherPalette::Temperature, -12, 12, 1, ExtendMode::Both);
    case R::LapseRate700500:
      return RecipeStyle{{"lapse_rate_700_500_cpkm", B::WeatherLapse, "degC/km", 1, kSevere}};
    case R::LapseRate03km: return RecipeStyle{{"lapse_rate_0_3km_cpkm", B::WeatherLapse, "degC/km", 1, kSevere}};
    case R::BulkShear01km:
      return palette("shear_01km_kt", "kt", 5, kSevere, WeatherPalette::Winds, 0, 80, 5, ExtendMode::Max);
    case R::BulkShear06km:
      return palette("shear_06km_kt", "kt", 5, kSevere, WeatherPalette::Winds, 0, 80, 5, ExtendMode::Max);
    case R::Srh01km: return weather("srh_01km_m2s2", "m^2/s^2", 50, "0-1 KM SRH");
    case R::Srh03km: return weather("srh_03km_m2s2", "m^2/s^2", 50, "0-3 KM SRH");
    // Both EHI depths share the one "EHI" product, so they get the same colours and the same 0.5
    // mask and differ only in the field they read.
    case R::Ehi01km: return weather("ehi_01km", "dimensionless", 1, "EHI");
    case R::Ehi03km: return weather("ehi_03km", "dimensionless", 1, "EHI");
    case R::StpFixed: return weather("stp_fixed", "dimensionless", 1, "STP (FIXED)");
    case R::ScpMu03km06kmProxy: return weather("scp_mu_03km_06km_proxy", "dimensionless", 1, "SCP");
    case R::TemperatureAdvection700mb:
      return palette("temperature_advection_700mb_cph", "degC/hr", 1, kUpper, WeatherPalette::Temperature, -12, 12, 1,
                     ExtendMode::Both);
    case R::TemperatureAdvection850mb:
      return palette("temperature_advection_850mb_cph", "degC/hr", 1, kUpper, WeatherPalette::Temperature, -12, 12, 1,
                     ExtendMode::Both);
    // A recipe without a case has no style, which derived_render_row passes on as an empty result.
    default: return std::nullopt;
  }
}

corvane_render::DiscreteColorScale custom_scale_for(DerivedRecipe recipe) {
  switch (recipe) {
    case DerivedRecipe::Dcape: return dcape_scale();
    case DerivedRecipe::Vpd2m: return vpd_scale();
    case DerivedRecipe::DewpointDepression2m: return dewpoint_depression_scale();
    // Only the four CustomScale recipes get here through build_request, so the default stands for
    // the fire weather composite. A new CustomScale recipe needs its own case above, or it will be
    // drawn in fire weather colours.
    default: return fire_weather_composite_scale();
  }
}

// Builds 71 levels from 3.0 in steps of 0.1, ending at about 10.0 (3.0 + 70 * 0.1). Counting with
// an integer fixes the number of levels; a loop that tested the running double against 10.0 could
// gain or lose the last one through rounding.
std::vector<double> lapse_rate_levels() {
  std::vector<double> levels;
  levels.reserve(71);
  double v = 3.0;
  for (int i = 0; i < 71; ++i, v += 0.1) levels.push_back(v);
  return levels;
}

// Wraps the values as a field, then lets the style's builder choose how the colours are made. The
// field is moved into exactly one builder call, so it must not be used after the switch.
std::expected<MapRenderRequest, DerivedRenderError> build_request(DerivedRecipe recipe, const RecipeStyle& style,
                                                                  const corvane_render::LatLonGrid& grid,
                                                                  std::span<const double> values) {
  auto field = core_field(recipe, style.row.units, grid, values);
  if (!field) return std::unexpected(std::move(field.error()));
  MapRenderRequest request;
  switch (style.row.builder) {
    case DerivedBuilder::Weather:
      request = weather_request(std::move(*field), style.product);
      break;
    case DerivedBuilder::CustomScale:
      request = plain_request(std::move(*field), corvane_render::ColorScale{custom_scale_for(recipe)});
      break;
    case DerivedBuilder::GivenScale:
      request = plain_request(std::move(*field), surface_temperature_scale_c());
      break;
    case DerivedBuilder::DerivedStyle:
      request = MapRenderRequest::for_derived_product(std::move(*field),
                                                      corvane_render::DerivedWeatherProduct::ApparentTemperature);
      break;
    case DerivedBuilder::Palette:
      // The range end passed on is last + 1.0, not last: theta-e, with 280, 380 and 4, asks for
      // levels from 280 to 381 by 4.
      request = MapRenderRequest::for_palette_fill(std::move(*field), style.palette,
                                                   range_step(style.first, style.last + 1.0, style.step), style.extend);
      break;
    case DerivedBuilder::WeatherLapse:
      request = MapRenderRequest::for_palette_fill(std::move(*field), WeatherPalette::LapseRate, lapse_rate_levels(),
                                                   ExtendMode::Both);
      break;
  }
  // Set after the switch because each case assigns a whole new request, which would overwrite
  // anything stored earlier.
  request.colorbar_tick_step = style.row.tick;
  request.visual_mode = style.row.mode;
  return request;
}

// Covers the code points Unicode counts as white space, including the no-break space 0xA0 and the
// ideographic space 0x3000. The zero-width space 0x200B lies just past the 0x2000 to 0x200A range,
// so derived_output_suffix drops it instead of writing an underscore.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its byte length; an invalid byte is one unknown code point.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
  // four. A stray continuation byte gives 0. That case, and a sequence running past the end of the
  // text, is reported as one unknown byte, so the caller still moves forward.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps only the payload bits of the lead byte, then adds six bits per continuation byte. For
  // the bytes 0xC2 0xA0, the mask 0x7F >> 2 is 0x1F and leaves 2; shifting by six and adding 0x20
  // gives 0xA0, the no-break space.
  char32_t c = len == 1 ? b0 : (b0 & (0x7F >> len));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

}  // namespace

// Scans the renderer's products by index and compares titles exactly. An unmatched title gives the
// product at index 0 rather than an error, so the titles written in recipe_style must agree letter
// for letter with the renderer's own.
WeatherProduct weather_product_titled(std::string_view title) {
  for (unsigned i = 0; i < corvane_render::kWeatherProductCount; ++i) {
    const auto product = *corvane_render::weather_product_from_index(i);
    if (corvane_render::weather_product_info(product).title == title) return product;
  }
  return *corvane_render::weather_product_from_index(0);
}

// ---------------------------------------------------------------------------------------------
// Settings

DerivedRenderSettings derived_render_settings(const LaneSettings& lane,
                                              const corvane_render::RenderSettings& render,
                                              std::size_t available_processors) {
  DerivedRenderSettings settings;
  settings.available_processors = available_processors;
  settings.render_threads = lane.render_threads;
  settings.max_heavy_cells = lane.max_heavy_cells;
  settings.render = render;
  return settings;
}

// Takes the processor count from usable_processors(); the overload above lets a caller supply that
// number itself.
DerivedRenderSettings derived_render_settings(const LaneSettings& lane,
                                              const corvane_render::RenderSettings& render) {
  return derived_render_settings(lane, render, usable_processors());
}

// Decides how many workers draw the PNGs. The processor test comes first, so a count of zero
// processors gives 1 even when there are no jobs. With processors known, no jobs means 0 threads,
// and otherwise render_thread_count weighs jobs, processors and the configured thread setting.
std::size_t png_render_parallelism(std::size_t jobs, const DerivedRenderSettings& settings) {
  if (settings.available_processors == 0) return 1;
  if (jobs == 0) return 0;
  return render_thread_count(jobs, settings.available_processors, settings.render_threads);
}

// ---------------------------------------------------------------------------------------------
// Naming

std::optional<std::string> dataset_token_from_product(std::string_view product) {
  const auto cut = product.find_first_of("_-");
  const std::string_view token = cut == std::string_view::npos ? product : product.substr(0, cut);
  if (token.size() < 2 || token.front() != 'd') return std::nullopt;
  for (const char c : token.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(token);
}

// Builds the optional tail of the file name: first the ensemble selector's slug, then the cleaned
// tag, each led by an underscore. With neither present the result is empty. The tag is reduced to
// lower-case ASCII letters, digits, hyphens, dots and underscores, so path separators cannot get
// through. For example, " Run 2.1/" becomes "_run_2.1".
std::string derived_output_suffix(const std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector>& selector,
                                  const std::optional<std::string_view>& file_name_tag) {
  std::string out;
  if (selector) out += "_" + selector->filename_slug();
  if (file_name_tag) {
    std::string mapped;
    const std::string_view tag = *file_name_tag;
    for (std::size_t i = 0; i < tag.size();) {
      const auto [c, len] = next_code_point(tag, i);
      i += len;
      if (c < 0x80) {
        const char a = static_cast<char>(c);
        if (a >= 'A' && a <= 'Z') {
          mapped.push_back(static_cast<char>(a - 'A' + 'a'));
          continue;
        }
        if ((a >= 'a' && a <= 'z') || (a >= '0' && a <= '9') || a == '-' || a == '.' || a == '_') {
          mapped.push_back(a);
          continue;
        }
      }
      // Reached by the characters not kept above, ASCII ones included. White space turns into an
      // underscore so that words stay apart; everything else is dropped, including the unknown
      // code point for invalid bytes.
      if (is_unicode_space(c)) mapped.push_back('_');
    }
    // Trims separators from both ends, so the added underscore is not doubled and the name does
    // not end in a dot before the extension. A tag made only of separators or dropped characters
    // adds nothing at all.
    const auto first = mapped.find_first_not_of("_-.");
    if (first != std::string::npos) {
      const auto last = mapped.find_last_not_of("_-.");
      out += "_" + mapped.substr(first, last - first + 1);
    }
  }
  return out;
}

// Adds the data source to the title where the model needs it. For WrfGdex, a local NetCDF override
// on either product, in any letter case, leaves the title without a dataset label. Otherwise the
// surface override's dataset token wins, then the pressure override's, then d612005. For Aifs, the
// ensemble label is added when a member selection is present. The presentation suffix goes on
// last, after the bracketed label.
std::string derived_title_for_request(const DerivedBatchRequest& request, std::string_view title) {
  std::string out(title);
  if (request.model == corvane_core::ModelId::WrfGdex) {
    const auto local = [](const std::optional<std::string>& o) {
      return o && corvane_core::ascii_lowercase(*o) == "local_wrf_netcdf";
    };
    if (!local(request.surface_product_override) && !local(request.pressure_product_override)) {
      std::optional<std::string> token;
      if (request.surface_product_override) token = dataset_token_from_product(*request.surface_product_override);
      if (!token && request.pressure_product_override)
        token = dataset_token_from_product(*request.pressure_product_override);
      out = fmt::format("{} ({})", title, token.value_or("d612005"));
    }
  } else if (request.model == corvane_core::ModelId::Aifs && request.earth2_ensemble) {
    out = fmt::format("{} ({})", title, request.earth2_ensemble->label());
  }
  return shared_context::static_title_with_suffix(std::move(out), request.lane_settings.presentation);
}

// The theta-e map also carries 10 m wind barbs, so its title names both; other recipes use the
// title from their recipe info.
std::string_view derived_render_title(DerivedRecipe recipe) {
  if (recipe == DerivedRecipe::ThetaE2m10mWinds) return "2 m Theta-e, 10 m Wind";
  return derived_recipe_info(recipe).title;
}

// Joins the parts that identify one image. Hyphens become underscores in the model slug only. The
// cycle is not padded but the forecast hour is filled to three digits, so cycle 6 and hour 3 read
// "6z_f003". The recipe slug is what keeps the files of one job apart, and the suffix must bring
// its own leading underscore.
std::string derived_output_file_name(corvane_core::ModelId model, std::string_view date_yyyymmdd, std::uint8_t cycle,
                                     std::uint16_t forecast_hour, std::string_view domain_slug, DerivedRecipe recipe,
                                     std::string_view suffix) {
  std::string model_slug(corvane_core::slug(model));
  std::replace(model_slug.begin(), model_slug.end(), '-', '_');
  return fmt::format("corvane_{}_{}_{}z_f{:03}_{}_{}{}.png", model_slug, date_yyyymmdd, cycle, forecast_hour,
                     domain_slug, slug(recipe), suffix);
}

// ---------------------------------------------------------------------------------------------
// Render table and artifacts

std::optional<DerivedRenderRow> derived_render_row(DerivedRecipe recipe) {
  if (is_heavy(recipe)) return std::nullopt;
  const auto style = recipe_style(recipe);
  if (!style) return std::nullopt;
  return style->row;
}

ProductVisualMode derived_visual_mode(DerivedRecipe recipe) {
  if (is_heavy(recipe)) return kSevere;
  return recipe_style(recipe)->row.mode;
}

// Chooses barb spacing from the part of the grid that falls inside the map extent, so a small
// domain cut from a large grid still shows enough barbs. The coordinates are read row by row, with
// nx points to a row, and the wind vectors are moved into the layer in that same grid order.
corvane_render::WindBarbLayer surface_wind_barb_layer(std::size_t nx, std::size_t ny,
                                                      const corvane_render::ProjectedExtent& extent,
                                                      std::span<const double> x, std::span<const double> y,
                                                      std::vector<float> u_kt, std::vector<float> v_kt) {
  std::size_t min_c = SIZE_MAX, max_c = 0, min_r = SIZE_MAX, max_r = 0;
  // Stops at the shortest of the three sizes so no coordinate is read out of range. It also makes
  // the count zero when nx is zero, which keeps the modulo and division by nx below from running.
  const std::size_t points = std::min({nx * ny, x.size(), y.size()});
  for (std::size_t i = 0; i < points; ++i) {
    const double px = x[i];
    const double py = y[i];
    // Written as a negated inside test so that NaN coordinates, for which each comparison is
    // false, are skipped along with points outside the extent.
    if (!(px >= extent.x_min && px <= extent.x_max && py >= extent.y_min && py <= extent.y_max)) continue;
    const std::size_t c = i % nx;
    const std::size_t r = i / nx;
    min_c = std::min(min_c, c);
    max_c = std::max(max_c, c);
    min_r = std::min(min_r, r);
    max_r = std::max(max_r, r);
  }
  std::size_t cols = std::max<std::size_t>(nx, 1);
  std::size_t rows = std::max<std::size_t>(ny, 1);
  // min_c still holding SIZE_MAX means no point fell inside the extent; the spacing then comes
  // from the whole grid, with at least one row and one column.
  if (min_c != SIZE_MAX && nx > 0 && ny > 0) {
    cols = max_c - min_c + 1;
    rows = max_r - min_r + 1;
  }
  // Divides the visible points by the wanted number of barbs, roughly 30 across and 18 down, and
  // keeps the step between 3 and the cap. 600 visible columns give 20, 60 columns give 2 and are
  // raised to 3, and 6000 give 200 and are held to 128.
  const auto stride = [](std::size_t visible, double per, std::size_t cap) {
    auto s = static_cast<std::size_t>(std::round(static_cast<double>(visible) / per));
    if (s < 4) s = 3;
    return std::min(s, cap);
  };
  corvane_render::WindBarbLayer layer;
  layer.u = std::move(u_kt);
  layer.v = std::move(v_kt);
  layer.stride_x = stride(cols, 30.0, 128);
  layer.stride_y = stride(rows, 18.0, 96);
  layer.color = corvane_render::Rgba{0, 0, 0, 255};
  layer.width = 1;
  layer.length_px = 20.0;
  return layer;
}

// Builds the complete map request for one recipe without writing anything. The steps depend on
// their order: the styled request first, then the map, then the no-data fills, then the contour
// fill, with the barbs last. A field that was not computed fails this recipe with an error naming
// the field key and the slug.
std::expected<DerivedRenderArtifact, DerivedRenderError> build_render_artifact_with_contour_mode(
    DerivedRecipe recipe, const corvane_render::LatLonGrid& grid, const corvane_render::ProjectedMap& map,
    std::string_view date_yyyymmdd, std::uint8_t cycle, std::uint16_t forecast_hour, corvane_core::SourceId source,
    corvane_core::ModelId model, std::uint32_t width, std::uint32_t height, const DerivedComputedFields& fields,
    DerivedContourFillMode mode, std::uint32_t density, const PresentationSettings& presentation) {
  if (is_heavy(recipe)) {
    return std::unexpected(DerivedRenderError{
        fmt::format("heavy derived recipe '{}' must render through the cropped ECAPE path", slug(recipe))});
  }
  const auto style = recipe_style(recipe);
  const auto& values = field_by_key(fields, style->row.field_key);
  if (!values) return std::unexpected(missing_field(style->row.field_key, recipe));

  auto built = build_request(recipe, *style, grid, *values);
  if (!built) return std::unexpected(std::move(built.error()));
  auto& request = *built;

  request.width = width;
  request.height = height;
  request.chrome_scale = shared_context::static_chrome_scale(presentation);
  request.supersample_factor = presentation.supersample_factor;
  request.supersample_sharpen = presentation.supersample_sharpen;
  // The presentation every weather-map request gets (frame scope 1: the domain frame).
  request.domain_frame = corvane_render::DomainFrame{5, corvane_render::Rgba{0, 0, 0, 255}, 3, true, true, true};

  std::string title(derived_render_title(recipe));
  if (model == corvane_core::ModelId::WrfGdex) {
    title = fmt::format("{} ({})", title, dataset_token_from_product("d612005-hist2d").value_or("d612005"));
  }
  request.title = shared_context::static_title_with_suffix(std::move(title), presentation);
  // The lead label is padded like the file name, so hour 3 shows as F003.
  request.subtitle_left = shared_context::model_time_subtitle_with_lead_label(
      model, date_yyyymmdd, cycle, forecast_hour, fmt::format("F{:03}", forecast_hour));
  request.subtitle_center.reset();
  request.subtitle_right = fmt::format("source: {}", corvane_core::slug(source));

  // The map has to be on the request before the steps below, since the no-data fills run only with
  // a projected domain and read their geometry from it.
  corvane_render::apply_projected_map(request, map);
  // Cells without a value (the 700-500 hPa lapse rate over high ground) in the no-data tone, under
  // the field rather than blank like the lowest class of a scale starting white; taken before a
  // native contour fill blanks every value.
  if (request.projected_domain) {
    for (auto& hole : no_data_polygon_fills(request.field.values, grid.nx, grid.ny, *request.projected_domain))
      request.polygon_fills.push_back(std::move(hole));
    // On a world map, the strips between the grid and the globe's edge too.
    for (auto& hole : corvane_render::contour_fill::seam_no_data_fills(request.field, *request.projected_domain))
      request.polygon_fills.push_back(std::move(hole));
  }

  if (auto filled = maybe_apply_native_contour_fill_for_mode_profiled(recipe, request, mode, density); !filled)
    return std::unexpected(thread_render_error(filled.error()));

  // Theta-e is the one recipe here that draws a second quantity. Both wind components are
  // required: if either is missing the whole recipe fails, rather than giving a map whose title
  // promises wind it does not show.
  if (recipe == DerivedRecipe::ThetaE2m10mWinds) {
    const auto& u = fields.surface_u10_ms;
    if (!u) return std::unexpected(missing_field("surface_u10_ms", recipe));
    auto v = computed_surface_v10(fields);
    if (!v) return std::unexpected(missing_field("surface_v10_ms", recipe));
    std::vector<float> u_kt(u->size());
    for (std::size_t i = 0; i < u->size(); ++i) u_kt[i] = static_cast<float>((*u)[i] * 1.9438445);
    request.wind_barbs.push_back(
        surface_wind_barb_layer(grid.nx, grid.ny, map.extent, map.x, map.y, std::move(u_kt), std::move(*v)));
  }
  return DerivedRenderArtifact{std::move(request), std::string(slug(recipe))};
}

// Returns 2 for a near-global domain and 1 for the rest. render_derived_output_recipe removes the
// domain frame when it sees 2.
std::uint8_t derived_frame_scope(const DomainSpec& domain) {
  // The near-global rule is the frame's own, so both lanes draw the same domains world-wide.
  const BoundsBox bounds{domain.west, domain.east, domain.south, domain.north};
  return is_global_bounds(bounds) ? 2 : 1;
}

// ---------------------------------------------------------------------------------------------
// One recipe

namespace {

// Copies the renderer's timings into the recipe's record as whole milliseconds, grouping the
// drawing steps into data layer and overlay. Each group is summed before the cast, so fractions
// are cut once per group, not once per part. render_ms and total_ms are left for the caller to
// set.
void copy_save_timing(const corvane_render::RenderPngTiming& saved, DerivedRecipeTiming& timing) {
  const auto& image = saved.image_timing;
  timing.render_to_image_ms = static_cast<std::uint64_t>(saved.render_to_image_ms);
  timing.render_state_prep_ms = static_cast<std::uint64_t>(saved.state_timing.state_prep_ms);
  timing.png_encode_ms = static_cast<std::uint64_t>(saved.png_encode_ms);
  timing.file_write_ms = static_cast<std::uint64_t>(saved.file_write_ms);
  timing.data_layer_draw_ms = static_cast<std::uint64_t>(image.polygon_fill_ms + image.projected_pixel_ms +
                                                         image.rasterize_ms + image.raster_blit_ms);
  timing.overlay_draw_ms = static_cast<std::uint64_t>(image.contour_ms + image.linework_ms + image.barb_ms);
  timing.state_timing = saved.state_timing;
  timing.image_timing = saved.image_timing;
}

}  // namespace

// Draws one recipe from start to finish: file path, map request, frame and projection, titles,
// overlays, PNG and result record. The job's request, grid, map and fields pointers are
// dereferenced without a test, so they must be set and must outlive the call. An error in building
// or overlays returns before the save, so no PNG is written for it.
std::expected<DerivedRenderedRecipe, DerivedRenderError> render_derived_output_recipe(
    const DerivedRenderJob& job, DerivedRecipe recipe, std::vector<std::string> input_fetch_keys,
    const std::optional<std::string>& file_name_tag, const std::optional<std::string>& subtitle_left,
    const std::optional<std::string>& subtitle_right) {
  const auto& request = *job.request;
  std::optional<std::string_view> tag;
  if (file_name_tag) tag = *file_name_tag;
  const auto suffix = derived_output_suffix(request.earth2_ensemble, tag);
  const auto path = request.out_dir / derived_output_file_name(job.run.model, request.date_yyyymmdd, job.run.cycle,
                                                               request.forecast_hour, request.domain.slug, recipe,
                                                               suffix);
  // The clock starts before the request is built and is read straight after the save, so the
  // reported time covers building, drawing, encoding and writing, but not the content identity
  // worked out afterwards.
  const auto t0 = Clock::now();
  auto artifact = build_render_artifact_with_contour_mode(
      recipe, *job.grid, *job.map, job.run.date_yyyymmdd, job.run.cycle, job.run.forecast_hour, job.run.source,
      job.run.model, request.output_width, request.output_height, *job.fields,
      contour_fill_mode_from_byte(request.native_contour_fill_mode), request.discrete_scale_densify,
      request.lane_settings.presentation);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  auto& map_request = artifact->request;

  if (derived_frame_scope(request.domain) == 2) map_request.domain_frame.reset();
  // A domain reaching past a regional grid drawn on its own frame: the frame beyond the grid's edge
  // has no data either.
  const FrameSettings& framing = request.lane_settings.presentation.frame;
  if (use_native_frame(job.native_projection, framing) && map_request.projected_domain) {
    if (auto beyond = off_grid_polygon_fill(job.grid->nx, job.grid->ny, *map_request.projected_domain))
      map_request.polygon_fills.push_back(std::move(*beyond));
  }
  const BoundsBox bounds{request.domain.west, request.domain.east, request.domain.south, request.domain.north};
  // A raster fill on a latitude/longitude frame is cut to the domain's box: a panel with blank margins.
  // A recipe drawn by contour polygons keeps the map's own inverse-raster data, as a native route's
  // does: cut to the box, the raster's footprint (holding no value) had the polygons past it cleared
  // under an unmasked scale (CIN, DCAPE), the frame left white, a colour those scales give values.
  const auto mode = contour_fill_mode_from_byte(request.native_contour_fill_mode);
  if (!(map_request.projected_domain && native_contour_fill_draws(recipe, mode)))
    map_request.projection = inverse_raster_projection_for_latlon_mesh(job.native_projection, bounds,
                                                                       job.grid->lat, job.grid->lon, framing);

  // Replaces the title the artifact builder set, because only here is the full batch request at
  // hand, with its product overrides and ensemble selection. The caller's subtitles replace the
  // built ones in the same way, and only when given.
  map_request.title = derived_title_for_request(request, derived_recipe_info(recipe).title);
  if (subtitle_left) map_request.subtitle_left = *subtitle_left;
  if (subtitle_right) map_request.subtitle_right = *subtitle_right;

  // Labels and points placed in the projection the domain's map is drawn in.
  const auto overlay_spec = overlay_projection_for_frame(job.native_projection, bounds, framing);
  if (request.custom_poi_overlay) {
    const GeoBox box{bounds.west, bounds.east, bounds.south, bounds.north};
    if (auto r = apply_custom_poi_overlay(map_request, *request.custom_poi_overlay, box, job.grid->lat, job.grid->lon,
                                          overlay_spec);
        !r)
      return std::unexpected(thread_render_error(r.error()));
  }
  if (request.place_label_overlay) {
    if (auto r = apply_place_label_overlay_with_density_styling(map_request, *request.place_label_overlay,
                                                                request.domain, job.grid->lat, job.grid->lon,
                                                                overlay_spec, job.settings.render.plot_style);
        !r)
      return std::unexpected(thread_render_error(r.error()));
  }

  const corvane_render::PngWriteOptions options{request.png_compression, 0};
  std::vector<std::uint8_t> bytes;
  // Saving also hands back the encoded bytes, so the content identity is taken from memory and the
  // file need not be read again.
  auto saved = corvane_render::save_png_keeping_bytes(map_request, path, options, job.settings.render, bytes);
  if (!saved) return std::unexpected(thread_render_error(saved.error()));
  const auto elapsed = ms_since(t0);
  auto identity = artifact_identity_of(bytes);

  DerivedRenderedRecipe out;
  out.recipe_slug = artifact->slug;
  out.title = *map_request.title;
  out.source_route = DerivedSourceRoute::CanonicalDerived;
  out.output_path = path;
  out.content_identity = std::move(identity);
  out.input_fetch_keys = std::move(input_fetch_keys);
  copy_save_timing(*saved, out.timing);
  out.timing.render_ms = elapsed;
  out.timing.total_ms = elapsed;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The stage

std::expected<std::vector<DerivedRenderedRecipe>, DerivedRenderError> run_render_stage(
    std::size_t count, std::size_t threads, const RenderOne& render_one, const std::function<void()>& before_start,
    const std::function<std::string(std::size_t)>& name_of) {
  auto drawn = run_render_pool(count, threads, render_one, {.before_start = before_start});
  if (!drawn) {
    // Turns each kind of pool failure into one DerivedRenderError. A recipe's own error is moved
    // out unchanged, hence the non-const reference; the other kinds get a text saying what
    // happened. For a missing result the index is printed when no naming function was given.
    return std::unexpected(std::visit(
        corvane_core::Overloaded{
            [](RenderJobFailed<DerivedRenderError>& failed) { return std::move(failed.error); },
            [](const RenderJobFault& fault) { return DerivedRenderError{"render worker panicked: " + fault.text}; },
            [](const RenderStartRefused& refused) {
              return DerivedRenderError{fmt::format("failed to spawn render thread: {}", refused.text)};
            },
            [&](const RenderJobMissing& missing) {
              return DerivedRenderError{fmt::format("derived renderer missed recipe '{}'",
                                                    name_of ? name_of(missing.index) : std::to_string(missing.index))};
            }},
        drawn.error()));
  }
  std::vector<DerivedRenderedRecipe> results;
  results.reserve(drawn->size());
  // With the pool's error case handled above, each slot is expected to hold its recipe in the
  // first alternative. The results keep the order of the slots.
  for (auto& slot : *drawn) results.push_back(std::move(std::get<0>(slot)));
  return results;
}

// Entry point for a batch of recipes. The domain slug becomes part of the output file names, so it
// is checked once here, before any thread starts or file is written. The lambdas hold the job by
// reference and only read it, while each recipe receives its own copy of the input fetch keys.
std::expected<std::vector<DerivedRenderedRecipe>, DerivedRenderError> render_derived_recipes(
    const DerivedRenderJob& job) {
  const auto& slug_text = job.request->domain.slug;
  if (!is_safe_domain_slug(slug_text)) {
    return std::unexpected(
        DerivedRenderError{fmt::format("unsafe domain slug for derived output file names: '{}'", slug_text)});
  }
  const std::size_t threads = png_render_parallelism(job.recipes.size(), job.settings);
  return run_render_stage(
      job.recipes.size(), threads,
      [&job](std::size_t i) { return render_derived_output_recipe(job, job.recipes[i], job.input_fetch_keys); }, {},
      [&job](std::size_t i) { return std::string(slug(job.recipes[i])); });
}

}  // namespace corvane_products::derived
