#pragma once
// Column indices of the sounding library: lapse rates, the low-level theta-e difference, precipitable
// water, mean mixing ratio, convective temperature, K index, total totals, temperature levels and mean
// relative humidity. Each gives a value or nothing; none fails otherwise. Moisture uses the Magnus form.

#include <optional>

#include "soundkit/profile.hpp"

namespace soundkit::params::indices {

using profile::Profile;

// deg C/km, positive when the virtual temperature falls with height. With `in_pressure` the bounds are
// pressures (hPa), else heights above ground (m).
std::optional<double> lapse_rate(const Profile& prof, bool in_pressure, double lower, double upper);
std::optional<double> thetae_diff(const Profile& prof);
// Inches of water, surface (default) to 400 hPa (default).
std::optional<double> precip_water(const Profile& prof, std::optional<double> pbot = std::nullopt,
                                   std::optional<double> ptop = std::nullopt);
// g/kg, surface to 100 hPa above it by default.
std::optional<double> mean_mixratio(const Profile& prof, std::optional<double> pbot = std::nullopt,
                                    std::optional<double> ptop = std::nullopt);
std::optional<double> conv_t(const Profile& prof);
std::optional<double> k_index(const Profile& prof);
std::optional<double> t_totals(const Profile& prof);
// Pressure of the first level (from the bottom) where the temperature, or the wet-bulb temperature,
// reaches `value`.
std::optional<double> temp_lvl(const Profile& prof, bool use_wetbulb, double value);
// Pressure-weighted mean relative humidity (%), surface to 100 hPa above it by default.
std::optional<double> mean_relh(const Profile& prof, std::optional<double> pbot = std::nullopt,
                                std::optional<double> ptop = std::nullopt);

}  // namespace soundkit::params::indices
