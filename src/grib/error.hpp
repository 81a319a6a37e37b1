// The one error type of the GRIB2 library: every parse, unpack and template failure is a value of
// this type, with a fixed display text.
#pragma once

#include <cstdint>
#include <expected>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/error_variant.hpp"

namespace fieldcodec {

namespace grib_error {
// An operating-system I/O error ("I/O error: {}").
struct Io {
  std::error_code error;
  friend bool operator==(const Io&, const Io&) = default;
};
// A parse failure ("Parse error: {}").
struct Parse {
  std::string text;
  friend bool operator==(const Parse&, const Parse&) = default;
};
// An unpacking failure ("Unpack error: {}").
struct Unpack {
  std::string text;
  friend bool operator==(const Unpack&, const Unpack&) = default;
};
// A template this library cannot handle ("Unsupported {detail} template: {template}").
struct UnsupportedTemplate {
  std::uint16_t template_number = 0;
  std::string detail;
  friend bool operator==(const UnsupportedTemplate&, const UnsupportedTemplate&) = default;
};
}  // namespace grib_error

class GribError : public corvane_core::ErrorVariant<GribError, grib_error::Io, grib_error::Parse,
                                                    grib_error::Unpack, grib_error::UnsupportedTemplate> {
 public:
  using ErrorVariant::ErrorVariant;
  using Io = grib_error::Io;
  using Parse = grib_error::Parse;
  using Unpack = grib_error::Unpack;
  using UnsupportedTemplate = grib_error::UnsupportedTemplate;

  // Declaration order is the variant order.
  enum class Kind : std::uint8_t { Io, Parse, Unpack, UnsupportedTemplate };
  Kind kind() const { return kind_as<Kind>(); }

  // Exact display text.
  std::string message() const;
  // Debug form: the variant name and its payload, e.g. `Parse("...")`,
  // `UnsupportedTemplate { template: 7, detail: "..." }`.
  std::string debug() const;

  friend bool operator==(const GribError& a, const GribError& b) { return a.value() == b.value(); }
};

// Runs `body` (returning std::expected<T, GribError>) and turns a failed allocation into an error
// value made by `on_failure`, so that no exception leaves the library: the bounds keep honest
// sizes small, but a machine may still be short of memory for a legitimate large field.
template <class Body, class OnFailure>
auto without_exceptions(Body&& body, OnFailure&& on_failure) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected<GribError>(on_failure());
  } catch (const std::length_error&) {
    return std::unexpected<GribError>(on_failure());
  }
}

}  // namespace fieldcodec
