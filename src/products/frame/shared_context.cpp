/*
 * Prepares what a lane needs to ask for a map: projected maps kept by canvas size, subtitle and
 * title text, the chrome scale, and the render request for a severe-weather field. The date labels
 * share one parser, and the full subtitle is put together from them. build_weather_map_request
 * checks the field against its grid, takes names from the product table, narrows the values to
 * float and applies a projected map the caller supplies. The only changing state is the map store
 * inside each PreparedProjectedContext.
 */
#include "products/frame/shared_context.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/text.hpp"

namespace corvane_products {

// The key holds the width in its upper 32 bits and the height in its lower 32, so 1200x900 and
// 900x1200 are separate entries.
void PreparedProjectedContext::insert(std::uint32_t width, std::uint32_t height,
                                      corvane_render::ProjectedMap map) {
  maps_.insert_or_assign(key(width, height), std::move(map));
}

// The pointer is borrowed from the context. Inserting other sizes leaves it valid, since
// unordered_map keeps element addresses through a rehash; inserting the same size changes the map
// it points to.
const corvane_render::ProjectedMap* PreparedProjectedContext::find(std::uint32_t width,
                                                                   std::uint32_t height) const {
  const auto it = maps_.find(key(width, height));
  return it == maps_.end() ? nullptr : &it->second;
}

namespace shared_context {

namespace {

// Indexed by the enumerator's value, so the rows must follow the order of WeatherProduct. An extra
// row does not compile, but a missing one would leave empty names at the end.
constexpr WeatherProductNames kProducts[corvane_render::kWeatherProductCount] = {
    {"sbcape", "SBCAPE"},
    {"mlcape", "MLCAPE"},
    {"mucape", "MUCAPE"},
    {"sbecape", "SBECAPE"},
    {"mlecape", "MLECAPE"},
    {"muecape", "MUECAPE"},
    {"sb_ecape_derived_cape_ratio", "SB ECAPE/DERIVED CAPE RATIO"},
    {"ml_ecape_derived_cape_ratio", "ML ECAPE/DERIVED CAPE RATIO"},
    {"mu_ecape_derived_cape_ratio", "MU ECAPE/DERIVED CAPE RATIO"},
    {"sb_ecape_native_cape_ratio", "SB ECAPE/NATIVE CAPE RATIO"},
    {"ml_ecape_native_cape_ratio", "ML ECAPE/NATIVE CAPE RATIO"},
    {"mu_ecape_native_cape_ratio", "MU ECAPE/NATIVE CAPE RATIO"},
    {"sbncape", "SBNCAPE"},
    {"mlncape", "MLNCAPE"},
    {"muncape", "MUNCAPE"},
    {"sbcin", "SBCIN"},
    {"mlcin", "MLCIN"},
    {"mucin", "MUCIN"},
    {"sbecin", "SBECIN"},
    {"mlecin", "MLECIN"},
    {"muecin", "MUECIN"},
    {"ecape_cape", "ECAPE CAPE"},
    {"ecape_cin", "ECAPE CIN"},
    {"lcl", "LCL"},
    {"lfc", "LFC"},
    {"el", "EL"},
    {"ecape_lfc", "ECAPE LFC"},
    {"ecape_el", "ECAPE EL"},
    {"srh1", "0-1 KM SRH"},
    {"srh3", "0-3 KM SRH"},
    {"stp", "STP"},
    {"stp_fixed", "STP (FIXED)"},
    {"stp_effective", "STP (EFFECTIVE)"},
    {"scp", "SCP"},
    {"ehi", "EHI"},
    {"tehi", "TEHI"},
    {"tts", "TTS"},
    {"vtp_mod", "VTP MOD"},
    {"uhel", "UH"},
    {"ecape_scp", "ECAPE SCP (EXP)"},
    {"ecape_ehi_0_1km", "ECAPE EHI 0-1 KM (EXP)"},
    {"ecape_ehi_0_3km", "ECAPE EHI 0-3 KM (EXP)"},
    {"ecape_stp", "ECAPE STP (EXP)"},
};

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  // The digit arithmetic below has no checks of its own and relies on this test having accepted
  // the text.
  if (!corvane_core::validate_cycle_date(text)) return std::nullopt;
  auto number = [&](std::size_t from, std::size_t len) {
    unsigned v = 0;
    for (std::size_t i = from; i < from + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(number(0, 4))),
                                        std::chrono::month(number(4, 2)), std::chrono::day(number(6, 2))};
  // Digits alone do not make a date: for 20230229 ok() is false, as 2023 has no 29 February.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string month_day(const std::chrono::year_month_day& ymd) {
  return fmt::format("{:02}/{:02}", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

const WeatherProductNames& weather_product_names(corvane_render::WeatherProduct product) {
  const auto index = static_cast<std::size_t>(product);
  // A value outside the table falls back to the first row, so the returned reference always points
  // into static storage.
  return kProducts[index < std::size(kProducts) ? index : 0];
}

std::optional<std::string> init_date_label(std::string_view date_yyyymmdd) {
  const auto ymd = parse_date(date_yyyymmdd);
  if (!ymd) return std::nullopt;
  return month_day(*ymd);
}

std::optional<std::string> valid_time_label(std::string_view date_yyyymmdd, std::uint8_t hour_utc,
                                            std::uint16_t forecast_hour) {
  const auto ymd = parse_date(date_yyyymmdd);
  if (!ymd || hour_utc > 23) return std::nullopt;
  // The largest possible sum is 23 + 65535 = 65558, far within an unsigned.
  const unsigned total = static_cast<unsigned>(hour_utc) + forecast_hour;
  // Adding days to sys_days carries over month and year ends. For 20241231 at 18 UTC with a lead
  // of 30 hours, the total is 48, so two days are added and the label is "01/02 00Z".
  const std::chrono::year_month_day valid{std::chrono::sys_days(*ymd) + std::chrono::days(total / 24)};
  return fmt::format("{} {:02}Z", month_day(valid), total % 24);
}

// Never fails: an unreadable date is printed as given in the Init part, and the Valid part then
// reads "unknown". An hour above 23 also makes only the Valid part "unknown". For 20240305, hour
// 12 and lead 6, the parts read "Init 03/05 12Z" and "Valid 03/05 18Z".
std::string model_time_subtitle_with_lead_label(corvane_core::ModelId model, std::string_view date_yyyymmdd,
                                                std::uint8_t hour_utc, std::uint16_t forecast_hour,
                                                std::string_view lead_label) {
  std::string slug(corvane_core::slug(model));
  for (char& c : slug) {
    // Only ASCII letters are raised, whatever the locale; digits and punctuation stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto init = init_date_label(date_yyyymmdd);
  const auto valid = valid_time_label(date_yyyymmdd, hour_utc, forecast_hour);
  return fmt::format("Init {} {:02}Z | {} | Valid {} | {}", init ? *init : std::string(date_yyyymmdd),
                     hour_utc, lead_label, valid ? *valid : std::string("unknown"), slug);
}

// Appends to the caller's own string and moves it out, so the argument must not be relied on
// afterwards. An empty suffix adds no parentheses.
std::string static_title_with_suffix(std::string&& title, const PresentationSettings& presentation) {
  if (!presentation.title_suffix.empty()) {
    title += " (";
    title += presentation.title_suffix;
    title += ")";
  }
  return std::move(title);
}

std::string static_title_with_suffix(std::string_view title, const PresentationSettings& presentation) {
  // The temporary std::string selects the rvalue overload, so this does not call itself.
  return static_title_with_suffix(std::string(title), presentation);
}

// The limits on the scale are applied in PresentationSettings::from, so a record filled in by hand
// passes through here unclamped.
corvane_render::ChromeScale static_chrome_scale(const PresentationSettings& presentation) {
  return corvane_render::ChromeScale{corvane_render::ChromeScale::Fixed{presentation.chrome_scale}};
}

// Takes over the values without checking their count; that waits for build_weather_map_request,
// where the grid is known. The note and title override start empty.
WeatherPanelField WeatherPanelField::make(corvane_render::WeatherProduct product, std::string_view units,
                                          std::vector<double> values) {
  WeatherPanelField field;
  field.units = std::string(units);
  field.values = std::move(values);
  field.product = product;
  return field;
}

std::expected<corvane_render::MapRenderRequest, corvane_core::CorvaneError> build_weather_map_request(
    const corvane_core::LatLonGrid& grid, const corvane_render::ProjectedMap& map,
    const WeatherPanelField& field, std::uint32_t width, std::uint32_t height,
    std::optional<std::string> subtitle_left, std::optional<std::string> subtitle_right,
    const PresentationSettings& presentation) {
  // Tested before any conversion, so a field with too few or too many values costs no copying. The
  // later failures of the grid and the field report the same error.
  if (field.values.size() != grid.nx() * grid.ny()) {
    return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(grid.nx(), grid.ny()));
  }
  const auto& names = weather_product_names(field.product);
  auto render_grid = corvane_render::LatLonGrid::make(grid.nx(), grid.ny(), grid.lat_deg(), grid.lon_deg());
  if (!render_grid)
    return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(grid.nx(), grid.ny()));
  std::vector<float> values(field.values.size());
  // NaN stays NaN through the narrowing, so cells without a value keep that mark.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(field.values[i]);
  auto render_field = corvane_render::Field2D::make(std::string(names.field_name), field.units,
                                                    std::move(*render_grid), std::move(values));
  if (!render_field)
    return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(grid.nx(), grid.ny()));

  auto request =
      corvane_render::MapRenderRequest::for_weather_product(std::move(*render_field), field.product);
  request.width = width;
  request.height = height;
  // Only the supersampling settings are read from `presentation` here. The title suffix and chrome
  // scale are not applied to the request by this function.
  request.supersample_factor = presentation.supersample_factor;
  request.supersample_sharpen = presentation.supersample_sharpen;
  // The values are positional and depend on the member order of DomainFrame.
  request.domain_frame =
      corvane_render::DomainFrame{5, corvane_render::Rgba{0, 0, 0, 255}, 3, true, true, true};
  request.visual_mode = corvane_render::ProductVisualMode::SevereDiagnostic;
  // Only the presence of an override counts, so one that is set but empty replaces the default
  // title with an empty one.
  request.title = field.title_override ? *field.title_override : std::string(names.title);
  request.subtitle_left = std::move(subtitle_left);
  request.subtitle_right = std::move(subtitle_right);
  // Comes last, once the request has its field, size and frame. The map is not compared with
  // `width` and `height` here, so the caller must pass one built for this canvas.
  corvane_render::apply_projected_map(request, map);
  return request;
}

}  // namespace shared_context
}  // namespace corvane_products
