// satellite_gamma_check: the GeoColor, Fire Temperature and Dust gamma curves from their tables against
// std::pow for every single-precision value of [0, 1] taken as the curve's argument, and for every
// single-precision channel value whose recipe argument falls in [0, 1] (GeoColor's C / 100 of C x 100,
// Fire Temperature's (T - 273.15) / 60, Dust's (D + 0.5) / 20.5). Runs on every core; prints the count
// checked and the count that differ per curve and exits 1 on any difference.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "products/satellite/rgb.hpp"

namespace {

namespace rgb = corvane_products::satellite::rgb;

struct Count {
  std::atomic<std::uint64_t> checked{0}, differ{0};
};

// Every float bit pattern from 0 up to +infinity, each through `argument`; arguments outside [0, 1] are
// the clamp's and skipped.
template <class Argument>
void sweep(const rgb::GammaCurve& curve, Argument argument, Count& count) {
  const std::uint32_t top = 0x7f800000u;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, 2ull * top, 1 << 20), [&](const auto& r) {
    std::uint64_t checked = 0, differ = 0;
    for (std::uint64_t i = r.begin(); i != r.end(); ++i) {
      const std::uint32_t bits = i < top ? static_cast<std::uint32_t>(i) : 0x80000000u | static_cast<std::uint32_t>(i - top);
      const double v = argument(std::bit_cast<float>(bits));
      if (!(v >= 0.0 && v <= 1.0)) continue;
      ++checked;
      if (curve(v) != curve.by_pow(v)) {
        if (++differ < 5) std::printf("  differs at %a\n", v);
      }
    }
    count.checked += checked;
    count.differ += differ;
  });
}

}  // namespace

int main() {
  bool ok = true;
  const auto report = [&](const char* what, Count& c) {
    std::printf("%-40s checked %llu, differ %llu\n", what, static_cast<unsigned long long>(c.checked.load()),
                static_cast<unsigned long long>(c.differ.load()));
    ok = ok && c.differ == 0;
  };
  struct Curve {
    const char* name;
    double exponent;
  };
  for (const Curve c : {Curve{"1/2.2", 0.45454545454545453}, Curve{"2.5", 2.5}, Curve{"0.4", 0.4}}) {
    const rgb::GammaCurve curve(c.exponent);
    Count direct;
    sweep(curve, [](float f) { return static_cast<double>(f); }, direct);
    report((std::string("gamma ") + c.name + ", every float in [0, 1]").c_str(), direct);
  }
  Count geocolor, fire, dust;
  sweep(rgb::GammaCurve(0.45454545454545453), [](float f) { return static_cast<double>(f) * 100.0 / 100.0; },
        geocolor);
  report("GeoColor C x 100 / 100", geocolor);
  sweep(rgb::GammaCurve(2.5), [](float f) { return (static_cast<double>(f) - 273.15) / 60.0; }, fire);
  report("Fire Temperature (T - 273.15) / 60", fire);
  sweep(rgb::GammaCurve(0.4), [](float f) { return (static_cast<double>(f) + 0.5) / 20.5; }, dust);
  report("Dust (D + 0.5) / 20.5", dust);
  return ok ? 0 : 1;
}
