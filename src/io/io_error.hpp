#pragma once
// The error of the retrieval and extraction layer: fetching, the fetch cache, GRIB2 extraction,
// the local AIFS archive reader and WRF reading. Library errors below this layer (the download
// client, file systems, decoders) travel as their display text after a fixed prefix.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/ids.hpp"
#include "core/selector.hpp"
#include "models/model_error.hpp"

namespace corvane_io {

class IoError {
 public:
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

  // Declaration order is the variant order.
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

  using Value = std::variant<Core, Model, Download, Cache, Grib, Earth2Archive, FieldNotFound,
                             UnsupportedStructuredSelector, MissingGridCoordinates, Wrf>;

  template <typename T>
  requires std::is_constructible_v<Value, T&&> IoError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  static IoError download(std::string text) { return Download{std::move(text)}; }
  static IoError cache(std::string text) { return Cache{std::move(text)}; }
  static IoError grib(std::string text) { return Grib{std::move(text)}; }
  static IoError earth2_archive(std::string text) { return Earth2Archive{std::move(text)}; }
  static IoError wrf(std::string text) { return Wrf{std::move(text)}; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text: the inner error's text for Core and Model, "download client error: {}",
  // "cache error: {}", ... for the text variants, "field '{}' was not found in GRIB data" and its
  // siblings (selector display form) for the selector variants.
  std::string message() const;
  // Variant name and payload: `Download("...")`, `Core(InvalidCycleHour(24))`,
  // `FieldNotFound { selector: FieldSelector { ... } }`.
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace corvane_io
