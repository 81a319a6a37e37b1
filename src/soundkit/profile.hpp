#pragma once
// The sounding profile: one column of levels (pressure, height, temperature, dewpoint, wind, vertical
// velocity) cleaned of missing values, ordered bottom-up by decreasing pressure, with seven derived
// arrays computed once. Every sounding parameter and chart panel reads this value; it never changes
// after it is built.
//
// Units: hPa, m above mean sea level, deg C (K for `thta` and `thte`), kt, g/kg, %.
// Missing values are NaN. On input NaN, the infinities and -9999 (within 1e-10) are missing.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error_variant.hpp"

namespace soundkit::profile {

namespace profile_error {
struct InvalidLength {
  std::string text;
};
struct AllPressuresBelow100 {};
struct NoValidTemperature {};
// Part of the closed set; no operation here produces it.
struct Parse {
  std::string text;
};
}  // namespace profile_error

class ProfileError
    : public corvane_core::ErrorVariant<ProfileError, profile_error::InvalidLength,
                                        profile_error::AllPressuresBelow100,
                                        profile_error::NoValidTemperature, profile_error::Parse> {
 public:
  using ErrorVariant::ErrorVariant;
  using InvalidLength = profile_error::InvalidLength;
  using AllPressuresBelow100 = profile_error::AllPressuresBelow100;
  using NoValidTemperature = profile_error::NoValidTemperature;
  using Parse = profile_error::Parse;
  enum class Kind : std::uint8_t { InvalidLength, AllPressuresBelow100, NoValidTemperature, Parse };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
};

struct StationInfo {
  std::string station_id;
  std::string valid_time;
  double latitude;   // degrees, NaN when unknown
  double longitude;  // degrees, NaN when unknown
  double elevation;  // metres, NaN when unknown
};

// True for NaN, the infinities and the -9999 marker within 1e-10.
bool is_missing(double value);

// Magnus vapour pressure (hPa) at t (deg C): the form of the profile's derived arrays and the indices.
double magnus_vapor_pressure(double t);
// Bolton (1980) equivalent potential temperature (K) of (p, t, td); NaN when e(td) <= 0 or not finite.
double bolton_theta_e(double p, double t, double td);

// Wet-bulb temperature (deg C) of air at (p, t, td) by bisection on Bolton's theta-e; NaN when it
// cannot be computed.
double wetbulb(double p, double t, double td);

// The storm-relative components (x - c) x 0.514444 in m/s, in order (helicity uses this factor).
std::vector<double> storm_relative_components(std::span<const double> x, double c);

class Profile {
 public:
  // `Profile::new` of the sounding library (`new` is a C++ keyword). `wdir`, `wspd` and `omeg` may
  // be empty.
  static std::expected<Profile, ProfileError> create(
      std::span<const double> pres, std::span<const double> hght, std::span<const double> tmpc,
      std::span<const double> dwpc, std::span<const double> wdir, std::span<const double> wspd,
      std::span<const double> omeg, StationInfo station);
  // The wind as u and v in kt, one per level.
  static std::expected<Profile, ProfileError> from_uv(std::span<const double> pres,
                                                      std::span<const double> hght,
                                                      std::span<const double> tmpc,
                                                      std::span<const double> dwpc, std::span<const double> u,
                                                      std::span<const double> v, std::span<const double> omeg,
                                                      StationInfo station);

  // `values` at pressure p by log-pressure interpolation in the first bracketing pair from the bottom;
  // NaN when that pair holds a missing value, when p is outside the data, or when `values` is shorter
  // than the profile.
  double interp_by_pressure(std::span<const double> values, double p) const;
  // Pressure (hPa) at height h (m MSL); pairs with missing values are skipped.
  double pres_at_height(double h) const;
  // (u, v) in kt at p.
  std::pair<double, double> interp_wind(double p) const;

  std::size_t size() const { return pres.size(); }

  std::vector<double> pres, hght, tmpc, dwpc, wdir, wspd, omeg, u, v;
  std::vector<double> log10p, tvrc, thta, thte, mixr, relh, tmwc;
  StationInfo station;
  std::size_t sfc_index = 0;
  std::size_t top_index = 0;

 private:
  Profile() = default;
  // `pres` of `ordered_size_` levels holds its finite pressures first, non-increasing (the order
  // `create` gives it): `interp_by_pressure` then finds its pair by bisection instead of a scan from
  // the bottom, which made the analyses that interpolate at every level quadratic.
  std::size_t ordered_ = 0;
  std::size_t ordered_size_ = 0;
};

}  // namespace soundkit::profile
