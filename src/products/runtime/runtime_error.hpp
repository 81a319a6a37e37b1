#pragma once
// The error of the product runtime (decoded fields, their cache, crops, plans): a shared core
// error (grid shapes, forecast hours), a calculation error (volume lengths) or a display text, which is how
// the inner errors of the GRIB2 decoder, the fetch layer, the record codec and the file system travel up to
// the bundle that failed.

#include <cstdint>
#include <string>
#include <utility>

#include "calc/error.hpp"
#include "core/error_variant.hpp"
#include "core/ids.hpp"

namespace corvane_products {

namespace runtime_error {
struct Core {
  corvane_core::CorvaneError error;
};
struct Text {
  std::string text;
};
struct Calc {
  corvane_calc::CalcError error;
};
}  // namespace runtime_error

class RuntimeError : public corvane_core::ErrorVariant<RuntimeError, runtime_error::Core, runtime_error::Text,
                                                       runtime_error::Calc> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { Core, Text, Calc };
  Kind kind() const { return kind_as<Kind>(); }

  static RuntimeError text(std::string text) { return runtime_error::Text{std::move(text)}; }
  static RuntimeError core(corvane_core::CorvaneError error) { return runtime_error::Core{std::move(error)}; }

  std::string message() const;
  std::string debug() const;
};

}  // namespace corvane_products
