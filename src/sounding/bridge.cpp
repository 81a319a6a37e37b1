/*
 * Converts a sounding column into a profile, derives its parameters and adds three ECAPE parcel
 * summaries. The column is validated and its winds are turned into knots for the profile; the
 * parcel inputs are then read back from that profile in SI units, without incomplete levels. Each
 * parcel is calculated twice, with and without entrainment, and the results are merged. A bad
 * column or profile ends the whole conversion with an error, while a failed parcel only leaves its
 * summary marked as missing.
 */
#include "sounding/bridge.hpp"

#include <algorithm>
#include <cmath>

#include "plumekit/ecape.hpp"

namespace corvane_sounding::bridge {

std::expected<soundkit::profile::Profile, SoundingBridgeError> to_soundkit_profile(
    const SoundingColumn& column) {
  // Validation comes first, so the conversion below works only on a column that passed it, and its
  // error is handed on unchanged.
  if (auto ok = column.validate(); !ok) return std::unexpected(ok.error());
  std::vector<double> u_kt, v_kt;
  u_kt.reserve(column.u_ms.size());
  v_kt.reserve(column.v_ms.size());
  for (double u : column.u_ms) u_kt.push_back(u * kMsToKnots);
  for (double v : column.v_ms) v_kt.push_back(v * kMsToKnots);
  const auto& m = column.metadata;
  // Absent coordinates or elevation become NaN, so they cannot be mistaken for a real value of 0.
  soundkit::profile::StationInfo station{m.station_id, m.valid_time, m.latitude_deg.value_or(NAN),
                                         m.longitude_deg.value_or(NAN), m.elevation_m.value_or(NAN)};
  auto prof = soundkit::profile::Profile::from_uv(column.pressure_hpa, column.height_m_msl,
                                                  column.temperature_c, column.dewpoint_c, u_kt, v_kt,
                                                  column.omega_pa_s, std::move(station));
  if (!prof) return std::unexpected<SoundingBridgeError>(SoundingBridgeError::Profile{prof.error()});
  return std::move(*prof);
}

// Rebuilds SI inputs from the profile: 850 hPa becomes 85000 Pa and 20 C becomes 293.15 K. A level
// with one unusable value is dropped from all six arrays, which keeps them parallel, so an index
// here may not match the same index in the profile.
EcapeProfileInputs ecape_inputs_of(const soundkit::profile::Profile& prof) {
  EcapeProfileInputs in;
  for (std::size_t i = 0; i < prof.size(); ++i) {
    const double p = prof.pres[i] * 100.0;
    const double t = prof.tmpc[i] + 273.15;
    const double td = prof.dwpc[i] + 273.15;
    const double u = prof.u[i] * kKnotsToMs;
    const double v = prof.v[i] * kKnotsToMs;
    const double z = prof.hght[i];
    if (!(std::isfinite(p) && p > 0.0 && std::isfinite(z) && std::isfinite(t) && t > 0.0 &&
          std::isfinite(td) && td > 0.0 && std::isfinite(u) && std::isfinite(v))) {
      continue;
    }
    in.pressure_pa.push_back(p);
    in.height_m.push_back(z);
    in.temperature_k.push_back(t);
    in.dewpoint_k.push_back(td);
    in.u_ms.push_back(u);
    in.v_ms.push_back(v);
  }
  // The first level that was kept serves as the ground for heights above the surface, even if
  // lower levels were dropped.
  if (!in.height_m.empty()) in.surface_height_m = in.height_m.front();
  return in;
}

// Integrates only the positive part of buoyancy from the first height up to depth above it, taking
// buoyancy as linear within each layer. With fewer than two points or unequal lengths nothing can
// be integrated, so the result is 0 if cape is 0 and NaN otherwise.
double positive_buoyancy_to_depth(std::span<const double> z, std::span<const double> b, double cape,
                                  double depth) {
  const std::size_t n = z.size();
  if (n < 2 || b.size() != n) return cape == 0.0 ? 0.0 : NAN;
  const double top = z[0] + depth;
  double sum = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const double z0 = z[i - 1], z1 = z[i], b0 = b[i - 1], b1 = b[i];
    if (!std::isfinite(z0) || z0 >= top || z0 >= z1 || !std::isfinite(z1) || !std::isfinite(b0) ||
        !std::isfinite(b1)) {
      continue;
    }
    const double dz = std::min(top, z1) - z0;
    if (dz <= 0.0) continue;
    const double frac = std::clamp(dz / (z1 - z0), 0.0, 1.0);
    // A layer that crosses the top is cut there and its buoyancy interpolated: with a top of 3000,
    // a layer from 2900 to 3100 counts 100 m and uses the buoyancy halfway up.
    const double bt = b0 + (b1 - b0) * frac;
    const double bl = b0;
    if (bl <= 0.0 && bt <= 0.0) continue;
    if (bl >= 0.0 && bt >= 0.0) {
      sum += dz * (bl + bt) / 2.0;
    } else if (bl < 0.0 && 0.0 < bt) {
      // f is the share of the layer below the zero crossing, and only the triangle above it
      // counts. Buoyancy from -0.1 to 0.1 over 1000 m gives f = 0.5 and adds 0.1 * 0.5 * 1000 *
      // 0.5 = 25.
      const double f = std::clamp(-bl / (bt - bl), 0.0, 1.0);
      sum += std::max(bt, 0.0) * 0.5 * dz * (1.0 - f);
    } else {
      // Here buoyancy falls through zero, so f is the positive share at the bottom of the layer.
      const double f = std::clamp(bl / (bl - bt), 0.0, 1.0);
      sum += std::max(bl, 0.0) * 0.5 * dz * f;
    }
  }
  return sum;
}

