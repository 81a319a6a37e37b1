#pragma once
// Soundings shared by the calculation tests.

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace calc_test {

struct Sounding {
  std::vector<double> p, t, td, h;  // hPa, degrees Celsius, m above ground; surface first
};

// Weisman and Klemp (1982) analytic sounding: theta0 300 K, theta_tr 343 K at z_tr 12 km, T_tr
// 213 K, RH 1 - 0.75 (z/z_tr)^1.25 below the tropopause and 0.25 above, qv capped at 14 g/kg;
// pressure by hydrostatic integration of the Exner function (virtual potential temperature).
inline Sounding weisman_klemp(double qv0 = 0.014, double dz = 250.0, double ztop = 16000.0) {
  constexpr double g = 9.80665, cp = 1004.6662184201462, rd = 287.04749097718457, eps = 0.6219569100577033;
  auto es_hpa = [](double tk) {
    return 611.2 * std::pow(273.16 / tk, 5.112034278982349) *
           std::exp((9155.220383657928 - (2500840.0 - 2359.3219881343607 * (tk - 273.16)) / tk) /
                    461.52311572606084) /
           100.0;
  };
  Sounding s;
  double pi = std::pow(1000.0 / 1000.0, rd / cp);  // surface at 1000 hPa
  for (double z = 0.0; z <= ztop + 1e-9; z += dz) {
    double theta, rh;
    if (z <= 12000.0) {
      theta = 300.0 + 43.0 * std::pow(z / 12000.0, 1.25);
      rh = 1.0 - 0.75 * std::pow(z / 12000.0, 1.25);
    } else {
      theta = 343.0 * std::exp(g / (cp * 213.0) * (z - 12000.0));
      rh = 0.25;
    }
    const double p = 1000.0 * std::pow(pi, cp / rd);
    const double tk = theta * pi;
    double w = rh * eps * es_hpa(tk) / (p - rh * es_hpa(tk));
    if (w > qv0) w = qv0;
    const double e = p * w / (w + eps);
    const double l = std::log(e / 6.112);
    s.p.push_back(p);
    s.t.push_back(tk - 273.15);
    s.td.push_back(243.5 * l / (17.67 - l));
    s.h.push_back(z);
    const double thv = theta * (1.0 + 0.61 * w);
    pi -= g / (cp * thv) * dz;  // forward step of d(pi)/dz = -g/(cp theta_v)
  }
  return s;
}

inline nlohmann::json load_json(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/calc/" + name);
  return nlohmann::json::parse(in);
}

}  // namespace calc_test
