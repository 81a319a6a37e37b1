#pragma once
// Near-surface comfort indices (library atmocalc, module calc::atmo).

namespace atmocalc::calc::atmo {

// Rothfusz heat index of the US National Weather Service, degrees Fahrenheit in and out, with the
// unclamped relative humidity in percent: simple average first, the regression when it reaches 80,
// then the low- and high-humidity adjustments.
double heat_index_f(double tf, double rh);
// 2001 North American wind-chill index: t in degrees Celsius, wind in m/s, every point.
double wind_chill_c(double t, double wind_ms);
// Heat index at 80 F and above, wind chill at 50 F and below with wind above 3 mph, else t; NaN when an
// input has no value.
double apparent_temperature(double t, double rh, double wind_ms);

}  // namespace atmocalc::calc::atmo
