#pragma once
// The Weisman-Klemp (1982) sounding the parcel benchmarks build their synthetic columns from.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace corvane_bench {

// Weisman-Klemp (1982) temperature and moisture at pressure p (hPa) with the surface at 1000 hPa,
// built by a hydrostatic march in height.
struct WkProfile {
  std::vector<double> p, t, w, z;
  WkProfile() {
    constexpr double g = 9.80665, cp = 1004.67, rd = 287.05;
    double pi = 1.0;
    for (double z0 = 0.0; z0 <= 20000.0; z0 += 50.0) {
      const double theta = z0 <= 12000.0 ? 300.0 + 43.0 * std::pow(z0 / 12000.0, 1.25)
                                         : 343.0 * std::exp(g / (cp * 213.0) * (z0 - 12000.0));
      const double rh = z0 <= 12000.0 ? 1.0 - 0.75 * std::pow(z0 / 12000.0, 1.25) : 0.25;
      const double pp = 1000.0 * std::pow(pi, cp / rd), tk = theta * pi;
      const double es = 6.112 * std::exp(17.67 * (tk - 273.15) / (tk - 29.65));
      const double ww = std::min(0.014, 0.622 * rh * es / (pp - rh * es));
      p.push_back(pp);
      t.push_back(tk - 273.15);
      w.push_back(ww);
      z.push_back(z0);
      pi -= g / (cp * theta * (1.0 + 0.61 * ww)) * 50.0;
    }
  }
  void at(double pp, double& tt, double& ww, double& zz) const {
    std::size_t i = 0;
    while (i + 2 < p.size() && p[i + 1] > pp) ++i;
    const double f = (pp - p[i]) / (p[i + 1] - p[i]);
    tt = t[i] + f * (t[i + 1] - t[i]);
    ww = w[i] + f * (w[i + 1] - w[i]);
    zz = z[i] + f * (z[i + 1] - z[i]);
  }
};

}  // namespace corvane_bench
