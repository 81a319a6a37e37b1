#pragma once
// The plot recipe table: the 230 direct map products, each naming the model fields that fill
// the map, the field drawn as contours, the two wind components for barbs, the colour-scale
// style and the title. Static data built once per process; every function here is pure and
// safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/selector.hpp"
#include "models/recipe_metadata.hpp"

namespace corvane_models {

enum class InventoryLevelKind : std::uint8_t {
  Surface = 0,
  MeanSeaLevel = 1,
  HeightAboveGround = 2,  // value in metres
  HeightLayer = 3,
  Isobaric = 4,  // value in hPa
  EntireAtmosphere = 5,
  NominalTop = 6,
};

// A value is present exactly for the height-above-ground and isobaric kinds.
struct InventoryLevel {
  InventoryLevelKind kind = InventoryLevelKind::Surface;
  std::optional<std::uint32_t> value;

  friend bool operator==(const InventoryLevel&, const InventoryLevel&) = default;
};

enum class RecipeFieldFamily : std::uint8_t { Surface = 0, Pressure = 1, Native = 2, Subhourly = 3 };

// "surface", "pressure", "native", "subhourly".
std::string_view recipe_field_family_text(RecipeFieldFamily family);

// Colour-scale family of a map.
enum class RenderStyle : std::uint8_t {
  WeatherCape = 0,
  WeatherCin = 1,
  WeatherReflectivity = 2,
  WeatherUh = 3,
  WeatherTemperature = 4,
  WeatherDewpoint = 5,
  WeatherRh = 6,
  WeatherProbability = 7,
  WeatherWinds = 8,
  WeatherHeight = 9,
  WeatherPressure = 10,
  WeatherWindGust = 11,
  WeatherCloudCover = 12,
  WeatherPrecipitableWater = 13,
  WeatherQpf = 14,
  WeatherCategorical = 15,
  WeatherVisibility = 16,
  WeatherRadarReflectivity = 17,
  WeatherSatellite = 18,
  WeatherLightning = 19,
  WeatherVorticity = 20,
  WeatherStp = 21,
  WeatherScp = 22,
  WeatherEhi = 23,
};
inline constexpr std::size_t kRenderStyleCount = 24;

// The style's text id, e.g. "weather_temperature".
std::string_view render_style_id(RenderStyle style);

// One model field a recipe draws. A key always denotes the same definition; every text and
// pattern lives as long as the process.
struct PlotRecipeField {
  std::optional<corvane_core::FieldSelector> selector;  // absent for the composite/legacy fills
  InventoryLevel level;
  std::string_view key;
  std::string_view title;
  std::span<const std::string_view> idx_patterns;  // ".idx" patterns such as "HGT:500 mb"
  RecipeFieldFamily family = RecipeFieldFamily::Surface;
};

struct PlotRecipe {
  const PlotRecipeField* fill = nullptr;  // never null
  const PlotRecipeField* contour = nullptr;
  const PlotRecipeField* wind_u = nullptr;  // wind_u and wind_v are both set or both null
  const PlotRecipeField* wind_v = nullptr;
  std::string_view slug;
  std::string_view title;
  RenderStyle style = RenderStyle::WeatherTemperature;

  corvane_core::ProductProvenance provenance() const;
  corvane_core::ProductKeyMetadata product_metadata() const;
};

// The 230 recipes in table order. The product runtime derives its product list from this same
// table.
std::span<const PlotRecipe> plot_recipe_table();

// Every distinct field definition the table uses (244), each once.
std::span<const PlotRecipeField* const> plot_recipe_fields();

// The field with that key, or null.
const PlotRecipeField* plot_recipe_field(std::string_view key);

// The recipe a slug names (normalised like product texts; three legacy vorticity spellings
// accepted), or null.
const PlotRecipe* plot_recipe(std::string_view slug);

// The layers of the `cloud_cover_levels` composite: low, middle, high cloud cover.
std::span<const PlotRecipeField* const> cloud_layer_fields();
// The panels of the `precipitation_type` composite: rain, freezing rain, ice pellets, snow.
std::span<const PlotRecipeField* const> precipitation_type_fields();

// A named, constant-initialised handle on one of those lists (usable from any static
// initialiser, since the table itself is built on first use).
struct RecipeFieldList {
  std::span<const PlotRecipeField* const> (*get)();

  std::span<const PlotRecipeField* const> fields() const { return get(); }
  operator std::span<const PlotRecipeField* const>() const { return get(); }  // NOLINT
  std::size_t size() const { return get().size(); }
  const PlotRecipeField& operator[](std::size_t i) const { return *get()[i]; }
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
};
inline constexpr RecipeFieldList CLOUD_LAYER_FIELDS{&cloud_layer_fields};
inline constexpr RecipeFieldList PRECIPITATION_TYPE_FIELDS{&precipitation_type_fields};

// Whether the slug begins with one of the eleven ensemble-statistic prefixes ("gefs_avg_", ...).
bool has_ensemble_recipe_prefix(std::string_view slug);

// Native units of a quantity, e.g. "gpm" for geopotential height.
std::string_view canonical_field_units(corvane_core::CanonicalField field);

}  // namespace corvane_models
