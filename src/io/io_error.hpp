#pragma once
// The error of the retrieval and extraction layer: fetching, the fetch cache, GRIB2 extraction,
// the local AIFS archive reader and WRF reading. Library errors below this layer (the download
// client, file systems, decoders) travel as their display text after a fixed prefix.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error_variant.hpp"
#include "core/ids.hpp"
#include "core/selector.hpp"
#include "models/model_error.hpp"

namespace corvane_io {

namespace io_error {
struct Core {
  corvane_core::CorvaneError error;
};
struct Model {
  corvane_models::ModelError error;
};
struct Download {
  std::string text;
};
struct Cache {
  std::string text;
};
struct Grib {
  std::string text;
};
struct Earth2Archive {
  std::string text;
};
struct FieldNotFound {
  corvane_core::FieldSelector selector;
};
struct UnsupportedStructuredSelector {
  corvane_core::FieldSelector selector;
};
struct MissingGridCoordinates {
  corvane_core::FieldSelector selector;
};
struct Wrf {
  std::string text;
};
}  // namespace io_error

class IoError
    : public corvane_core::ErrorVariant<IoError, io_error::Core, io_error::Model, io_error::Download,
                                        io_error::Cache, io_error::Grib, io_error::Earth2Archive,
                                        io_error::FieldNotFound, io_error::UnsupportedStructuredSelector,
                                        io_error::MissingGridCoordinates, io_error::Wrf> {
 public:
  using ErrorVariant::ErrorVariant;
  using Core = io_error::Core;
  using Model = io_error::Model;
  using Download = io_error::Download;
  using Cache = io_error::Cache;
  using Grib = io_error::Grib;
  using Earth2Archive = io_error::Earth2Archive;
  using FieldNotFound = io_error::FieldNotFound;
  using UnsupportedStructuredSelector = io_error::UnsupportedStructuredSelector;
  using MissingGridCoordinates = io_error::MissingGridCoordinates;
  using Wrf = io_error::Wrf;

  // Variant order.
  enum class Kind : std::uint8_t {
    Core,
    Model,
    Download,
    Cache,
    Grib,
    Earth2Archive,
    FieldNotFound,
    UnsupportedStructuredSelector,
    MissingGridCoordinates,
    Wrf,
  };

  static IoError download(std::string text) { return Download{std::move(text)}; }
  static IoError cache(std::string text) { return Cache{std::move(text)}; }
  static IoError grib(std::string text) { return Grib{std::move(text)}; }
  static IoError earth2_archive(std::string text) { return Earth2Archive{std::move(text)}; }
  static IoError wrf(std::string text) { return Wrf{std::move(text)}; }

  Kind kind() const { return kind_as<Kind>(); }

  // The display text: the inner error's text for Core and Model, "download client error: {}",
  // "cache error: {}", ... for the text variants, "field '{}' was not found in GRIB data" and its
  // siblings (selector display form) for the selector variants.
  std::string message() const;
  // Variant name and payload: `Download("...")`, `Core(InvalidCycleHour(24))`,
  // `FieldNotFound { selector: FieldSelector { ... } }`.
  std::string debug() const;
};

}  // namespace corvane_io
