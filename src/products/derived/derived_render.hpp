#pragma once
// Derived maps: one computed light recipe turned into a complete map request (field, units, colour
// scale, tick, visual mode, titles, projection, optional native contour fill, theta-e barbs), the
// naming rules every derived render path shares, and the render stage that draws the recipes of one
// domain on render threads and returns their records in request order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "io/earth2_selector.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/derived/derived_fields.hpp"
#include "products/derived/derived_lane.hpp"
#include "products/derived/derived_scales.hpp"
#include "render/projected_map.hpp"
#include "render/request.hpp"
#include "render/settings.hpp"
#include "render/weather.hpp"

namespace corvane_products::derived {

// The error of the derived render paths: a display text.
struct DerivedRenderError {
  std::string text;
  const std::string& message() const { return text; }
  friend bool operator==(const DerivedRenderError&, const DerivedRenderError&) = default;
};
// Any error value reduced to its display text.
template <class E>
DerivedRenderError thread_render_error(const E& error) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return DerivedRenderError{std::string(std::string_view(error))};
  } else {
    return DerivedRenderError{std::string(error.message())};
  }
}

// The settings of the derived render paths, taken from the request (made at the entry) and handed
// to every render thread.
struct DerivedRenderSettings {
  std::optional<std::uint64_t> render_threads;            // LaneSettings::render_threads
  std::uint64_t max_heavy_cells = kDefaultMaxHeavyCells;  // LaneSettings::max_heavy_cells
  std::size_t available_processors = 0;                   // 0: unknown
  corvane_render::RenderSettings render;                  // how the maps are drawn
};
DerivedRenderSettings derived_render_settings(const LaneSettings& lane,
                                              const corvane_render::RenderSettings& render,
                                              std::size_t available_processors);
// The same with std::thread::hardware_concurrency.
DerivedRenderSettings derived_render_settings(const LaneSettings& lane,
                                              const corvane_render::RenderSettings& render);

// Render threads for `jobs` recipes (0 jobs give 0; an unknown processor count gives 1).
std::size_t png_render_parallelism(std::size_t jobs, const DerivedRenderSettings& settings);

// Naming.
std::optional<std::string> dataset_token_from_product(std::string_view product);
std::string derived_output_suffix(
    const std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector>& selector,
    const std::optional<std::string_view>& file_name_tag);
std::string derived_title_for_request(const DerivedBatchRequest& request, std::string_view title);
// The catalogue title, except theta_e_2m_10m_winds: "2 m Theta-e, 10 m Wind".
std::string_view derived_render_title(DerivedRecipe recipe);
// "corvane_{model}_{date}_{cycle}z_f{fh:03}_{domain}_{recipe}{suffix}.png", "-" in the model slug as "_".
std::string derived_output_file_name(corvane_core::ModelId model, std::string_view date_yyyymmdd,
                                     std::uint8_t cycle, std::uint16_t forecast_hour, std::string_view domain_slug,
                                     DerivedRecipe recipe, std::string_view suffix);

// The render table of the 29 light recipes.
enum class DerivedBuilder : std::uint8_t { Weather, CustomScale, Palette, GivenScale, DerivedStyle, WeatherLapse };
struct DerivedRenderRow {
  std::string_view field_key;
  DerivedBuilder builder;
  std::string_view units;
  double tick;
  corvane_render::ProductVisualMode mode;
};
// Absent for the heavy recipes.
std::optional<DerivedRenderRow> derived_render_row(DerivedRecipe recipe);
corvane_render::ProductVisualMode derived_visual_mode(DerivedRecipe recipe);

// The renderer's severe-weather product of a title ("SBCAPE", "0-1 KM SRH", ...); the first
// product for an unknown title.
corvane_render::WeatherProduct weather_product_titled(std::string_view title);

// Barb strides from the grid points inside the projected extent (about 30 barbs across, 18 down).
corvane_render::WindBarbLayer surface_wind_barb_layer(std::size_t nx, std::size_t ny,
                                                      const corvane_render::ProjectedExtent& extent,
                                                      std::span<const double> x, std::span<const double> y,
                                                      std::vector<float> u_kt, std::vector<float> v_kt);

struct DerivedRenderArtifact {
  corvane_render::MapRenderRequest request;
  std::string slug;
};

std::expected<DerivedRenderArtifact, DerivedRenderError> build_render_artifact_with_contour_mode(
    DerivedRecipe recipe, const corvane_render::LatLonGrid& grid, const corvane_render::ProjectedMap& map,
    std::string_view date_yyyymmdd, std::uint8_t cycle, std::uint16_t forecast_hour, corvane_core::SourceId source,
    corvane_core::ModelId model, std::uint32_t width, std::uint32_t height, const DerivedComputedFields& fields,
    DerivedContourFillMode mode, std::uint32_t density, const PresentationSettings& presentation = {});

// Frame scope 2 (no domain frame) for a near-global domain, else 1.
std::uint8_t derived_frame_scope(const DomainSpec& domain);

struct DerivedRunIdentity {
  std::string date_yyyymmdd;
  std::uint8_t cycle = 0;
  std::uint16_t forecast_hour = 0;
  corvane_core::SourceId source = corvane_core::SourceId::Nomads;
  corvane_core::ModelId model = corvane_core::ModelId::Hrrr;
};

// What every render thread reads; nothing in it changes while threads run.
struct DerivedRenderJob {
  const DerivedBatchRequest* request = nullptr;
  std::vector<DerivedRecipe> recipes;
  const corvane_render::LatLonGrid* grid = nullptr;
  std::optional<corvane_core::NativeProjection> native_projection;
  const corvane_render::ProjectedMap* map = nullptr;
  DerivedRunIdentity run;
  const DerivedComputedFields* fields = nullptr;
  std::vector<std::string> input_fetch_keys;
  DerivedRenderSettings settings;
};

std::expected<DerivedRenderedRecipe, DerivedRenderError> render_derived_output_recipe(
    const DerivedRenderJob& job, DerivedRecipe recipe, std::vector<std::string> input_fetch_keys,
    const std::optional<std::string>& file_name_tag = std::nullopt,
    const std::optional<std::string>& subtitle_left = std::nullopt,
    const std::optional<std::string>& subtitle_right = std::nullopt);

using RenderOne = std::function<std::expected<DerivedRenderedRecipe, DerivedRenderError>(std::size_t index)>;

// `count` items on the render pool (products/runtime/render_pool.hpp) with `threads` threads: the
// results in index order, or the failure of the item of lowest index, a recipe's own error
// unchanged. An item that throws ends the stage with "render worker panicked: {}", a worker the
// system refuses with "failed to spawn render thread: {}" (`before_start` runs before each worker
// starts and may throw to stand in for that refusal). `name_of` names an item in the
// "derived renderer missed recipe" error (its index when absent).
std::expected<std::vector<DerivedRenderedRecipe>, DerivedRenderError> run_render_stage(
    std::size_t count, std::size_t threads, const RenderOne& render_one,
    const std::function<void()>& before_start = {}, const std::function<std::string(std::size_t)>& name_of = {});

// Every recipe of the job, on png_render_parallelism threads. The domain slug is checked first.
std::expected<std::vector<DerivedRenderedRecipe>, DerivedRenderError> render_derived_recipes(
    const DerivedRenderJob& job);

}  // namespace corvane_products::derived
