#pragma once
// Synthetic sounding columns for the chart tests: heights by the hypsometric equation from the
// temperatures, winds and omega given per level.

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "nan.hpp"
#include "soundkit/profile.hpp"

namespace soundkit_test {

// A warm column's temperature (deg C) by pressure (hPa), shared by the chart tests.
inline double warm(double p) { return 303.15 * std::pow(p / 1000.0, 0.2) - 273.15; }

struct ChartColumn {
  std::vector<double> p, z, t, td, u, v, omega;

  soundkit::profile::Profile profile() const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto prof = soundkit::profile::Profile::from_uv(p, z, t, td, u, v, omega, {"TEST", "t", nan, nan, nan});
    return std::move(prof).value();
  }
};

// Levels from p0 down to p1 every dp hPa; temperature, dewpoint and wind as functions of pressure.
inline ChartColumn chart_column(double p0, double p1, double dp, const std::function<double(double)>& t,
                                const std::function<double(double)>& td, const std::function<double(double)>& u,
                                const std::function<double(double)>& v) {
  ChartColumn c;
  double z = 100.0;
  for (double p = p0; p >= p1 - 1e-9; p -= dp) {
    if (!c.p.empty()) {
      const double tm = (t(c.p.back()) + t(p)) / 2.0 + 273.15;
      z += 287.04 * tm / 9.80665 * std::log(c.p.back() / p);
    }
    c.p.push_back(p);
    c.z.push_back(z);
    c.t.push_back(t(p));
    c.td.push_back(td(p));
    c.u.push_back(u(p));
    c.v.push_back(v(p));
  }
  return c;
}

}  // namespace soundkit_test
