#include "products/goes/scan.hpp"

#include <algorithm>
#include <cmath>

namespace corvane_products::satellite::batch {

namespace {

double positive_mod360(double x) {
  double r = std::fmod(x, 360.0);
  if (r < 0.0) r += 360.0;
  return r;
}

}  // namespace

bool flash_in_bounds(double lat, double lon, const abi::Bounds& bounds) {
  if (!std::isfinite(lat) || !std::isfinite(lon)) return false;
  if (lat > bounds.north || lat < bounds.south) return false;
  // West -180 and east 180 reduce to one longitude below; measured before reduction they are the
  // whole circle, which is what such a box means.
  if (bounds.east - bounds.west >= 359.0) return true;
  const double w = positive_mod360(bounds.west);
  const double e = positive_mod360(bounds.east);
  const double span = w <= e ? e - w : e + 360.0 - w;
  if (span >= 359.0) return true;
  const double l = positive_mod360(lon);
  return w <= e ? (w <= l && l <= e) : (l >= w || l <= e);
}

void retain_flashes_in_bounds(std::vector<lightning::GlmFlash>& flashes, const abi::Bounds& bounds) {
  std::erase_if(flashes,
                [&](const lightning::GlmFlash& f) { return !flash_in_bounds(f.lat, f.lon, bounds); });
}

}  // namespace corvane_products::satellite::batch
