/*
 * Computes the light derived fields for one grid in a single pass and offers helpers to crop, turn
 * and read the result. The recipe list is first expanded into switches that include the
 * ingredients of composite indices. The pass then builds shared inputs (volume shape, pressure
 * volume, height above ground), runs the parcel, surface, lapse-rate and wind kernels, and finally
 * the composites that read those results. That order matters, because EHI, STP and SCP take grids
 * produced earlier in the same pass. Volumes are stored level by level, with point j of level k at
 * index k * points + j. The first error ends the pass and no partial result is returned.
 */
#include "products/derived/derived_fields.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>

#include "calc/derived.hpp"
#include "core/interrupt.hpp"
#include "products/runtime/heavy_volume.hpp"

namespace corvane_products::derived {

namespace calc = corvane_calc;
namespace kernels = corvane_calc::derived;
namespace severe = corvane_calc::severe;

namespace {

// Kernels and inputs work in m/s, and knots appear only in values handed out: 10 m/s becomes about
// 19.44 kt.
constexpr double kMsToKnots = 1.9438445;
constexpr double kSecondsPerHour = 3600.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Wraps a size error from the calc library in this module's error type, so callers see one error
// type whichever layer noticed the problem.
DerivedComputeError length_mismatch(std::string_view field, std::size_t expected, std::size_t actual) {
  return calc::CalcError(calc::LengthMismatch{field, expected, actual});
}

DerivedComputeError text_error(std::string text) { return DerivedComputeText{std::move(text)}; }

// What the recipe list switches on (each computation runs at most once).
struct Switches {
  // A flag means the quantity is needed, not that the user named it. Asking only for EHI 0-1 km
  // also sets sb and srh_01, and the pass then fills the surface-based CAPE and SRH outputs too.
  bool sb = false, ml = false, mu = false, dcape = false, surface_state = false, lifted_index = false,
       lapse_700_500 = false, lapse_0_3km = false, shear_01 = false, shear_06 = false, srh_01 = false,
       srh_03 = false, ehi_01 = false, ehi_03 = false, stp = false, scp = false, adv_700 = false, adv_850 = false;
  // Holds exactly the recipes named by the caller. The surface recipes share one flag, so this set
  // decides which of their grids are kept.
  std::bitset<kDerivedRecipeCount> listed;

