#pragma once
// The analysed sounding: a validated column becomes the sounding profile, its full parameter set, a
// copy of the metadata and the entraining-CAPE summaries of the surface-based, mixed-layer and
// most-unstable parcels. This is the only place where the column's SI units meet the sounding
// library's (hPa, deg C, kt) and the parcel library's (Pa, K, m/s).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <expected>
#include <span>
#include <vector>

#include "render/features.hpp"
#include "sounding/error.hpp"
#include "sounding/records.hpp"
#include "soundkit/profile.hpp"
#include "soundkit/render/compositor.hpp"

namespace corvane_sounding::bridge {

using soundkit::render::compositor::EcapeParcelSummary;

inline constexpr double kMsToKnots = 1.9438444924406046;  // 3600 / 1852
inline constexpr double kKnotsToMs = 0.5144444444444445;  // 1852 / 3600

// The column as the parcel library reads it: retained levels only, bottom first.
struct EcapeProfileInputs {
  std::vector<double> pressure_pa, height_m, temperature_k, dewpoint_k, u_ms, v_ms;
  double surface_height_m = 0.0;
};

// Validation and profile construction.
std::expected<soundkit::profile::Profile, SoundingBridgeError> to_soundkit_profile(
    const SoundingColumn& column);

// The levels of the profile the parcel library can use (finite, positive pressure and kelvin values).
EcapeProfileInputs ecape_inputs_of(const soundkit::profile::Profile& prof);

// Positive buoyancy (J/kg) of a parcel profile (heights z in m, buoyancy b in m/s^2) integrated from its
// first height up to `depth` metres above it; `cape` decides the answer for an unusable profile.
double positive_buoyancy_to_depth(std::span<const double> z, std::span<const double> b, double cape,
                                  double depth);

// The two parcel-library runs (entraining, then undiluted) of one parcel kind: 0 surface-based,
// 1 most-unstable, 2 mixed-layer. Never fails: a failed run gives NaN values.
EcapeParcelSummary verified_ecape_parcel(const EcapeProfileInputs& inputs, int kind);

struct NativeSounding {
  soundkit::profile::Profile profile;
  soundkit::render::compositor::ComputedParams params;
  SoundingMetadata metadata;
  std::array<EcapeParcelSummary, 3> ecape_parcels;  // surface-based, mixed-layer, most-unstable

  static std::expected<NativeSounding, SoundingBridgeError> from_column(const SoundingColumn& column);

  // The chart as PNG bytes: drawn, its title band, location inset, summary and table painted into the
  // same raster (the inset's basemap lines searched in `folders`), then encoded once. Only an encoder
  // refusal ("PNG encode") is an error.
  std::expected<std::vector<std::uint8_t>, SoundingBridgeError> render_full_png(
      const corvane_render::BasemapFolders& folders) const;
};

}  // namespace corvane_sounding::bridge
