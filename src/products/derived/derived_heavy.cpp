/*
 * Computes the ECAPE family of map fields on the part of the model grid a domain needs and draws
 * each requested one to a PNG. The bundles are cut to the domain's window and held against a cell
 * limit, one pass then fills all the fields, and the drawing loop picks from them by recipe.
 * Values stay on the cropped grid until drawing, when they are put back into their window of the
 * model grid. Missing input is carried twice: as NaN in the field and as a byte mask that the
 * drawing hatches. A native ratio has a field only when the surface bundle carries its CAPE, so
 * such recipes have to be pruned from the routes first.
 */
#include "products/derived/derived_heavy.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "calc/derived.hpp"
#include "calc/ecape.hpp"
#include "calc/severe.hpp"
#include "core/elapsed.hpp"
#include "core/interrupt.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/render_settings.hpp"
#include "products/places/custom_poi.hpp"
#include "products/places/named_geometry.hpp"
#include "products/places/places.hpp"
#include "products/publication/publication.hpp"
#include "products/runtime/progress_line.hpp"
#include "render/contour_fill.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/settings.hpp"

namespace corvane_products::derived {

namespace {

using Clock = std::chrono::steady_clock;
using R = DerivedRecipe;

using corvane_core::ms_since;

// Reduces any error that has a message() to its text. The string is built here, so the result owns
// its characters; the error's type is lost, and callers can tell failures apart by wording alone.
template <class E>
DerivedRenderError render_error_of(const E& e) {
  return DerivedRenderError{std::string(e.message())};
}

// Borrows the calculation library's own length error, so a mismatch found here reads like one
// found inside a kernel.
DerivedRenderError heavy_length_mismatch(std::string_view field, std::uint64_t expected, std::uint64_t actual) {
  return render_error_of(corvane_calc::CalcError(corvane_calc::LengthMismatch{field, expected, actual}));
}

// Takes the values by value: passing a grid of the triplet copies it, which is needed while later
// fields still read that grid, and a std::move hands over one that is finished with. The no_value
// mask is left for the end of the compute pass.
HeavyMapField make_field(R recipe, std::string_view product, std::string_view units, std::vector<double> values) {
  return HeavyMapField{recipe, shared_context::WeatherPanelField::make(weather_product_titled(product), units,
                                                                       std::move(values))};
}

// The points of the grid where an input of the entraining parcels had no value: a surface input
// (an unknown surface pressure among them, and the terrain every level's height is measured from),
// or an input of a level above the ground (levels under it are never read). Walked level by level,
// in memory order. Empty when every input had one.
std::vector<std::uint8_t> points_with_unread_inputs(const SurfaceFields& surface,
                                                    const PressureFields& pressure,
                                                    std::span<const double> pressure_pa, std::size_t points,
                                                    std::size_t nz) {
  std::vector<std::uint8_t> unread(points, 0);
  // An index past the end counts as missing, so a short or empty grid marks its points instead of
  // being read out of bounds.
  const auto blank = [](const std::vector<double>& input, std::size_t at) {
    return at >= input.size() || !std::isfinite(input[at]);
  };
  // The marks are or-ed in, so a point found missing in one grid stays marked whatever the next
  // grid holds there.
  for (const auto* input :
       {&surface.psfc_pa, &surface.t2_k, &surface.q2_kgkg, &surface.u10_ms, &surface.v10_ms})
    for (std::size_t j = 0; j < points; ++j) unread[j] |= std::uint8_t(blank(*input, j));
  // A terrain taken from the lowest height is checked with the heights.
  if (!surface.orog_is_proxy)
    for (std::size_t j = 0; j < points; ++j) unread[j] |= std::uint8_t(blank(surface.orog_m, j));
  // Volumes are level-major: with 100 points, level 2 of point 5 sits at index 205.
  for (std::size_t k = 0; k < nz; ++k) {
    for (std::size_t j = 0; j < points; ++j) {
      // Besides saving work, this skip protects the surface pressure read below: a point whose
      // surface pressure is absent or not finite was marked above and never gets that far.
      if (unread[j] != 0) continue;
      const std::size_t at = k * points + j;
      // The pressure is either one value per level, shared by the whole grid, or one per level and
      // point; its length tells which. With a single point both readings give the same index.
      const double p = pressure_pa.size() == nz ? pressure_pa[k] : pressure_pa[at];
      // With a surface pressure of 95000 Pa the 100000 Pa level is skipped and the 92500 Pa level
      // is checked. A NaN level pressure compares false, so it passes on to the finiteness test
      // and marks the point.
      if (p >= surface.psfc_pa[j]) continue;  // under the ground
      unread[j] = std::uint8_t(!std::isfinite(p) || blank(pressure.temperature_c_3d, at) ||
                               blank(pressure.qvapor_kgkg_3d, at) || blank(pressure.u_ms_3d, at) ||
                               blank(pressure.v_ms_3d, at) || blank(pressure.gh_m_3d, at));
    }
  }
  // An all-zero mask is emptied, because callers take an empty mask to mean that nothing is
  // missing.
  if (std::ranges::none_of(unread, [](std::uint8_t u) { return u != 0; })) unread.clear();
  return unread;
}

// What a heavy field reads beside the column: the parcel whose failure (0 in every grid) it
// shows, and the model's own CAPE of a native ratio.
struct HeavyFieldInputs {
  // Both pointers refer into the caller's triplet and surface bundle, which must outlive this
  // record. The native pointer is null for a field that is no native ratio, and may also point to
  // an optional that holds nothing.
  const corvane_calc::ecape::EcapeFieldsWithFailureMask* parcel;
  const std::optional<std::vector<double>>* native;
};

// Maps a recipe to the parcel it was built from. This has to agree with the arguments used in the
// compute pass: the STP takes the mixed-layer ECAPE and CIN, the SCP the most-unstable ECAPE. A
// wrong pairing would test the failure mask of another parcel.
HeavyFieldInputs heavy_field_inputs(R recipe,
                                    const corvane_calc::ecape::EcapeTripletFieldsWithFailureMask& triplet,
                                    const SurfaceFields& surface) {
  switch (recipe) {
    case R::SbEcapeNativeCapeRatio:
      return {&triplet.sb, &surface.native_sbcape_jkg};
    case R::MlEcapeNativeCapeRatio:
      return {&triplet.ml, &surface.native_mlcape_jkg};
    case R::MuEcapeNativeCapeRatio:
      return {&triplet.mu, &surface.native_mucape_jkg};
    case R::Mlecape:
    case R::MlEcapeDerivedCapeRatio:
    case R::Mlecin:
    case R::EcapeStp:
      return {&triplet.ml, nullptr};
    case R::Muecape:
    case R::MuEcapeDerivedCapeRatio:
    case R::EcapeScp:
      return {&triplet.mu, nullptr};
    // What is left is surface-based: SBECAPE, its derived ratio, NCAPE, ECIN and both EHI fields,
    // which multiply the surface-based ECAPE. A new recipe on another parcel needs its own case,
    // or it silently lands here.
    default:
      return {&triplet.sb, nullptr};
  }
}

// The points of a field without a value for want of input: a column input had none (`unread`, empty
// for none), whatever the parcels made of what was left (a missing terrain leaves heights that are
// numbers), or the native CAPE of a ratio had none and the ratio has none there either, NaN or the
// zero of a failed parcel. Empty when there is no such point.
std::vector<std::uint8_t> no_value_points(std::span<const double> field, std::span<const std::uint8_t> unread,
                                          const HeavyFieldInputs& inputs) {
  const auto& failed = inputs.parcel->failure_mask;
  // Two tests are needed: the pointer says whether the field is a native ratio, the optional
  // whether the bundle has that CAPE grid.
  const std::vector<double>* native = inputs.native != nullptr && *inputs.native ? &**inputs.native : nullptr;
  // With complete columns and no native grid to look at, no point can qualify, so the scan is
  // skipped.
  if (unread.empty() && native == nullptr) return {};
  std::vector<std::uint8_t> out(field.size(), 0);
  bool any = false;
  for (std::size_t j = 0; j < field.size(); ++j) {
    const bool column_missing = j < unread.size() && unread[j] != 0;
    // A native grid shorter than the field counts as missing at the points beyond its end.
    const bool native_missing = native != nullptr && (j >= native->size() || !std::isfinite((*native)[j]));
    if (!column_missing && !native_missing) continue;
    // A missing column input marks the point whatever its value. A missing native CAPE marks it
    // only where the ratio is NaN or its parcel failed. So a native CAPE of NaN is marked, while a
    // native CAPE of 50 J/kg, too small to divide by, also gives NaN but is not: its input was
    // there.
    out[j] = column_missing || !std::isfinite(field[j]) || (j < failed.size() && failed[j] != 0);
    any = any || out[j] != 0;
  }
  if (!any) out.clear();
  return out;
}

}  // namespace

// The threshold that drawing passes to masked_preset_scale for the product's preset. With no
// value, the map keeps the colour scale its request was built with.
std::optional<double> heavy_preset_mask(corvane_render::WeatherProduct product) {
  switch (corvane_render::weather_product_info(product).preset) {
    case corvane_render::WeatherPreset::Cape: return 250.0;
    case corvane_render::WeatherPreset::Ehi: return 0.5;
    case corvane_render::WeatherPreset::Stp:
    case corvane_render::WeatherPreset::Scp: return 1.0;
    default: return std::nullopt;
  }
}

// Decides between no overlap, a window and the whole grid, and counts the cells before anything is
// cut, so a refused domain costs no copy of the volumes. On success the window and the crop are
// either both present or both absent, and the drawing relies on that pairing.
std::expected<GuardedHeavyDomain, DerivedRenderError> crop_and_guard_heavy_domain(
    const SurfaceFields& surface, const PressureFields& pressure, const corvane_render::ProjectedMap& map,
    std::string_view domain_slug, std::size_t pad_cells, bool allow_large, std::uint64_t cell_limit) {
  const auto t0 = Clock::now();
  const auto nx = static_cast<std::size_t>(surface.nx);
  const auto ny = static_cast<std::size_t>(surface.ny);
  auto intersection =
      classify_projected_grid_intersection(nx, ny, map.x.values(), map.y.values(), map.extent, pad_cells);
  if (!intersection) return std::unexpected(render_error_of(intersection.error()));
  GuardedHeavyDomain guarded;
  guarded.full_cells = static_cast<std::uint64_t>(nx) * ny;
  // An empty overlap is an error rather than an empty result, as there would be no column to
  // compute and nothing to draw.
  if (std::holds_alternative<NoProjectedIntersection>(*intersection)) {
    return std::unexpected(DerivedRenderError{"requested projected crop produced an empty heavy-compute domain"});
  }
  if (const auto* window = std::get_if<GridCropWindow>(&*intersection)) {
    guarded.crop_kind = HeavyCropKind::Crop;
    guarded.window = *window;
    // The window ends are exclusive: x 100 to 300 and y 50 to 150 make 200 * 100 = 20000 cells.
    // The first factor is widened so that the product is formed in 64 bits.
    guarded.cells = static_cast<std::uint64_t>(window->x_end - window->x_start) * (window->y_end - window->y_start);
  } else {
    guarded.crop_kind = HeavyCropKind::Full;
    guarded.cells = guarded.full_cells;
  }
  guarded.pressure_levels = pressure.pressure_levels_hpa.size();
  // A domain of exactly the limit passes. Only horizontal cells are weighed; the level count
  // appears in the message alone.
  if (!allow_large && guarded.cells > cell_limit) {
    return std::unexpected(DerivedRenderError{fmt::format(
        "Refusing heavy ECAPE/severe compute on {} cells \u00d7 {} levels for domain {}. Use a smaller region or "
        "pass --allow-large-heavy-domain.",
        guarded.cells, guarded.pressure_levels, domain_slug)});
  }
  if (guarded.crop_kind == HeavyCropKind::Crop) {
    // The extent and padding must be the same as in the classification above, since the cut values
    // are later placed by the window found there.
    auto cropped =
        crop_heavy_domain_for_projected_extent(surface, pressure, map.x.values(), map.y.values(), map.extent, pad_cells);
    if (!cropped) return std::unexpected(render_error_of(cropped.error()));
    guarded.crop = std::move(*cropped);
    // The crop found the whole grid inside after all: nothing was cut.
    if (!guarded.crop) {
      // The window is dropped along with the missing crop. Left in place, it would claim a cut
      // that the bundles in use do not have.
      guarded.window.reset();
      guarded.crop_kind = HeavyCropKind::Full;
      guarded.cells = guarded.full_cells;
    }
  }
  // The time includes the classification and the limit check as well as the cut itself.
  guarded.crop_ms = ms_since(t0);
  return guarded;
}

// Divides point by point and leaves NaN where either value is not finite or the CAPE is under 100
// J/kg, where a small divisor would give wild ratios. ECAPE 1500 over CAPE 2000 gives 0.75; over a
// CAPE of 80 it gives NaN. The result is as long as the shorter input.
std::vector<double> ecape_cape_ratio(std::span<const double> ecape, std::span<const double> cape) {
  const std::size_t n = std::min(ecape.size(), cape.size());
  std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(ecape[i]) && std::isfinite(cape[i]) && cape[i] >= 100.0) out[i] = ecape[i] / cape[i];
  }
  return out;
}