  // The composites are left out because expand also switches on their ingredients, which are
  // listed here. Advection is left out because it takes its slices straight from the pressure
  // bundle and needs no height above ground.
  bool volume() const {
    return sb || ml || mu || dcape || lifted_index || lapse_700_500 || lapse_0_3km || shear_01 || shear_06 ||
           srh_01 || srh_03;
  }
  // The part of volume() that also needs a pressure value for each grid cell. Shear and SRH do
  // without it, so a wind-only request avoids building that volume.
  bool thermo() const { return sb || ml || mu || dcape || lifted_index || lapse_700_500 || lapse_0_3km; }
  bool has(DerivedRecipe r) const { return listed.test(static_cast<std::size_t>(r)); }
};

// Turns the list into switches. Setting a flag twice changes nothing, so repeated recipes or
// shared ingredients cost no extra work.
Switches expand(std::span<const DerivedRecipe> recipes) {
  Switches s;
  using R = DerivedRecipe;
  for (const R r : recipes) {
    s.listed.set(static_cast<std::size_t>(r));
    switch (r) {
      case R::Sbcape:
      case R::Sbcin:
      case R::Sblcl: s.sb = true; break;
      case R::Mlcape:
      case R::Mlcin: s.ml = true; break;
      case R::Mucape:
      case R::Mucin: s.mu = true; break;
      case R::Dcape: s.dcape = true; break;
      case R::ThetaE2m10mWinds:
      case R::Vpd2m:
      case R::DewpointDepression2m:
      case R::Wetbulb2m:
      case R::FireWeatherComposite:
      case R::ApparentTemperature2m:
      case R::HeatIndex2m:
      case R::WindChill2m: s.surface_state = true; break;
      case R::LiftedIndex: s.lifted_index = true; break;
      case R::LapseRate700500: s.lapse_700_500 = true; break;
      case R::LapseRate03km: s.lapse_0_3km = true; break;
      case R::BulkShear01km: s.shear_01 = true; break;
      case R::BulkShear06km: s.shear_06 = true; break;
      case R::Srh01km: s.srh_01 = true; break;
      case R::Srh03km: s.srh_03 = true; break;
      // Composites switch on their ingredients here, and the pass later reads those grids. A new
      // composite must do the same, or its ingredient grid stays empty and the whole pass fails
      // with a missing dependency.
      case R::Ehi01km: s.ehi_01 = s.sb = s.srh_01 = true; break;
      case R::Ehi03km: s.ehi_03 = s.sb = s.srh_03 = true; break;
      case R::StpFixed: s.stp = s.sb = s.srh_01 = s.shear_06 = true; break;
      case R::ScpMu03km06kmProxy: s.scp = s.mu = s.srh_03 = s.shear_06 = true; break;
      case R::TemperatureAdvection700mb: s.adv_700 = true; break;
      case R::TemperatureAdvection850mb: s.adv_850 = true; break;
      // A heavy recipe sets no computation flag, so it produces neither a field nor an error in
      // this pass.
      default: break;  // the heavy family is computed on its own path
    }
  }
  return s;
}

// Works on a copy, so the caller's grid keeps its original unit for later use.
Grid scaled(std::span<const double> values, double factor) {
  Grid out(values.begin(), values.end());
  for (double& v : out) v *= factor;
  return out;
}

// The pressure that places each level above or below the ground: the bundle's own 3-D pressure, else
// its level list (Pa).
std::span<const double> level_pressure_pa(const PressureFields& pressure, Grid& levels_pa) {
  // The returned span views either the bundle or levels_pa, so both must outlive it. The caller
  // supplies levels_pa as storage for the second case, where 850 hPa becomes 85000 Pa. The result
  // has one value per cell in the first case and one per level in the second, and readers tell
  // them apart by size.
  if (pressure.pressure_3d_pa) return *pressure.pressure_3d_pa;
  levels_pa.clear();
  for (const double level : pressure.pressure_levels_hpa) levels_pa.push_back(level * 100.0);
  return levels_pa;
}

std::expected<kernels::WindVolumeInputs, DerivedComputeError> wind_volume_inputs(
    const std::optional<VolumeShape>& shape, const PressureFields& pressure, const OptionalGrid& height_agl_m,
    const SurfaceFields& surface, std::span<const double> level_pa) {
  // Both are filled by the pass whenever a wind flag is set, so these errors point to a mismatch
  // between expand and volume().
  if (!shape) return std::unexpected(missing_dependency("volume shape for wind diagnostics"));
  if (!height_agl_m) return std::unexpected(missing_dependency("height_agl for wind diagnostics"));
  // Columns start at the 10 m wind and leave out the levels under the ground.
  return kernels::WindVolumeInputs{pressure.u_ms_3d,
                                   pressure.v_ms_3d,
                                   *height_agl_m,
                                   shape->nx,
                                   shape->ny,
                                   shape->nz,
                                   kernels::WindGround{level_pa, surface.psfc_pa, surface.u10_ms, surface.v10_ms}};
}

// Whether the decoded rows run from north to south (the GRIB2 decodes do): the y gradient of the
// advection kernel is taken along increasing row index, so its spacing is negated for such grids.
bool rows_run_south(const SurfaceFields& surface) {
  // Compares the last row's latitude with the first row's in each column and adds up the
  // differences. A grid running from 50 N down to 20 N adds -30 per column, so the sum is negative
  // and the answer is true.
  const std::size_t nx = surface.nx;
  const std::size_t ny = surface.ny;
  double step = 0.0;
  for (std::size_t i = 0; i < nx; ++i) {
    const double d = surface.lat_deg[(ny - 1) * nx + i] - surface.lat_deg[i];
    // Columns with a missing latitude at either end are skipped. If none is usable the sum stays 0
    // and the rows count as running north.
    if (std::isfinite(d)) step += d;
  }
  return step < 0.0;
}

std::expected<Grid, DerivedComputeError> advection_at(const SurfaceFields& surface, const PressureFields& pressure,
                                                      double level_hpa, std::string_view label) {
  const std::size_t points = surface.nx * surface.ny;
  struct Slice {
    std::span<const double> volume;
    std::string_view name;
  };
  // Temperature has to stay first, because the masking below addresses it as slices[0], and the
  // kernel inputs take the three in this order.
  const std::array<Slice, 3> wanted = {{{pressure.temperature_c_3d, "temperature"},
                                        {pressure.u_ms_3d, "u-wind"},
                                        {pressure.v_ms_3d, "v-wind"}}};
  std::array<Grid, 3> slices;
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    // A slice no column brackets is all NaN: it costs this map only, not the pass.
    auto slice = pressure_level_slice_or_interp(pressure, wanted[k].volume, points, level_hpa);
    // An empty result means the bundle cannot supply the level at all, unlike a slice of NaN, and
    // fails the calculation.
    if (!slice) {
      return std::unexpected(
          text_error(fmt::format("missing {} mb {} slice in HRRR pressure bundle", label, wanted[k].name)));
    }
    slices[k] = std::move(*slice);
  }
  // The level under the ground is not data: its temperature takes no part in any gradient.
  const double level_pa = level_hpa * 100.0;
  for (std::size_t i = 0; i < points; ++i) {
    // The test is negated so that a NaN or absent surface pressure also masks the point. With
    // 84000 Pa at the surface the 850 hPa level (85000 Pa) is underground and becomes NaN, while
    // 700 hPa is kept. A level exactly at the surface pressure is masked as well.
    if (!(i < surface.psfc_pa.size() && level_pa < surface.psfc_pa[i])) slices[0][i] = kNaN;
  }
  // The winds are east and north whatever the grid (the decoders turn grid-relative ones), so the
  // gradient along a projected grid's axes is turned the same way.
  kernels::LocalAdvectionInputs in{slices[0],       slices[1],  slices[2],  surface.lat_deg,
                                   surface.lon_deg, surface.nx, surface.ny, rows_run_south(surface)};
  // Without a projection, axis_turn keeps its default.
  if (surface.projection) in.axis_turn = corvane_core::grid_axis_turn(*surface.projection);
  auto out = kernels::compute_temperature_advection_local(in);
  if (!out) return std::unexpected(std::move(out.error()));
  // Turns a change per second into a change per hour, as the output field's "cph" suffix expects:
  // 0.0005 becomes 1.8.
  for (double& v : *out) v *= kSecondsPerHour;
  return std::move(*out);
}

// Stands in for the pressure bundle in surface-only runs. It is a static object, so the reference
// stays valid after the call.
const PressureFields& no_pressure() {
  static const PressureFields empty;
  return empty;
}

// Both public compute entries end up here. The pressure bundle may be empty as long as no recipe
// in the list reads it.
std::expected<DerivedComputedFields, DerivedComputeError> run_pass(const SurfaceFields& surface,
                                                                   const PressureFields& pressure,
                                                                   std::span<const DerivedRecipe> recipes) {
  using R = DerivedRecipe;
  const Switches on = expand(recipes);
  const std::size_t nx = surface.nx;
  const std::size_t ny = surface.ny;
  // Checked first because the steps below divide the work by points and rely on there being at
  // least one.
  if (nx == 0 || ny == 0) return std::unexpected(corvane_core::CorvaneError::invalid_grid_shape(nx, ny));
  const std::size_t points = nx * ny;

  DerivedComputedFields out;
  const calc::SurfaceInputs sfc{surface.psfc_pa, surface.t2_k, surface.q2_kgkg, surface.u10_ms, surface.v10_ms};

  std::optional<VolumeShape> shape;
  if (on.volume()) {
    // An empty level list is reported as a mismatch in nz, with 1 expected and 0 found.
    // Surface-only and advection-only requests never reach this check.
    if (pressure.pressure_levels_hpa.empty()) return std::unexpected(length_mismatch("nz", 1, 0));
    shape = VolumeShape{nx, ny, pressure.pressure_levels_hpa.size()};
  }
  // Owns the cell-by-cell pressure when the bundle has only a level list. pressure_volume merely
  // views it, so it has to live until the last thermodynamic kernel has run.
  OptionalGrid broadcast_pressure;
  VolumeView pressure_volume;
  if (on.thermo()) {
    if (pressure.pressure_3d_pa) {
      pressure_volume = std::span<const double>(*pressure.pressure_3d_pa);
    } else {
      broadcast_pressure = broadcast_levels_pa(pressure.pressure_levels_hpa, points);
      pressure_volume = std::span<const double>(*broadcast_pressure);
    }
  }
  OptionalGrid height_agl;
  if (on.volume()) {
    if (!shape) return std::unexpected(missing_dependency("volume shape for height_agl"));
    const std::size_t volume_len = shape->nz * points;
    // Sizes must match exactly. height_above_ground_m does not report short input but returns
    // early, so without these checks a bad bundle would go on as wrong heights.
    if (pressure.gh_m_3d.size() != volume_len) {
      return std::unexpected(length_mismatch("gh_m_3d", volume_len, pressure.gh_m_3d.size()));
    }
    if (surface.orog_m.size() != points) {
      return std::unexpected(length_mismatch("orog_m", points, surface.orog_m.size()));
    }
    // Needed only during the next call, since the heights are returned as a grid of their own. The
    // wind kernels get a separate buffer further down.
    Grid levels_pa;
    height_agl = height_above_ground_m(pressure.gh_m_3d, surface.orog_m, points, shape->nz,
                                       level_pressure_pa(pressure, levels_pa), surface.psfc_pa);
  }

  // Each set stays empty unless its parcel was switched on. The later code uses that to decide
  // which outputs to fill.
  std::optional<severe::CapeCinOutputs> sb_set, ml_set, mu_set;
  // Pairs each switch with the place its result goes. The order must match parcel_kinds, because
  // the same index selects the kernel's parcel name.
  const std::array<std::pair<bool, std::optional<severe::CapeCinOutputs>*>, 3> parcels = {
      {{on.sb, &sb_set}, {on.ml, &ml_set}, {on.mu, &mu_set}}};
  const std::array<std::string_view, 3> parcel_kinds = {"sb", "ml", "mu"};
  for (std::size_t p = 0; p < parcels.size(); ++p) {
    if (!parcels[p].first) continue;
    auto volume = thermo_volume_inputs(pressure_volume, pressure, height_agl, shape);
    if (!volume) return std::unexpected(std::move(volume.error()));
    auto set = severe::compute_cape_cin(nx, ny, *volume, sfc, parcel_kinds[p], std::nullopt);
    if (!set) return std::unexpected(std::move(set.error()));
    *parcels[p].second = std::move(*set);
  }
  if (sb_set) {
    // Copied rather than moved, because EHI and STP still read the surface-based CAPE, and STP the
    // LCL, later in the pass. The same holds for the most-unstable CAPE and SCP.
    out.sbcape_jkg = sb_set->cape;
    out.sbcin_jkg = sb_set->cin;
    out.sblcl_m = sb_set->lcl_m;
  }
  if (ml_set) {
    out.mlcape_jkg = ml_set->cape;
    out.mlcin_jkg = ml_set->cin;
  }
  if (mu_set) {
    out.mucape_jkg = mu_set->cape;
    out.mucin_jkg = mu_set->cin;
  }

  // Runs one thermodynamic kernel on the shared volume inputs and converts both kinds of failure,
  // missing inputs and kernel errors, to this module's error type.
  const auto with_volume = [&](auto&& kernel) -> std::expected<Grid, DerivedComputeError> {
    auto volume = thermo_volume_inputs(pressure_volume, pressure, height_agl, shape);
    if (!volume) return std::unexpected(std::move(volume.error()));
    auto grid = kernel(*volume);
    if (!grid) return std::unexpected(std::move(grid.error()));
    return std::move(*grid);
  };
  if (on.dcape) {
    auto grid = with_volume([&](const calc::VolumeInputs& v) { return kernels::compute_dcape(nx, ny, v, sfc); });
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.dcape_jkg = std::move(*grid);
  }

  if (on.surface_state) {
    // One call yields the grids for most of the surface recipes, and only those listed are kept.
    // Each grid is moved out at most once, so a second output fed from the same member would need
    // a copy.
    auto state = kernels::compute_surface_thermo_state(nx, ny, sfc);
    if (!state) return std::unexpected(std::move(state.error()));
    if (on.has(R::ThetaE2m10mWinds)) {
      out.theta_e_2m_k = std::move(state->theta_e_k);
      // The wind for the barbs is passed through unchanged in m/s. computed_surface_v10 converts
      // the v component to knots when it is read.
      out.surface_u10_ms = surface.u10_ms;
      out.surface_v10_ms = surface.v10_ms;
    }
    if (on.has(R::Vpd2m)) out.vpd_2m_hpa = std::move(state->vpd_hpa);
    // The source is in kelvin and the target in degrees Celsius, but a temperature difference has
    // the same value in both, so no conversion is needed.
    if (on.has(R::DewpointDepression2m)) out.dewpoint_depression_2m_c = std::move(state->dewpoint_depression_k);
    if (on.has(R::Wetbulb2m)) out.wetbulb_2m_c = std::move(state->wet_bulb_c);
    if (on.has(R::FireWeatherComposite)) out.fire_weather_composite = std::move(state->fire_weather);
    if (on.has(R::ApparentTemperature2m)) {
      // Not part of the shared surface state, so it has a kernel call of its own that runs only
      // when asked for.
      auto apparent = kernels::compute_2m_apparent_temperature(nx, ny, sfc);
      if (!apparent) return std::unexpected(std::move(apparent.error()));
      out.apparent_temperature_2m_c = std::move(*apparent);
    }
    if (on.has(R::HeatIndex2m)) out.heat_index_2m_c = std::move(state->heat_index_c);
    if (on.has(R::WindChill2m)) out.wind_chill_2m_c = std::move(state->wind_chill_c);
  }

  if (on.lifted_index) {
    auto grid =
        with_volume([&](const calc::VolumeInputs& v) { return kernels::compute_lifted_index(nx, ny, v, sfc); });
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.lifted_index_c = std::move(*grid);
  }
  if (on.lapse_700_500) {
    auto grid = with_volume(
        [&](const calc::VolumeInputs& v) { return kernels::compute_lapse_rate_700_500(nx, ny, v, surface.psfc_pa); });
    if (!grid) return std::unexpected(std::move(grid.error()));
    // Where 700 hPa lies under the ground (the Andes, the Tibetan Plateau, the high Rockies) the
    // layer has no bottom: undefined there, as is a missing surface pressure.
    const std::size_t points = std::min(grid->size(), surface.psfc_pa.size());
    for (std::size_t i = 0; i < points; ++i) {
      // The negated comparison also catches NaN. A surface pressure of 65000 Pa gives NaN, while
      // exactly 70000 Pa keeps its value.
      if (!(surface.psfc_pa[i] >= 70000.0)) (*grid)[i] = std::numeric_limits<double>::quiet_NaN();
    }
    out.lapse_rate_700_500_cpkm = std::move(*grid);
  }
  if (on.lapse_0_3km) {
    auto grid =
        with_volume([&](const calc::VolumeInputs& v) { return kernels::compute_lapse_rate_0_3km(nx, ny, v, sfc); });
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.lapse_rate_0_3km_cpkm = std::move(*grid);
  }

  // These stay in m/s and m2/s2 for the composites. Conversion to knots happens only on the way to
  // the output.
  OptionalGrid shear_01_ms, shear_06_ms, srh_01, srh_03;
  Grid wind_levels_pa;
  // May view wind_levels_pa, which is why that buffer is declared outside the lambda and kept
  // alive across the wind kernels.
  const std::span<const double> wind_level_pa =
      on.volume() ? level_pressure_pa(pressure, wind_levels_pa) : std::span<const double>();
  // Builds the wind inputs, runs one kernel and stores its grid in the given slot. On failure the
  // slot is left as it was.
  const auto wind_kernel = [&](auto&& kernel, OptionalGrid& into) -> std::expected<void, DerivedComputeError> {
    auto wind = wind_volume_inputs(shape, pressure, height_agl, surface, wind_level_pa);
    if (!wind) return std::unexpected(std::move(wind.error()));
    auto grid = kernel(*wind);
    if (!grid) return std::unexpected(std::move(grid.error()));
    into = std::move(*grid);
    return {};
  };
  // Both SRH kernels also take the latitude of each point, whereas the shear kernels need only the
  // wind inputs.
  const std::span<const double> lat(surface.lat_deg);
  if (on.shear_01) {
    if (auto r = wind_kernel([](const auto& w) { return kernels::compute_shear_01km(w); }, shear_01_ms); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (on.shear_06) {
    if (auto r = wind_kernel([](const auto& w) { return kernels::compute_shear_06km(w); }, shear_06_ms); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (on.srh_01) {
    if (auto r = wind_kernel([&](const auto& w) { return kernels::compute_srh_01km_hemispheric(w, lat); }, srh_01); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (on.srh_03) {
    if (auto r = wind_kernel([&](const auto& w) { return kernels::compute_srh_03km_hemispheric(w, lat); }, srh_03); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (shear_01_ms) {
    // Converted in place, because no composite reads the 0-1 km shear afterwards.
    for (double& v : *shear_01_ms) v *= kMsToKnots;
    out.shear_01km_kt = std::move(shear_01_ms);
  }
  // Copied before scaling, because STP and SCP below need this shear in m/s. Scaling in place
  // would feed them values almost twice as large.
  if (shear_06_ms) out.shear_06km_kt = scaled(*shear_06_ms, kMsToKnots);
  // Copies again: EHI, STP and SCP still read these grids.
  if (srh_01) out.srh_01km_m2s2 = *srh_01;
  if (srh_03) out.srh_03km_m2s2 = *srh_03;

  // expand switched on the surface-based parcel and the 0-1 km SRH together with this flag, so
  // both are present here. The lookups turn a broken pairing into an error instead of a read from
  // an empty optional.
  if (on.ehi_01) {
    auto set = require_option_ref(sb_set, "surface-based CAPE/CIN outputs for EHI 0-1 km");
    if (!set) return std::unexpected(std::move(set.error()));
    auto srh = require_option_ref(srh_01, "0-1 km SRH for EHI 0-1 km");
    if (!srh) return std::unexpected(std::move(srh.error()));
    auto grid = kernels::compute_ehi_01km(nx, ny, set->get().cape, srh->get());
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.ehi_01km = std::move(*grid);
  }
  if (on.ehi_03) {
    auto set = require_option_ref(sb_set, "surface-based CAPE/CIN outputs for EHI 0-3 km");
    if (!set) return std::unexpected(std::move(set.error()));
    auto srh = require_option_ref(srh_03, "0-3 km SRH for EHI 0-3 km");
    if (!srh) return std::unexpected(std::move(srh.error()));
    // The same kernel as for 0-1 km. Only the SRH grid passed in differs.
    auto grid = kernels::compute_ehi_01km(nx, ny, set->get().cape, srh->get());
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.ehi_03km = std::move(*grid);
  }
  if (on.stp) {
    auto set = require_option_ref(sb_set, "surface-based CAPE/CIN outputs for STP fixed");
    if (!set) return std::unexpected(std::move(set.error()));
    auto srh = require_option_ref(srh_01, "0-1 km SRH for STP fixed");
    if (!srh) return std::unexpected(std::move(srh.error()));
    auto shear = require_option_ref(shear_06_ms, "0-6 km shear for STP fixed");
    if (!shear) return std::unexpected(std::move(shear.error()));
    // Uses CAPE and LCL from the surface-based parcel, 0-1 km SRH and 0-6 km shear in m/s. The CIN
    // of that parcel is not passed.
    auto grid = severe::compute_stp_fixed(
        severe::StpFixedInputs{set->get().cape, set->get().lcl_m, srh->get(), shear->get(), nx, ny});
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.stp_fixed = std::move(*grid);
  }
  if (on.scp) {
    auto set = require_option_ref(mu_set, "most-unstable CAPE/CIN outputs for SCP proxy");
    if (!set) return std::unexpected(std::move(set.error()));
    auto srh = require_option_ref(srh_03, "0-3 km SRH for SCP proxy");
    if (!srh) return std::unexpected(std::move(srh.error()));
    auto shear = require_option_ref(shear_06_ms, "0-6 km shear for SCP proxy");
    if (!shear) return std::unexpected(std::move(shear.error()));
    // The effective-layer kernel is given fixed layers instead, 0-3 km SRH and 0-6 km shear, which
    // is why the output is called a proxy.
    auto grid =
        severe::compute_scp_effective(severe::ScpEffectiveInputs{set->get().cape, srh->get(), shear->get(), nx, ny});
    if (!grid) return std::unexpected(std::move(grid.error()));
    out.scp_mu_03km_06km_proxy = std::move(*grid);
  }

  // Advection from the grid spacing at each point: a map of one domain does not depend on what
  // else the pass covers.
  if (on.adv_700 || on.adv_850) {
    // A gradient needs two points in each direction, so the smallest grid is 2 by 2. The error
    // reports the total point count, so a grid of 1 by 500 shows 4 expected and 500 found.
    if (nx < 2 || ny < 2) return std::unexpected(length_mismatch("grid_spacing", 4, nx * ny));
    if (on.adv_700) {
      auto grid = advection_at(surface, pressure, 700.0, "700");
      if (!grid) return std::unexpected(std::move(grid.error()));
      out.temperature_advection_700mb_cph = std::move(*grid);
    }
    if (on.adv_850) {
      auto grid = advection_at(surface, pressure, 850.0, "850");
      if (!grid) return std::unexpected(std::move(grid.error()));
      out.temperature_advection_850mb_cph = std::move(*grid);
    }
  }
  return out;
}

}  // namespace

// Links each output name to its member, so that cropping and turning can loop over the fields. A
// field added to the struct but not here would be missing from every cropped or turned copy.
const std::array<DerivedFieldRow, kDerivedFieldCount>& derived_field_rows() {
  using F = DerivedComputedFields;
  static const std::array<DerivedFieldRow, kDerivedFieldCount> rows = {{
      {"sbcape_jkg", &F::sbcape_jkg},
      {"sbcin_jkg", &F::sbcin_jkg},
      {"sblcl_m", &F::sblcl_m},
      {"mlcape_jkg", &F::mlcape_jkg},
      {"mlcin_jkg", &F::mlcin_jkg},
      {"mucape_jkg", &F::mucape_jkg},
      {"mucin_jkg", &F::mucin_jkg},
      {"dcape_jkg", &F::dcape_jkg},
      {"theta_e_2m_k", &F::theta_e_2m_k},
      {"vpd_2m_hpa", &F::vpd_2m_hpa},
      {"dewpoint_depression_2m_c", &F::dewpoint_depression_2m_c},
      {"wetbulb_2m_c", &F::wetbulb_2m_c},
      {"fire_weather_composite", &F::fire_weather_composite},
      {"apparent_temperature_2m_c", &F::apparent_temperature_2m_c},
      {"heat_index_2m_c", &F::heat_index_2m_c},
      {"wind_chill_2m_c", &F::wind_chill_2m_c},
      {"surface_u10_ms", &F::surface_u10_ms},
      {"surface_v10_ms", &F::surface_v10_ms},
      {"lifted_index_c", &F::lifted_index_c},
      {"lapse_rate_700_500_cpkm", &F::lapse_rate_700_500_cpkm},
      {"lapse_rate_0_3km_cpkm", &F::lapse_rate_0_3km_cpkm},
      {"shear_01km_kt", &F::shear_01km_kt},
      {"shear_06km_kt", &F::shear_06km_kt},
      {"srh_01km_m2s2", &F::srh_01km_m2s2},
      {"srh_03km_m2s2", &F::srh_03km_m2s2},
      {"ehi_01km", &F::ehi_01km},
      {"ehi_03km", &F::ehi_03km},
      {"stp_fixed", &F::stp_fixed},
      {"scp_mu_03km_06km_proxy", &F::scp_mu_03km_06km_proxy},
      {"temperature_advection_700mb_cph", &F::temperature_advection_700mb_cph},
      {"temperature_advection_850mb_cph", &F::temperature_advection_850mb_cph},
  }};
  return rows;
}

// Passes the call on to whichever error is held, so each alternative must offer a message() of its
// own.
std::string DerivedComputeError::message() const {
  return visit([](const auto& error) { return error.message(); });
}

// Keeps one wording for inputs that an earlier step should have prepared, with the text in what
// naming the input and its use.
DerivedComputeError missing_dependency(std::string_view what) {
  return text_error(fmt::format("derived compute missing required dependency: {}", what));
}

std::expected<calc::VolumeInputs, DerivedComputeError> thermo_volume_inputs(const VolumeView& pressure_volume_pa,
                                                                            const PressureFields& pressure,
                                                                            const OptionalGrid& height_agl_m,
                                                                            const std::optional<VolumeShape>& shape) {
  // Starts from the checked pressure, height and level count, then adds temperature, moisture and
  // wind. An error from the first step is returned unchanged, and the sizes of the added volumes
  // are not compared here.
  auto inputs = surface_only_thermo_volume_inputs(pressure_volume_pa, height_agl_m, shape);
  if (!inputs) return inputs;
  inputs->temperature_c = pressure.temperature_c_3d;
  inputs->qvapor_kgkg = pressure.qvapor_kgkg_3d;
  inputs->u_ms = pressure.u_ms_3d;
  inputs->v_ms = pressure.v_ms_3d;
  return inputs;
}

std::expected<calc::VolumeInputs, DerivedComputeError> surface_only_thermo_volume_inputs(
    const VolumeView& pressure_volume_pa, const OptionalGrid& height_agl_m, const std::optional<VolumeShape>& shape) {
  // Checked in a fixed order, so when several inputs are absent the message names the first one.
  // Temperature, moisture and wind keep their defaults in the result.
  if (!pressure_volume_pa) return std::unexpected(missing_dependency("pressure volume for derived thermodynamics"));
  if (!height_agl_m) return std::unexpected(missing_dependency("height_agl for derived thermodynamics"));
  if (!shape) return std::unexpected(missing_dependency("volume shape for derived thermodynamics"));
  calc::VolumeInputs inputs;
  inputs.pressure_pa = *pressure_volume_pa;
  inputs.height_agl_m = *height_agl_m;
  inputs.nz = shape->nz;
  return inputs;
}

Grid height_above_ground_m(std::span<const double> gh_m_3d, std::span<const double> terrain_m, std::size_t points,
                           std::size_t nz, std::span<const double> level_pa, std::span<const double> psfc_pa) {
  Grid height(nz * points);
  // Returns before reading anything if there are no points or an input is too short for the loops
  // below.
  if (points == 0 || gh_m_3d.size() < nz * points || terrain_m.size() < points) return height;
  // Deciding what is underground takes a surface pressure for each point and level pressures in
  // one of two layouts, one per level or one per cell. Otherwise no level counts as underground
  // and only the heights are used.
  const bool grounded = psfc_pa.size() == points && (level_pa.size() == nz || level_pa.size() == nz * points);
  const auto under_ground = [&](std::size_t k, std::size_t j) {
    if (!grounded) return false;
    const double p = level_pa.size() == nz ? level_pa[k] : level_pa[k * points + j];
    // A level at exactly the surface pressure, or with a NaN pressure, counts as underground. With
    // a missing surface pressure nothing does.
    return !(p < psfc_pa[j]) && std::isfinite(psfc_pa[j]);
  };
  // The split is by column, not by level, because each height depends on the one below it in the
  // same column. Every task therefore reads and writes only its own columns.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    for (std::size_t k = 0; k < nz; ++k) {
      const std::size_t base = k * points;
      for (std::size_t j = r.begin(); j != r.end(); ++j) {
        // A level at 1500 m over terrain at 1600 m gives -100 and is set to 0 just below.
        double h = gh_m_3d[base + j] - terrain_m[j];
        // Below the terrain: at the ground. Without a height or a terrain value the level has no
        // height, unless it lies under the ground, where nothing reads it.
        if (h < 0.0 || (std::isnan(h) && under_ground(k, j))) h = 0.0;
        // Keeps heights rising by at least 1 m per level, but lets the first level above ground
        // keep its true height. With two underground levels at 0 and 1 m and a real one at 0.5 m,
        // the last stays at 0.5 instead of being pushed to 2. Two levels above ground at 40 and
        // 40.2 m become 40 and 41.
        const bool floor_counts = k > 0 && (under_ground(k, j) || !under_ground(k - 1, j));
        // The order of the arguments matters: when h is NaN, std::max returns its first argument,
        // so a missing height stays missing. A NaN below likewise leaves h unchanged.
        if (floor_counts) h = std::max(h, height[base - points + j] + 1.0);
        height[base + j] = h;
      }
    }
  });
  return height;
}

OptionalGrid pressure_level_slice_or_interp(const PressureFields& pressure, std::span<const double> volume,
                                            std::size_t points, double target_hpa) {
  const auto& levels = pressure.pressure_levels_hpa;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    // Accepts a listed level less than 0.25 hPa away: for 700, a level of 699.8 matches and 699.75
    // does not. The slice is then copied as it is, without interpolation.
    if (!(std::abs(levels[k] - target_hpa) < 0.25)) continue;
    if (k * points + points <= volume.size()) {
      const auto first = volume.begin() + static_cast<std::ptrdiff_t>(k * points);
      return Grid(first, first + static_cast<std::ptrdiff_t>(points));
    }
    break;  // the first match decides; later levels are not tried
  }
  const std::size_t nz = levels.size();
  // Interpolation needs a pressure for each cell and volumes of exactly matching size. An empty
  // result tells the caller that the level cannot be had from this bundle.
  if (!pressure.pressure_3d_pa || nz == 0 || volume.size() != nz * points ||
      pressure.pressure_3d_pa->size() != nz * points) {
    return std::nullopt;
  }
  const std::span<const double> p3d(*pressure.pressure_3d_pa);
  const double ln_target = std::log(target_hpa);
  // Columns in which no pair of levels encloses the target keep this NaN. A single level forms no
  // pair, so the whole slice stays NaN.
  Grid out(points, kNaN);
  if (nz < 2) return out;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, points, 2048), [&](const tbb::blocked_range<std::size_t>& r) {
    corvane_core::stop_if_interrupted();
    for (std::size_t j = r.begin(); j != r.end(); ++j) {
      for (std::size_t k = 0; k + 1 < nz; ++k) {
        const double p_lo = p3d[k * points + j] / 100.0;
        const double p_hi = p3d[(k + 1) * points + j] / 100.0;
        // Logarithms need positive, finite pressures. A bad level removes only the pairs it
        // belongs to, and the search goes on up the column.
        if (!std::isfinite(p_lo) || !std::isfinite(p_hi) || !(p_lo > 0.0) || !(p_hi > 0.0)) continue;
        // Accepts pressure falling or rising with the level index, and a target equal to either
        // end. The first pair that fits is used.
        const bool brackets =
            (p_lo >= target_hpa && target_hpa >= p_hi) || (p_lo <= target_hpa && target_hpa <= p_hi);
        if (!brackets) continue;
        const double v_lo = volume[k * points + j];
        const double v_hi = volume[(k + 1) * points + j];
        const double ln_lo = std::log(p_lo);
        const double ln_hi = std::log(p_hi);
        // Linear in the logarithm of pressure. Between 800 hPa with value 10 and 600 hPa with
        // value 0, a target of 700 lies about 0.464 of the way and gives about 5.36. Nearly equal
        // pressures would divide by almost zero, so the mean is taken instead.
        out[j] = std::abs(ln_hi - ln_lo) < 1e-12 ? (v_lo + v_hi) / 2.0
                                                 : v_lo + (v_hi - v_lo) * (ln_target - ln_lo) / (ln_hi - ln_lo);
        break;
      }
    }
  });
  return out;
}

std::expected<DerivedComputedFields, DerivedComputeError> compute_derived_fields_generic(
    const SurfaceFields& surface, const PressureFields& pressure, std::span<const DerivedRecipe> recipes) {
  // The list is not checked against the bundle up front. Missing pressure data shows up as an
  // error from the step that needs it.
  return run_pass(surface, pressure, recipes);
}

std::expected<DerivedComputedFields, DerivedComputeError> compute_surface_only_derived_fields(
    const SurfaceFields& surface, std::span<const DerivedRecipe> recipes) {
  // Refused here, so the user gets a clear message instead of a size error caused by the empty
  // bundle. Heavy recipes pass this test but add no field.
  if (derived_compute_recipes_need_pressure(recipes)) {
    return std::unexpected(text_error("surface-only derived compute received a pressure-dependent recipe"));
  }
  return run_pass(surface, no_pressure(), recipes);
}

std::expected<std::vector<float>, DerivedComputeError> computed_surface_v10(const DerivedComputedFields& fields) {
  // The field exists only if the theta-e recipe was in the list given to the pass, so the error
  // names both.
  if (!fields.surface_v10_ms) {
    return std::unexpected(text_error(fmt::format("derived field '{}' was not computed for requested recipe '{}'",
                                                  "surface_v10_ms", "theta_e_2m_10m_winds")));
  }
  std::vector<float> knots;
  knots.reserve(fields.surface_v10_ms->size());
  // The product is formed in double and narrowed last. A v component of 5 m/s becomes about 9.72
  // kt, and NaN stays NaN.
  for (const double v : *fields.surface_v10_ms) knots.push_back(static_cast<float>(v * kMsToKnots));
  return knots;
}

DerivedComputedFields crop_computed_fields(const DerivedComputedFields& fields, std::size_t nx,
                                           const GridCropWindow& window) {
  DerivedComputedFields out;
  for (const DerivedFieldRow& row : derived_field_rows()) {
    const OptionalGrid& grid = fields.*row.member;
    // A field that was not computed stays empty in the result, so callers can still tell which
    // recipes were run.
    if (grid) out.*row.member = crop_2d_values(*grid, nx, window);
  }
  return out;
}

DerivedComputedFields turn_computed_fields(const DerivedComputedFields& fields, const FacingTurn& turn) {
  DerivedComputedFields out;
  for (const DerivedFieldRow& row : derived_field_rows()) {
    const OptionalGrid& grid = fields.*row.member;
    // Wind components go through the same call as the scalar fields, with no separate treatment
    // here. The input is left unchanged.
    if (grid) out.*row.member = turn_values(*grid, turn);
  }
  return out;
}

}  // namespace corvane_products::derived