EcapeParcelSummary verified_ecape_parcel(const EcapeProfileInputs& in, int kind) {
  if (kind < 0 || kind > 2) return EcapeParcelSummary::missing();
  plumekit::EcapeParcelOptions options;
  options.mixed_layer_depth_pa = 10000.0;
  options.inflow_bottom_m = 0.0;
  options.inflow_top_m = 1000.0;
  options.pseudoadiabatic = true;
  options.cape_type =
      static_cast<plumekit::CapeType>(kind);  // 0 surface-based, 1 most-unstable, 2 mixed-layer
  options.storm_motion_type = plumekit::StormMotionType::RightMoving;
  // Works on a copy of the options, so the two runs differ only in their entrainment rate. An
  // empty rate leaves the choice to the library, while 0.0 switches entrainment off.
  const auto run = [&](std::optional<double> entrainment) {
    auto o = options;
    o.entrainment_rate = entrainment;
    return plumekit::calc_ecape_parcel(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms,
                                       in.v_ms, o);
  };
  const auto entraining = run(std::nullopt);
  const auto undiluted = run(0.0);
  // The summary mixes values from both runs, so one failure makes the whole parcel missing.
  if (!entraining || !undiluted) return EcapeParcelSummary::missing();
  const auto& profile = undiluted->profile;
  return EcapeParcelSummary{
      entraining->ecape,
      entraining->ncape,
      undiluted->cape,
      undiluted->cin,
      positive_buoyancy_to_depth(profile.height, profile.buoyancy, undiluted->cape, 3000.0),
      positive_buoyancy_to_depth(profile.height, profile.buoyancy, undiluted->cape, 6000.0),
      undiluted->lfc ? *undiluted->lfc - in.surface_height_m : NAN,
      undiluted->el ? *undiluted->el - in.surface_height_m : NAN,
  };
}

std::expected<NativeSounding, SoundingBridgeError> NativeSounding::from_column(const SoundingColumn& column) {
  auto prof = to_soundkit_profile(column);
  if (!prof) return std::unexpected(prof.error());
  auto params = soundkit::render::compositor::compute_all_params(*prof);
  std::array<EcapeParcelSummary, 3> summaries{EcapeParcelSummary::missing(), EcapeParcelSummary::missing(),
                                              EcapeParcelSummary::missing()};
  {
    const EcapeProfileInputs inputs = ecape_inputs_of(*prof);
    // Counts the levels left after filtering. With fewer than three, all summaries stay missing
    // but the sounding is still returned.
    if (inputs.height_m.size() >= 3) {
      // Mixed layer is computed before most unstable but stored between the other two.
      summaries[0] = verified_ecape_parcel(inputs, 0);
      summaries[1] = verified_ecape_parcel(inputs, 2);
      summaries[2] = verified_ecape_parcel(inputs, 1);
    }
  }
  // The profile is moved only now, after the parameters and parcel inputs have been read from it.
  return NativeSounding{std::move(*prof), std::move(params), column.metadata, summaries};
}

}  // namespace corvane_sounding::bridge
