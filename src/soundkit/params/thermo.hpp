#pragma once
// Parcel thermodynamics of the sounding library: the polynomial saturation vapour pressure with an
// enhancement factor, Wobus' function and the moist-adiabatic lift built on it. Every parcel ascent,
// descent and level search of the sounding analysis uses this one set (the profile's derived arrays
// use the Magnus form instead, and the two are deliberately not interchangeable).
//
// The operation order of every polynomial is part of the result: parameters computed here are compared
// with other implementations to the last bit, so the library is built without fast-math and without
// floating-point contraction.
//
// Units: hPa, degrees Celsius, g/kg.

#include <cmath>

namespace soundkit::params::thermo {

inline constexpr double kKappa = 0.28571426;
inline constexpr double kInverseKappa = 3.5000003150000283;  // written out, not 1 / kKappa
inline constexpr double kZeroCelsius = 273.15;
inline constexpr double kEpsilon = 0.62197;

// Saturation vapour pressure over water (hPa).
inline double sat_vapor_pressure(double t) {
  const double pol =
      0.99999683 +
      t * (-0.009082695 +
           t * (7.8736169e-5 +
                t * (-6.111796e-7 +
                     t * (4.388418e-9 +
                          t * (-2.988388e-11 +
                               t * (2.1874425e-13 +
                                    t * (-1.789232e-15 + t * (1.1112018e-17 + t * (-3.0994571e-20)))))))));
  const double p2 = pol * pol;
  const double p4 = p2 * p2;
  const double p8 = p4 * p4;
  return 6.1078 / p8;
}

// Saturation mixing ratio at t (g/kg); at a dewpoint, the actual mixing ratio. No guard: p <= e gives
// a negative or infinite value, which callers treat as they must.
inline double parcel_mixing_ratio(double p, double t) {
  const double x = 0.02 * (t - 12.5 + 7500.0 / p);
  const double f = 1.0 + 4.5e-6 * p + 0.0014 * x * x;
  const double e = f * sat_vapor_pressure(t);
  return 621.97 * e / (p - e);
}

// Virtual temperature (deg C); t unchanged when the mixing ratio at td is missing or negative.
inline double parcel_virtual_temperature(double p, double t, double td) {
  const double w = parcel_mixing_ratio(p, td) * 0.001;
  if (!std::isfinite(w) || w < 0.0) return t;
  return (1.0 + w / kEpsilon) * (t + kZeroCelsius) / (1.0 + w) - kZeroCelsius;
}

inline double lcl_temperature(double t, double td) {
  const double s = t - td;
  return t - s * (1.2185 + 0.001278 * t + s * (-0.00219 + 1.173e-5 * s - 5.2e-6 * t));
}

// Potential temperature referred to 1000 hPa, deg C.
inline double theta_c(double p, double t) {
  return std::pow(1000.0 / p, kKappa) * (t + kZeroCelsius) - kZeroCelsius;
}

// Pressure (hPa) at which the dry adiabat `theta` (deg C) has temperature t (deg C).
inline double dry_adiabat_pressure(double theta, double t) {
  return 1000.0 / std::pow((theta + kZeroCelsius) / (t + kZeroCelsius), kInverseKappa);
}

// Temperature (deg C) at which mixing ratio w (g/kg) saturates at p. Uses 622, not 621.97, so it
// inverts parcel_mixing_ratio only approximately.
inline double dewpoint_at_mixing_ratio(double w, double p) {
  const double x = std::log10(w * p / (622.0 + w));
  const double b = std::pow(10.0, 0.0915 * x) - 1.2035;
  return std::pow(10.0, 0.0498646455 * x + 2.4082965) - 7.07475 + 38.9114 * (b * b) - kZeroCelsius;
}

inline double wobus(double t) {
  const double x = t - 20.0;
  if (x <= 0.0) {
    const double pol =
        1.0 + x * (-0.0088416605 +
                   x * (0.00014714143 + x * (-9.671989e-7 + x * (-3.2607217e-8 + x * (-3.8598073e-10)))));
    const double p2 = pol * pol;
    return 15.13 / (p2 * p2);
  }
  // A NaN argument lands here and gives NaN.
  const double pol =
      1.0 +
      x * (0.0036182989 +
           x * (-1.3603273e-5 +
                x * (4.9618922e-7 +
                     x * (-6.1059365e-9 + x * (3.9401551e-11 + x * (-1.2588129e-13 + x * 1.668828e-16))))));
  const double p2 = pol * pol;
  return 29.93 / (p2 * p2) + 0.96 * x - 14.8;
}

// Lifting condensation level of (p, t, td): its temperature and pressure.
struct Lcl {
  double temperature;
  double pressure;
};
inline Lcl lcl_of(double p, double t, double td) {
  const double t_lcl = lcl_temperature(t, td);
  return {t_lcl, dry_adiabat_pressure(theta_c(p, t), t_lcl)};
}

}  // namespace soundkit::params::thermo

namespace soundkit::params::cape {

// Temperature (deg C) at p2 of a saturated parcel at (p, t): the secant search along the saturated
// adiabat with Wobus' function, stopping at a 0.1 deg C correction or after 100 passes. Allocates
// nothing; NaN in any argument gives NaN.
inline double wetlift(double p, double t, double p2) {
  using thermo::kKappa;
  using thermo::kZeroCelsius;
  using thermo::theta_c;
  using thermo::wobus;
  const double theta = theta_c(p, t);
  const double thetam = theta - wobus(theta) + wobus(t);
  if (std::fabs(p2 - 1000.0) <= 0.001) return thetam;
  const double pi = std::pow(p2 / 1000.0, kKappa);
  double t1 = (thetam + kZeroCelsius) * pi - kZeroCelsius;
  double e1 = wobus(t1) - wobus(thetam);
  double rate = 1.0;
  double t2 = t1;
  double correction = 0.0;
  for (int pass = 1;; ++pass) {
    t2 = t1 - e1 * rate;
    const double y = (t2 + kZeroCelsius) / pi - kZeroCelsius;
    const double e2 = y + wobus(t2) - wobus(y) - thetam;
    correction = e2 * rate;
    const double new_rate = (t2 - t1) / (e2 - e1);
    if (!std::isfinite(new_rate)) return t1 - correction;
    if (std::fabs(correction) <= 0.1 || pass >= 100) return t2 - correction;
    t1 = t2;
    e1 = e2;
    rate = new_rate;
  }
}

}  // namespace soundkit::params::cape