// Runs the parcel pass once, derives helicity, shear and composites from its grids, then blanks
// the points that have no meaningful value. The surface, pressure and prepared volume must
// describe the same grid, since the shape is taken from the volume alone. The first failing kernel
// ends the pass and no partial set of fields is returned.
std::expected<EcapeMapFields, DerivedRenderError> compute_ecape_map_fields_with_prepared_volume(
    const SurfaceFields& surface, const PressureFields& pressure, const PreparedHeavyVolume& volume,
    const std::function<void(std::size_t)>& columns_done) {
  const auto nx = static_cast<std::size_t>(volume.shape_nx);
  const auto ny = static_cast<std::size_t>(volume.shape_ny);
  const auto nz = static_cast<std::size_t>(volume.shape_nz);
  const std::size_t points = nx * ny;
  const std::size_t total = points * nz;
  // A view of the volume's own 3-D pressure if it holds one, else of its level list. Nothing is
  // copied, so the volume must stay alive through the pass, and each later reader has to tell the
  // two layouts apart by length.
  const std::span<const double> pressure_pa =
      volume.pressure_3d_pa ? std::span<const double>(*volume.pressure_3d_pa) : std::span<const double>(volume.pressure_levels_pa);
  const corvane_calc::VolumeInputs vol{pressure_pa,       pressure.temperature_c_3d, pressure.qvapor_kgkg_3d,
                                       volume.height_agl_m, pressure.u_ms_3d,        pressure.v_ms_3d,
                                       nz};
  const corvane_calc::SurfaceInputs sfc{surface.psfc_pa, surface.t2_k, surface.q2_kgkg, surface.u10_ms,
                                        surface.v10_ms};

  corvane_calc::ecape::EcapeGridOptions options;
  options.storm_motion_type = "right_moving";
  options.columns_done = columns_done;
  auto triplet = corvane_calc::ecape::compute_ecape_triplet_with_failure_mask_from_parts(nx, ny, vol, sfc, options);
  if (!triplet) return std::unexpected(render_error_of(triplet.error()));

  // The wind kernels are given the winds and heights as full nz * points volumes, so a wrong
  // length is refused here with the name of the input at fault.
  if (pressure.u_ms_3d.size() != total) return std::unexpected(heavy_length_mismatch("u_3d_ms", total, pressure.u_ms_3d.size()));
  if (pressure.v_ms_3d.size() != total) return std::unexpected(heavy_length_mismatch("v_3d_ms", total, pressure.v_ms_3d.size()));
  if (volume.height_agl_m.size() != total)
    return std::unexpected(heavy_length_mismatch("height_agl_3d_m", total, volume.height_agl_m.size()));

  // Hemispheric helicity (positive for the favoured storm of either hemisphere), as the light maps
  // draw it; the right-mover helicity alone would turn every southern supercell composite negative.
  // From the ground up, as the light maps: the 10 m wind first, no level under the ground.
  const corvane_calc::derived::WindVolumeInputs wind{
      pressure.u_ms_3d, pressure.v_ms_3d, volume.height_agl_m, nx, ny, nz,
      corvane_calc::derived::WindGround{pressure_pa, surface.psfc_pa, surface.u10_ms, surface.v10_ms}};
  // The wind results are shared: the 0-1 km helicity feeds the EHI and the STP, the 0-3 km
  // helicity the SCP and the second EHI, and the 0-6 km shear both composites.
  auto srh01 = corvane_calc::derived::compute_srh_01km_hemispheric(wind, surface.lat_deg);
  if (!srh01) return std::unexpected(render_error_of(srh01.error()));
  auto srh03 = corvane_calc::derived::compute_srh_03km_hemispheric(wind, surface.lat_deg);
  if (!srh03) return std::unexpected(render_error_of(srh03.error()));
  auto shear06 = corvane_calc::derived::compute_shear_06km(wind);
  if (!shear06) return std::unexpected(render_error_of(shear06.error()));

  const auto& sb = triplet->sb;
  const auto& ml = triplet->ml;
  const auto& mu = triplet->mu;
  // The inputs are positional and the grids are all of one type, so a swap would compile
  // unnoticed. The first three, most-unstable ECAPE, 0-3 km helicity and shear, make the SCP; the
  // next two, surface-based ECAPE and 0-1 km helicity, make the EHI.
  auto scp_ehi = corvane_calc::severe::compute_scp_ehi({mu.ecape, *srh03, *shear06, sb.ecape, *srh01, nx, ny});
  if (!scp_ehi) return std::unexpected(render_error_of(scp_ehi.error()));

  // Both grids are indexed without bounds checks in the loop below, so their lengths are settled
  // first.
  if (sb.ecape.size() != points) return std::unexpected(heavy_length_mismatch("cape_jkg", points, sb.ecape.size()));
  if (srh03->size() != points) return std::unexpected(heavy_length_mismatch("srh", points, srh03->size()));
  std::vector<double> ehi03(points);
  // The kernel call above gives only the 0-1 km EHI, so the 0-3 km one is formed here: ECAPE 2000
  // J/kg with helicity 200 m2/s2 gives 400000 / 160000 = 2.5.
  for (std::size_t i = 0; i < points; ++i) ehi03[i] = sb.ecape[i] * (*srh03)[i] / 160000.0;

  // This second mixed-layer parcel is lifted for its LCL height alone; the STP takes its energy
  // and inhibition from the entraining parcel.
  auto ml_parcel = corvane_calc::severe::compute_cape_cin(nx, ny, vol, sfc, "ml", std::nullopt);
  if (!ml_parcel) return std::unexpected(render_error_of(ml_parcel.error()));
  auto stp = corvane_calc::severe::compute_stp_effective({ml.ecape, ml.cin, ml_parcel->lcl_m, *srh01, *shear06, nx, ny});
  if (!stp) return std::unexpected(render_error_of(stp.error()));

  // A column with no level above the ground (or no surface pressure) has nothing to lift: every
  // heavy field is undefined there, not the zero of a failed parcel.
  std::vector<bool> grounded(points, false);
  // The inner loop stops at the first level found above the ground, so columns are rarely walked
  // to the top.
  for (std::size_t j = 0; j < points; ++j) {
    for (std::size_t k = 0; k < nz && !grounded[j]; ++k) {
      const double p = pressure_pa.size() == nz ? pressure_pa[k] : pressure_pa[k * points + j];
      // A NaN on either side compares false, so a column without a surface pressure stays
      // ungrounded and is blanked below.
      grounded[j] = p < surface.psfc_pa[j];
    }
  }

  EcapeMapFields out;
  // Thirteen fields are made on every run and up to three native ratios are added, which gives
  // sixteen.
  out.reserve(16);
  out.push_back(make_field(R::Sbecape, "SBECAPE", "J/kg", sb.ecape));
  out.push_back(make_field(R::Mlecape, "MLECAPE", "J/kg", ml.ecape));
  out.push_back(make_field(R::Muecape, "MUECAPE", "J/kg", mu.ecape));
  // The derived ratios divide by the CAPE of the same parcel from the same pass, so both halves
  // rest on the same column. The native ratios further down divide by the model's own grid
  // instead.
  out.push_back(make_field(R::SbEcapeDerivedCapeRatio, "SB ECAPE/DERIVED CAPE RATIO", "ratio",
                           ecape_cape_ratio(sb.ecape, sb.cape)));
  out.push_back(make_field(R::MlEcapeDerivedCapeRatio, "ML ECAPE/DERIVED CAPE RATIO", "ratio",
                           ecape_cape_ratio(ml.ecape, ml.cape)));
  out.push_back(make_field(R::MuEcapeDerivedCapeRatio, "MU ECAPE/DERIVED CAPE RATIO", "ratio",
                           ecape_cape_ratio(mu.ecape, mu.cape)));
  out.push_back(make_field(R::Sbncape, "SBNCAPE", "J/kg", sb.ncape));
  out.push_back(make_field(R::Sbecin, "SBECIN", "J/kg", sb.cin));
  out.push_back(make_field(R::Mlecin, "MLECIN", "J/kg", ml.cin));
  // The composite grids are not read again and can be moved out. The triplet's grids are copied
  // into their fields, because the native ratios below still need them.
  out.push_back(make_field(R::EcapeScp, "ECAPE SCP (EXP)", "dimensionless", std::move(scp_ehi->scp)));
  out.push_back(make_field(R::EcapeEhi01km, "ECAPE EHI 0-1 KM (EXP)", "dimensionless", std::move(scp_ehi->ehi)));
  out.push_back(make_field(R::EcapeEhi03km, "ECAPE EHI 0-3 KM (EXP)", "dimensionless", std::move(ehi03)));
  out.push_back(make_field(R::EcapeStp, "ECAPE STP (EXP)", "dimensionless", std::move(*stp)));
  // Without the native grid no field is added at all, and asking to draw that recipe then fails.
  if (surface.native_sbcape_jkg)
    out.push_back(make_field(R::SbEcapeNativeCapeRatio, "SB ECAPE/NATIVE CAPE RATIO", "ratio",
                             ecape_cape_ratio(sb.ecape, *surface.native_sbcape_jkg)));
  if (surface.native_mlcape_jkg)
    out.push_back(make_field(R::MlEcapeNativeCapeRatio, "ML ECAPE/NATIVE CAPE RATIO", "ratio",
                             ecape_cape_ratio(ml.ecape, *surface.native_mlcape_jkg)));
  if (surface.native_mucape_jkg)
    out.push_back(make_field(R::MuEcapeNativeCapeRatio, "MU ECAPE/NATIVE CAPE RATIO", "ratio",
                             ecape_cape_ratio(mu.ecape, *surface.native_mucape_jkg)));
  // The mask depends on the inputs and not on the recipe, so one walk over the volume serves all
  // the fields.
  const auto unread = points_with_unread_inputs(surface, pressure, pressure_pa, points, nz);
  // Blanking comes in two steps. Ungrounded columns become NaN first, then the points lacking
  // input are found and blanked as well. Afterwards a NaN outside the no_value mask means that the
  // field is undefined there although its inputs were present, and the drawing treats the two
  // kinds differently.
  for (HeavyMapField& f : out) {
    for (std::size_t j = 0; j < points && j < f.field.values.size(); ++j) {
      if (!grounded[j]) f.field.values[j] = std::numeric_limits<double>::quiet_NaN();
    }
    f.no_value = no_value_points(f.field.values, unread, heavy_field_inputs(f.recipe, *triplet, surface));
    // A parcel may still have produced a number, or the zero of a failure, from the inputs that
    // were left. It is overwritten so that no such value is painted.
    for (std::size_t j = 0; j < f.no_value.size(); ++j)
      if (f.no_value[j] != 0) f.field.values[j] = std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

// Turns each native ratio whose CAPE grid the surface bundle lacks into a blocker with a readable
// reason and takes it off the lists. Left on them, it would reach the drawing without a field and
// end the whole batch with an error.
void block_native_ratios_without_native_cape(PlannedDerivedSourceRoutes& routes, const SurfaceFields& surface,
                                             corvane_core::ModelId model) {
  struct NativeCape {
    R recipe;
    const std::optional<std::vector<double>> SurfaceFields::* grid;
    std::string_view field;
    std::string_view label;
  };
  static constexpr NativeCape kNativeCapes[] = {
      {R::SbEcapeNativeCapeRatio, &SurfaceFields::native_sbcape_jkg, "native_sbcape_jkg", "surface CAPE"},
      {R::MlEcapeNativeCapeRatio, &SurfaceFields::native_mlcape_jkg, "native_mlcape_jkg", "90-0 mb CAPE"},
      {R::MuEcapeNativeCapeRatio, &SurfaceFields::native_mucape_jkg, "native_mucape_jkg", "255-0 mb CAPE"},
  };
  // Returns the table row only for a native ratio whose grid is absent. Null covers both the other
  // recipes and a ratio whose grid is present, so callers need a single test.
  const auto missing = [&](R recipe) -> const NativeCape* {
    for (const auto& native : kNativeCapes)
      if (native.recipe == recipe) return (surface.*native.grid).has_value() ? nullptr : &native;
    return nullptr;
  };
  // The blockers have to be written before the recipes are erased, since this loop reads the very
  // list that is pruned next.
  for (const R recipe : routes.heavy_recipes) {
    if (const auto* native = missing(recipe))
      routes.blockers.push_back(DerivedRecipeBlocker{
          std::string(slug(recipe)), DerivedSourceRoute::CanonicalDerived,
          fmt::format("recipe '{}' needs the model's native {} ({}), which the {} surface file does not carry",
                      slug(recipe), native->label, native->field, corvane_core::slug(model))});
  }
  std::erase_if(routes.heavy_recipes, [&](R recipe) { return missing(recipe) != nullptr; });
  // The render list is pruned by the same test, so that the two lists do not disagree about a
  // blocked recipe.
  std::erase_if(routes.render_recipes, [&](R recipe) { return missing(recipe) != nullptr; });
}

// Picks the label by the numeric position of the recipe in its enum: 12 gives "EXP | derived", 15
// gives "EXP | native", 21 gives "experimental", and 5 or 18 the source alone. Inserting or
// reordering enum values shifts these ranges without any compile error, so they must be changed
// together.
std::string heavy_right_subtitle(DerivedRecipe recipe, corvane_core::SourceId source) {
  const auto base = fmt::format("source: {}", corvane_core::slug(source));
  const auto row = static_cast<unsigned>(recipe);
  if (row >= 11 && row <= 13) return fmt::format("{} | EXP | derived", base);
  if (row >= 14 && row <= 16) return fmt::format("{} | EXP | native", base);
  if (row >= 20 && row <= 23) return fmt::format("{} | experimental", base);
  return base;
}

// Crops, computes all fields once, then draws the requested recipes one after another. An error
// returns no records, though maps already saved stay on disk. A stop by the user while drawing is
// thrown as HeavyRecipesStopped, which carries the records of the finished maps.
std::expected<HeavyDerivedRenderOutcome, DerivedRenderError> render_derived_heavy_recipes(
    const DerivedBatchRequest& request, std::span<const DerivedRecipe> recipes, const SurfaceFields& surface,
    const PressureFields& pressure, const corvane_core::LatLonGrid& model_grid,
    const corvane_render::ProjectedMap& map, std::string_view date_yyyymmdd, std::uint8_t cycle,
    std::uint16_t forecast_hour, corvane_core::SourceId source, corvane_core::ModelId model,
    const std::vector<std::string>& input_fetch_keys, const DerivedRenderSettings& settings) {
  const auto total_start = Clock::now();
  // The slug becomes part of every output file name, so it is checked before any costly work.
  if (!is_safe_domain_slug(request.domain.slug)) {
    return std::unexpected(
        DerivedRenderError{fmt::format("unsafe domain slug for derived output file names: '{}'", request.domain.slug)});
  }
  auto guarded = crop_and_guard_heavy_domain(surface, pressure, map, request.domain.slug, kHeavyCropPadCells,
                                             request.allow_large_heavy_domain, settings.max_heavy_cells);
  if (!guarded) return std::unexpected(std::move(guarded.error()));

  HeavyDerivedRenderOutcome outcome;
  auto& timing = outcome.timing;
  timing.full_cells = guarded->full_cells;
  timing.cropped_cells = guarded->cells;
  timing.pressure_levels = guarded->pressure_levels;
  timing.crop_kind = guarded->crop_kind;
  timing.crop_ms = guarded->crop_ms;

  const BoundsBox bounds{request.domain.west, request.domain.east, request.domain.south, request.domain.north};
  // Pointers let the uncropped case use the caller's bundles without a copy. After a crop they
  // point into guarded, which lives to the end of the function.
  const SurfaceFields* use_surface = &surface;
  const PressureFields* use_pressure = &pressure;
  // The maps are drawn on the model grid and the domain's own map (the frame, projection and
  // basemap of the light maps of the domain), the crop's values placed in their window and every
  // other point unpainted. (A map projected afresh from the cropped grid framed the crop with
  // another projector than the inverse fill's, which left southern domains blank, and drew the
  // basemap clipped to the crop's box.)
  if (guarded->crop) {
    use_surface = &guarded->crop->surface;
    use_pressure = &guarded->crop->pressure;
    const auto& w = *guarded->window;
    // The placement below copies rows by this window without checking the target again. The window
    // must therefore lie inside the model grid and hold exactly as many cells as the cropped
    // surface.
    if (w.x_end > model_grid.nx() || w.y_end > model_grid.ny() ||
        (w.x_end - w.x_start) * (w.y_end - w.y_start) != use_surface->nx * use_surface->ny) {
      return std::unexpected(DerivedRenderError{"heavy crop window does not fit the model grid"});
    }
  }
  // Spreads cropped values over the model grid. With a grid 1000 columns wide and a window from x
  // 100 to 300 and y from 50, the first crop row goes to index 50 * 1000 + 100 = 50100 and fills
  // 200 values. Points outside the window get the given filler; without a crop the values are
  // returned as they are.
  const auto on_model_grid = [&]<class T>(const std::vector<T>& values, T outside) {
    if (!guarded->crop) return values;
    const auto& w = *guarded->window;
    const std::size_t cols = w.x_end - w.x_start;
    std::vector<T> out(model_grid.len(), outside);
    for (std::size_t row = w.y_start; row < w.y_end; ++row) {
      const std::size_t from = (row - w.y_start) * cols;
      // Values that run out early end the copy, and the remaining rows keep the filler.
      if (from + cols > values.size()) break;
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(from), cols,
                  out.begin() + static_cast<std::ptrdiff_t>(row * model_grid.nx() + w.x_start));
    }
    return out;
  };

  // Prepared from the bundles chosen above, so that the volume has the shape of the crop and not
  // of the model grid.
  auto volume = prepare_heavy_volume_timed(*use_surface, *use_pressure, false);
  if (!volume) return std::unexpected(render_error_of(volume.error()));
  timing.prepare_height_agl_ms = volume->prepare_height_agl_ms;
  timing.broadcast_pressure_ms = 0;
  timing.pressure_3d_bytes = 0;
  timing.severe_fields_ms = 0;

  const auto compute_start = Clock::now();
  const std::size_t columns = static_cast<std::size_t>(use_surface->nx) * use_surface->ny;
  std::optional<EcapeMapFields> fields;
  {
    // The inner block ends this progress line before the one for the drawing is created.
    ProgressLine progress(request.notices, "Computing ECAPE columns", columns);
    auto computed = compute_ecape_map_fields_with_prepared_volume(
        *use_surface, *use_pressure, *volume, [&](std::size_t done) { progress.advance(done); });
    if (!computed) return std::unexpected(std::move(computed.error()));
    fields = std::move(*computed);
    progress.finish(fmt::format("Computed ECAPE in {} columns.", columns));
  }
  // Despite the member's name, the time spans the whole field pass, with helicity, shear and
  // composites.
  timing.ecape_triplet_ms = ms_since(compute_start);

  // Labels and points placed in the projection the domain's map is drawn in.
  const auto overlay_spec =
      overlay_projection_for_frame(use_surface->projection, bounds, request.lane_settings.presentation.frame);
  // A stop while a map is drawn leaves no file of it: the maps before it are handed back.
  const auto draw = [&](DerivedRecipe recipe) -> std::expected<void, DerivedRenderError> {
    // The fields form a short list searched by recipe. A miss is an error, as for a native ratio
    // without its CAPE or a recipe this pass does not compute.
    const HeavyMapField* found = nullptr;
    for (const auto& f : *fields) {
      if (f.recipe == recipe) {
        found = &f;
        break;
      }
    }
    if (found == nullptr) {
      return std::unexpected(
          DerivedRenderError{fmt::format("heavy derived ECAPE renderer missing field for recipe '{}'", slug(recipe))});
    }
    const auto path = request.out_dir / derived_output_file_name(model, date_yyyymmdd, cycle, forecast_hour,
                                                                 request.domain.slug, recipe,
                                                                 derived_output_suffix(request.earth2_ensemble, std::nullopt));
    auto left = shared_context::model_time_subtitle_with_lead_label(model, date_yyyymmdd, cycle, forecast_hour,
                                                                    fmt::format("F{:03}", forecast_hour));
    const auto render_start = Clock::now();
    // The panel is a copy, so the stored field stays on the cropped grid and a recipe listed twice
    // is drawn from the same values.
    auto panel = found->field;
    // NaN as the filler leaves the model grid unpainted outside the crop.
    panel.values = on_model_grid(found->field.values, std::numeric_limits<double>::quiet_NaN());
    auto map_request = shared_context::build_weather_map_request(model_grid, map, panel,
                                                                 request.output_width, request.output_height,
                                                                 std::move(left), heavy_right_subtitle(recipe, source),
                                                                 request.lane_settings.presentation);
    if (!map_request) return std::unexpected(render_error_of(map_request.error()));
    map_request->chrome_scale = shared_context::static_chrome_scale(request.lane_settings.presentation);
    if (const auto mask = heavy_preset_mask(found->field.product)) {
      map_request->color_scale = corvane_render::ColorScale{
          masked_preset_scale(corvane_render::weather_product_info(found->field.product).preset, *mask)};
    }
    const auto render_title = derived_render_title(recipe);
    map_request->title = derived_title_for_request(request, render_title);
    // Points without a value for want of input in the no-data hatch of the light maps, under the
    // field; the points the field leaves undefined itself (no CAPE to divide by) stay unpainted.
    if (!found->no_value.empty() && map_request->projected_domain) {
      // The filler here is 0, not missing: points outside the crop were never computed, and
      // hatching them would claim that the model had no data there.
      const auto missing = on_model_grid(found->no_value, std::uint8_t{0});
      // A stand-alone field of zeros with NaN only at the points lacking input. Passing the real
      // field to the hole finders would also hatch ratios that are undefined for want of CAPE.
      corvane_render::Field2D blanks = map_request->field;
      for (std::size_t j = 0; j < blanks.values.size(); ++j)
        blanks.values[j] =
            j < missing.size() && missing[j] != 0 ? std::numeric_limits<float>::quiet_NaN() : 0.0F;
      const auto& domain = *map_request->projected_domain;
      // Queued before the contour fill step, so the hatch precedes any polygons that step appends.
      for (auto& hole : no_data_polygon_fills(blanks.values, blanks.grid.nx, blanks.grid.ny, domain))
        map_request->polygon_fills.push_back(std::move(hole));
      for (auto& hole : corvane_render::contour_fill::seam_no_data_fills(blanks, domain))
        map_request->polygon_fills.push_back(std::move(hole));
    }
    if (auto r = maybe_apply_native_contour_fill_for_mode_profiled(
            recipe, *map_request, contour_fill_mode_from_byte(request.native_contour_fill_mode),
            request.discrete_scale_densify);
        !r)
      return std::unexpected(render_error_of(r.error()));
    if (request.custom_poi_overlay) {
      const GeoBox box{bounds.west, bounds.east, bounds.south, bounds.north};
      // The coordinates are those of the model grid, not of the crop, because the map request was
      // built on the full grid.
      if (auto r = apply_custom_poi_overlay(*map_request, *request.custom_poi_overlay, box, model_grid.lat_deg(),
                                            model_grid.lon_deg(), overlay_spec);
          !r)
        return std::unexpected(render_error_of(r.error()));
    }
    if (request.place_label_overlay) {
      if (auto r = apply_place_label_overlay_with_density_styling(*map_request, *request.place_label_overlay,
                                                                  request.domain, model_grid.lat_deg(),
                                                                  model_grid.lon_deg(), overlay_spec,
                                                                  request.render_settings.plot_style);
          !r)
        return std::unexpected(render_error_of(r.error()));
    }
    const corvane_render::PngWriteOptions options{request.png_compression, 0};
    std::vector<std::uint8_t> bytes;
    // The encoded bytes are kept in memory, so the identity below is computed without reading the
    // file back.
    auto saved =
        corvane_render::save_png_keeping_bytes(*map_request, path, options, request.render_settings, bytes);
    if (!saved) return std::unexpected(render_error_of(saved.error()));
    const auto render_ms = ms_since(render_start);
    auto identity = artifact_identity_of(bytes);

    DerivedRenderedRecipe record;
    record.recipe_slug = std::string(slug(recipe));
    // The record keeps the recipe's plain title, while the image carries the one adapted to the
    // request.
    record.title = std::string(render_title);
    record.source_route = DerivedSourceRoute::CanonicalDerived;
    record.output_path = path;
    record.content_identity = std::move(identity);
    record.input_fetch_keys = input_fetch_keys;
    const auto& image = saved->image_timing;
    record.timing.render_to_image_ms = static_cast<std::uint64_t>(saved->render_to_image_ms);
    record.timing.render_state_prep_ms = static_cast<std::uint64_t>(saved->state_timing.state_prep_ms);
    record.timing.png_encode_ms = static_cast<std::uint64_t>(saved->png_encode_ms);
    record.timing.file_write_ms = static_cast<std::uint64_t>(saved->file_write_ms);
    record.timing.data_layer_draw_ms = static_cast<std::uint64_t>(image.polygon_fill_ms + image.projected_pixel_ms +
                                                                  image.rasterize_ms + image.raster_blit_ms);
    record.timing.overlay_draw_ms = static_cast<std::uint64_t>(image.contour_ms + image.linework_ms + image.barb_ms);
    record.timing.state_timing = saved->state_timing;
    record.timing.image_timing = saved->image_timing;
    record.timing.render_ms = render_ms;
    // Per map, total and render time are the same: crop and compute are shared by all the maps and
    // are counted only in the outcome's own timing.
    record.timing.total_ms = render_ms;
    // Reached only after the file was saved, so the records handed back on a stop name finished
    // maps only.
    outcome.recipes.push_back(std::move(record));
    timing.render_ms += render_ms;
    return {};
  };
  ProgressLine progress(request.notices, "Drawing ECAPE maps", recipes.size());
  for (const DerivedRecipe recipe : recipes) {
    try {
      // No further map is started once the user asked to stop; one it cut short failed for it.
      corvane_core::stop_if_interrupted();
      if (auto drawn = draw(recipe); !drawn) {
        // The failure may be a result of the stop itself. Checking again turns it into an
        // interruption, which keeps the earlier records; the error return below would drop them.
        corvane_core::stop_if_interrupted();
        return std::unexpected(std::move(drawn.error()));
      }
    } catch (const corvane_core::Interrupted&) {
      // The records move into the exception, the only way out that carries them once drawing is
      // cut short.
      throw HeavyRecipesStopped(std::move(outcome.recipes));
    }
    progress.advance(1);
  }
  progress.finish(fmt::format("Drew {} ECAPE maps.", recipes.size()));
  timing.total_ms = ms_since(total_start);
  return outcome;
}

}  // namespace corvane_products::derived
