#pragma once
// The error of the point time series: its own refusals and the errors of the layers it calls,
// each shown with that layer's own text.

#include <cstdint>
#include <string>

#include "core/error_variant.hpp"
#include "core/ids.hpp"
#include "io/io_error.hpp"
#include "models/model_error.hpp"

namespace corvane_products::point_timeseries {

struct UnsupportedVariable {
  std::string name;  // as the caller wrote it
};
struct NoForecastHours {};
struct Core {
  corvane_core::CorvaneError error;
};
struct Model {
  corvane_models::ModelError error;
};
struct Io {
  corvane_io::IoError error;
};
struct InvalidValidTime {
  std::string text;
};
// A grid-store build or sampling the store cannot serve; the text says why.
struct StoreRefusal {
  std::string text;
};

class PointTimeseriesError
    : public corvane_core::ErrorVariant<PointTimeseriesError, UnsupportedVariable, NoForecastHours, Core,
                                        Model, Io, InvalidValidTime, StoreRefusal> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t {
    UnsupportedVariable,
    NoForecastHours,
    Core,
    Model,
    Io,
    InvalidValidTime,
    StoreRefusal
  };
  Kind kind() const { return kind_as<Kind>(); }

  // "unsupported point-timeseries variable '{}'", "point timeseries request requires at least one
  // forecast hour", and the inner error's own text for the wrapped kinds.
  std::string message() const;
  std::string debug() const;
};

}  // namespace corvane_products::point_timeseries
