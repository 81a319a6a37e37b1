#pragma once
// Whole reads of packed numeric datasets straight into physical 32-bit values. The stored chunks are
// taken from the file's bytes, decoded on the oneTBB pool and each converted and scaled into its place
// in the output: no typed or 64-bit copy of the variable, no pass through the file's chunk cache (a
// whole read visits every chunk once). Only the plain layouts satellite files use take this path; for
// anything else, or a chunk that does not decode to its full size, the caller reads the dataset the
// general way, which also says what is wrong with it.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "hierkit/dataset.hpp"
#include "products/goes/netcdf.hpp"

namespace corvane_products::satellite::netcdf {

// The scaling rule of one variable: raw values of a signed integer flagged unsigned are first moved
// up by `wrap` (2^bits) when negative, then masked or scaled. Every scaled read of this namespace
// goes through `apply`, so the fast and the general reads give the same bits. Files using it are
// built without floating-point contraction: the multiply and the add round separately.
struct ScaleRule {
  double wrap = 0.0;
  double scale = 1.0;
  double offset = 0.0;
  double fill = std::numeric_limits<double>::quiet_NaN();
  double lo = std::numeric_limits<double>::quiet_NaN();
  double hi = std::numeric_limits<double>::quiet_NaN();

  ScaleRule(int unsigned_bits, double scale, double offset, std::optional<double> fill,
            std::optional<ValidRange> range)
      : wrap(unsigned_bits != 0 ? std::ldexp(1.0, unsigned_bits) : 0.0), scale(scale), offset(offset) {
    if (fill) this->fill = *fill;
    if (range) {
      lo = range->min;
      hi = range->max;
    }
  }

  float apply(double r) const {
    if (r < 0) r += wrap;
    // NaN fill or bounds compare false, so they never reject.
    if (!std::isfinite(r) || std::fabs(r - fill) < 0.5 || r > hi || r < lo) {
      return std::numeric_limits<float>::quiet_NaN();
    }
    return static_cast<float>(r * scale + offset);
  }
};

// The whole dataset as scaled values in row-major order, its stored integers or floats read as they
// are stored (signedness and byte order of the datatype); nullopt when this path does not take it.
std::optional<std::vector<float>> read_packed_whole(const hierkit::Dataset& dataset, const ScaleRule& rule);

}  // namespace corvane_products::satellite::netcdf
