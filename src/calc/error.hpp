#pragma once
// The one error of the gridded calculation kernels (namespace corvane_calc). Kernels check every
// input length first and report the first mismatch; once accepted they never fail and mark
// unusable points with NaN.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error_variant.hpp"

namespace corvane_calc {

struct LengthMismatch {
  std::string_view field;  // fixed text naming the input
  std::uint64_t expected;
  std::uint64_t actual;
};
struct EmptyWindowInputs {
  std::string_view operation;  // "max" or "sum"
};
struct InvalidStormMotionPair {};
struct InvalidConfig {
  std::string_view field;
  std::string reason;
};
struct Atmocalc {
  std::string text;  // the calculation library's own failure text
};

class CalcError : public corvane_core::ErrorVariant<CalcError, LengthMismatch, EmptyWindowInputs,
                                                    InvalidStormMotionPair, InvalidConfig, Atmocalc> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t {
    LengthMismatch,
    EmptyWindowInputs,
    InvalidStormMotionPair,
    InvalidConfig,
    Atmocalc
  };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
};

}  // namespace corvane_calc
