#include "atmocalc/atmo.hpp"

#include <cmath>
#include <limits>

namespace atmocalc::calc::atmo {

double heat_index_f(double tf, double rh) {
  const double a = ((0.094 * rh + 1.2 * (tf - 68.0) + tf + 61.0) * 0.5 + tf) * 0.5;
  if (a < 80.0) return a;
  double hi = -42.379 + 2.04901523 * tf + 10.14333127 * rh - 0.22475541 * tf * rh - 0.00683783 * tf * tf -
              0.05481717 * rh * rh + 0.00122874 * tf * tf * rh + 0.00085282 * tf * rh * rh -
              1.99e-6 * tf * tf * rh * rh;
  if (tf >= 80.0 && tf <= 112.0 && rh < 13.0)
    hi += -0.25 * (13.0 - rh) * std::sqrt((17.0 - std::fabs(tf - 95.0)) / 17.0);
  if (tf >= 80.0 && tf <= 87.0 && rh > 85.0) hi += ((rh - 85.0) / 10.0) * ((87.0 - tf) / 5.0);
  return hi;
}

double wind_chill_c(double t, double wind_ms) {
  const double v = std::pow(wind_ms * 3.6, 0.16);
  return 13.12 + 0.6215 * t - 11.37 * v + 0.3965 * v * t;
}

double apparent_temperature(double t, double rh, double wind_ms) {
  // Which of the three it is depends on all of them: without one there is none (a comparison with
  // no value would fall through to the air temperature).
  if (std::isnan(rh) || std::isnan(wind_ms)) return std::numeric_limits<double>::quiet_NaN();
  const double tf = 9.0 * t / 5.0 + 32.0;
  if (tf >= 80.0) return (heat_index_f(tf, rh) - 32.0) * 5.0 / 9.0;
  if (tf <= 50.0 && wind_ms * 2.23694 > 3.0) return wind_chill_c(t, wind_ms);
  return t;
}

}  // namespace atmocalc::calc::atmo
