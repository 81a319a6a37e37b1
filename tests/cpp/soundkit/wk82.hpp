#pragma once
// The Weisman and Klemp (1982) analytic sounding: theta 300 K at the ground rising as z^1.25 to 343 K
// at the 12 km tropopause (213 K), isothermal above; relative humidity 1 - 0.75 (z / 12 km)^1.25, the
// mixing ratio capped at 14 g/kg. Built by hydrostatic integration of the Exner function from 1000 hPa.

#include <algorithm>
#include <cmath>
#include <vector>

namespace soundkit_test {

struct Column {
  std::vector<double> p, z, t, td;
};

inline Column weisman_klemp(int levels, double top_m = 16000.0) {
  constexpr double g = 9.80665, cp = 1004.0, rd = 287.04;
  constexpr double theta0 = 300.0, theta_tr = 343.0, z_tr = 12000.0, t_tr = 213.0;
  Column c;
  double pi = 1.0;  // Exner function at the ground (1000 hPa)
  const double dz = top_m / (levels - 1);
  for (int k = 0; k < levels; ++k) {
    const double z = k * dz;
    const double theta = z <= z_tr ? theta0 + (theta_tr - theta0) * std::pow(z / z_tr, 1.25)
                                   : theta_tr * std::exp(g / (cp * t_tr) * (z - z_tr));
    if (k > 0) {
      const double zm = z - dz / 2;
      const double theta_m = zm <= z_tr ? theta0 + (theta_tr - theta0) * std::pow(zm / z_tr, 1.25)
                                        : theta_tr * std::exp(g / (cp * t_tr) * (zm - z_tr));
      pi -= g / (cp * theta_m) * dz;
    }
    const double p = 1000.0 * std::pow(pi, cp / rd);
    const double t = theta * pi - 273.15;
    const double rh = z <= z_tr ? 1.0 - 0.75 * std::pow(z / z_tr, 1.25) : 0.25;
    const double es = 6.112 * std::exp(17.67 * t / (t + 243.5));
    const double w = std::min(0.014, 0.622 * rh * es / (p - rh * es));
    const double e = w * p / (0.622 + w);
    const double l = std::log(e / 6.112);
    c.p.push_back(p);
    c.z.push_back(z);
    c.t.push_back(t);
    c.td.push_back(std::min(t, 243.5 * l / (17.67 - l)));
  }
  return c;
}

}  // namespace soundkit_test
