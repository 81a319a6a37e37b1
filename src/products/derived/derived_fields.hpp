#pragma once
// The derived fields computed from decoded model bundles: one pass over the surface and pressure
// bundles (or the surface bundle alone) that runs each calculation the recipe list needs once on the
// shared pool, and the record of its 31 optional grids, which domains crop from one whole-grid
// computation.

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calc/error.hpp"
#include "calc/inputs.hpp"
#include "calc/severe.hpp"
#include "core/ids.hpp"
#include "products/derived/derived_catalogue.hpp"
#include "products/frame/facing_grid.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/grid_crop.hpp"

namespace corvane_products::derived {

using Grid = std::vector<double>;
using OptionalGrid = std::optional<Grid>;

// Every grid has nx * ny values on the surface grid (row-major); absent when nothing in the list
// needed it.
struct DerivedComputedFields {
  OptionalGrid sbcape_jkg;
  OptionalGrid sbcin_jkg;
  OptionalGrid sblcl_m;
  OptionalGrid mlcape_jkg;
  OptionalGrid mlcin_jkg;
  OptionalGrid mucape_jkg;
  OptionalGrid mucin_jkg;
  OptionalGrid dcape_jkg;
  OptionalGrid theta_e_2m_k;
  OptionalGrid vpd_2m_hpa;
  OptionalGrid dewpoint_depression_2m_c;
  OptionalGrid wetbulb_2m_c;
  OptionalGrid fire_weather_composite;
  OptionalGrid apparent_temperature_2m_c;
  OptionalGrid heat_index_2m_c;
  OptionalGrid wind_chill_2m_c;
  OptionalGrid surface_u10_ms;
  OptionalGrid surface_v10_ms;
  OptionalGrid lifted_index_c;
  OptionalGrid lapse_rate_700_500_cpkm;
  OptionalGrid lapse_rate_0_3km_cpkm;
  OptionalGrid shear_01km_kt;
  OptionalGrid shear_06km_kt;
  OptionalGrid srh_01km_m2s2;
  OptionalGrid srh_03km_m2s2;
  OptionalGrid ehi_01km;
  OptionalGrid ehi_03km;
  OptionalGrid stp_fixed;
  OptionalGrid scp_mu_03km_06km_proxy;
  OptionalGrid temperature_advection_700mb_cph;
  OptionalGrid temperature_advection_850mb_cph;

  friend bool operator==(const DerivedComputedFields&, const DerivedComputedFields&) = default;
};

inline constexpr std::size_t kDerivedFieldCount = 31;

// The fields in record order with their names (the names render requests look them up by).
struct DerivedFieldRow {
  std::string_view name;
  OptionalGrid DerivedComputedFields::*member;
};
const std::array<DerivedFieldRow, kDerivedFieldCount>& derived_field_rows();

// The error of the compute passes: a kernel's, the core's grid-shape error, or one of the pass's own
// fixed texts (a missing dependency, a missing advection slice, a misrouted recipe).
struct DerivedComputeText {
  std::string text;
  std::string message() const { return text; }
};
class DerivedComputeError
    : public corvane_core::ErrorVariant<DerivedComputeError, corvane_calc::CalcError, corvane_core::CorvaneError,
                                        DerivedComputeText> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { Calc, Core, Text };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
};

// "derived compute missing required dependency: {what}".
DerivedComputeError missing_dependency(std::string_view what);

template <class T>
std::expected<std::reference_wrapper<const T>, DerivedComputeError> require_option_ref(const std::optional<T>& value,
                                                                                      std::string_view what) {
  if (!value) return std::unexpected(missing_dependency(what));
  return std::cref(*value);
}

struct VolumeShape {
  std::size_t nx = 0;
  std::size_t ny = 0;
  std::size_t nz = 0;
};

// Views into the bundle and the pass's own volumes; the first absent input fails with its
// dependency text. The pressure volume is a view too: of the bundle's own 3-D pressure when it has
// one (never copied), else of the pass's broadcast levels.
using VolumeView = std::optional<std::span<const double>>;
std::expected<corvane_calc::VolumeInputs, DerivedComputeError> thermo_volume_inputs(
    const VolumeView& pressure_volume_pa, const PressureFields& pressure, const OptionalGrid& height_agl_m,
    const std::optional<VolumeShape>& shape);
std::expected<corvane_calc::VolumeInputs, DerivedComputeError> surface_only_thermo_volume_inputs(
    const VolumeView& pressure_volume_pa, const OptionalGrid& height_agl_m, const std::optional<VolumeShape>& shape);

// Height above ground of every level and point: geopotential height less terrain (negative results
// 0; NaN, for want of either value, 0 under the ground and NaN above it), then each stored level
// raised to at least 1 m above the one before it.
// With the level pressures (nz shared levels or nz x points, Pa) and the surface pressure, a level
// under the ground (pressure not below the surface pressure) raises no level above it: the first level
// above the ground takes its own height, whatever the model extrapolated beneath it.
Grid height_above_ground_m(std::span<const double> gh_m_3d, std::span<const double> terrain_m, std::size_t points,
                           std::size_t nz, std::span<const double> level_pa = {},
                           std::span<const double> psfc_pa = {});

// The horizontal slice of a level-major volume at `target_hpa`: the first stored level within 0.25
// hPa, else log-pressure interpolation in the bundle's own 3-D pressure (NaN where a column does not
// bracket the target); absent when neither applies.
OptionalGrid pressure_level_slice_or_interp(const PressureFields& pressure, std::span<const double> volume,
                                            std::size_t points, double target_hpa);

// The canonical pass over the surface and pressure bundles (heavy recipes are ignored, duplicates
// computed once). Nothing is returned but the error on any failure.
std::expected<DerivedComputedFields, DerivedComputeError> compute_derived_fields_generic(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const DerivedRecipe> recipes);

// The pass for the eight two-metre recipes without a pressure bundle; a pressure-dependent recipe in
// the list is refused before anything is looked at.
std::expected<DerivedComputedFields, DerivedComputeError> compute_surface_only_derived_fields(
    const SurfaceFields& surface, std::span<const DerivedRecipe> recipes);

// The 10 m v wind in knots (single precision) for the barbs of the theta-e map.
std::expected<std::vector<float>, DerivedComputeError> computed_surface_v10(const DerivedComputedFields& fields);

// Every present grid cut to the window of a grid `nx` columns wide; absent fields stay absent.
DerivedComputedFields crop_computed_fields(const DerivedComputedFields& fields, std::size_t nx,
                                           const GridCropWindow& window);

// Every present grid in the column order of a turned grid (see facing_turn).
DerivedComputedFields turn_computed_fields(const DerivedComputedFields& fields, const FacingTurn& turn);

}  // namespace corvane_products::derived
