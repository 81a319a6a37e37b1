#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error_variant.hpp"

namespace fetchcore {

// Why a request through the client's redirect and retry loop failed, when the failure is one a
// caller decides on (probes tell "no answer" from "not there" by it). The display text says the
// same in words; callers never search that text.
enum class HttpCause : std::uint8_t {
  Other,             // transport failure or a failing status (see the status)
  RateLimited,       // NOMADS's over-rate answer (a redirect or failure without a usable Location)
  MissingLocation,   // a redirect answer without a usable Location header
  BadLocation,       // a Location that cannot be resolved against the URL that sent it
  RedirectLoop,      // more than the allowed number of redirects
  InsecureRedirect,  // a redirect from https to plain http
  TimedOut,          // the request's time-out ran out
};

namespace fetch_error {
struct Grib2Parse {
  std::string text;
  friend bool operator==(const Grib2Parse&, const Grib2Parse&) = default;
};
struct Grib2Unpack {
  std::string text;
  friend bool operator==(const Grib2Unpack&, const Grib2Unpack&) = default;
};
struct UnsupportedTemplate {
  std::uint16_t number;
  std::string text;
  friend bool operator==(const UnsupportedTemplate&, const UnsupportedTemplate&) = default;
};
// A request that failed: `status` is the HTTP status of the answer it finally failed on, 0 when
// it failed without one (transport failure, redirect trouble).
struct Http {
  std::string text;
  std::uint16_t status = 0;
  HttpCause cause = HttpCause::Other;
  friend bool operator==(const Http&, const Http&) = default;
};
struct HttpStatus {
  std::uint16_t status;
  std::string text;
  friend bool operator==(const HttpStatus&, const HttpStatus&) = default;
};
// The operating system's own text for the error ("No such file or directory (os error 2)").
struct Io {
  std::string text;
  friend bool operator==(const Io&, const Io&) = default;
};
struct ModelNotFound {
  std::string text;
  friend bool operator==(const ModelNotFound&, const ModelNotFound&) = default;
};
struct NoData {
  std::string text;
  friend bool operator==(const NoData&, const NoData&) = default;
};
struct InvalidArgument {
  std::string text;
  friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
};
}  // namespace fetch_error

// The download library's error: a closed set of kinds, each with the data it reports.
// `message()` is the text users see.
class QuorlinError
    : public corvane_core::ErrorVariant<QuorlinError, fetch_error::Grib2Parse, fetch_error::Grib2Unpack,
                                        fetch_error::UnsupportedTemplate, fetch_error::Http,
                                        fetch_error::HttpStatus, fetch_error::Io, fetch_error::ModelNotFound,
                                        fetch_error::NoData, fetch_error::InvalidArgument> {
 public:
  using ErrorVariant::ErrorVariant;
  using Grib2Parse = fetch_error::Grib2Parse;
  using Grib2Unpack = fetch_error::Grib2Unpack;
  using UnsupportedTemplate = fetch_error::UnsupportedTemplate;
  using Http = fetch_error::Http;
  using HttpStatus = fetch_error::HttpStatus;
  using Io = fetch_error::Io;
  using ModelNotFound = fetch_error::ModelNotFound;
  using NoData = fetch_error::NoData;
  using InvalidArgument = fetch_error::InvalidArgument;

  // Variant order.
  enum class Kind : std::uint8_t {
    Grib2Parse,
    Grib2Unpack,
    UnsupportedTemplate,
    Http,
    HttpStatus,
    Io,
    ModelNotFound,
    NoData,
    InvalidArgument,
  };

  static QuorlinError grib2_parse(std::string text) { return Grib2Parse{std::move(text)}; }
  static QuorlinError grib2_unpack(std::string text) { return Grib2Unpack{std::move(text)}; }
  static QuorlinError unsupported_template(std::uint16_t number, std::string text) {
    return UnsupportedTemplate{number, std::move(text)};
  }
  static QuorlinError http(std::string text, std::uint16_t status = 0, HttpCause cause = HttpCause::Other) {
    return Http{std::move(text), status, cause};
  }
  static QuorlinError http_status(std::uint16_t status, std::string text) {
    return HttpStatus{status, std::move(text)};
  }
  static QuorlinError io(std::error_code ec);
  static QuorlinError model_not_found(std::string text) { return ModelNotFound{std::move(text)}; }
  static QuorlinError no_data(std::string text) { return NoData{std::move(text)}; }
  static QuorlinError invalid_argument(std::string text) { return InvalidArgument{std::move(text)}; }

  Kind kind() const { return kind_as<Kind>(); }

  std::string message() const;
  // Variant name and fields: `Http { text: "...", status: 404, cause: Other }`.
  std::string debug() const;

  friend bool operator==(const QuorlinError& a, const QuorlinError& b) { return a.value() == b.value(); }
};

std::string_view cause_name(HttpCause cause);

// "Permission denied (os error 13)": the wording used wherever an operating-system error is shown.
std::string os_error_text(std::error_code ec);

}  // namespace fetchcore
