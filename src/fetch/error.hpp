#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace fetchcore {

// The download library's error: a closed set of kinds, each with the data it reports.
// `message()` is the text users see.
class QuorlinError {
 public:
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

  static QuorlinError grib2_parse(std::string text) { return {Kind::Grib2Parse, 0, std::move(text)}; }
  static QuorlinError grib2_unpack(std::string text) { return {Kind::Grib2Unpack, 0, std::move(text)}; }
  static QuorlinError unsupported_template(std::uint16_t number, std::string text) {
    return {Kind::UnsupportedTemplate, number, std::move(text)};
  }
  // `status`: the HTTP status of the answer the request finally failed on, 0 when it failed
  // without one (transport failure, redirect trouble); callers classify failures by it.
  static QuorlinError http(std::string text, std::uint16_t status = 0) {
    return {Kind::Http, status, std::move(text)};
  }
  static QuorlinError http_status(std::uint16_t status, std::string text) {
    return {Kind::HttpStatus, status, std::move(text)};
  }
  // Keeps the operating system's own text for the error ("No such file or directory (os error 2)").
  static QuorlinError io(std::error_code ec);
  static QuorlinError model_not_found(std::string text) { return {Kind::ModelNotFound, 0, std::move(text)}; }
  static QuorlinError no_data(std::string text) { return {Kind::NoData, 0, std::move(text)}; }
  static QuorlinError invalid_argument(std::string text) {
    return {Kind::InvalidArgument, 0, std::move(text)};
  }

  Kind kind() const { return kind_; }
  // The template number of UnsupportedTemplate, the status of HttpStatus, the failing status of
  // Http (0 when none); 0 for the others.
  std::uint16_t code() const { return code_; }
  // The text payload (for Io: the operating system's error text).
  const std::string& text() const { return text_; }

  std::string message() const;

  friend bool operator==(const QuorlinError&, const QuorlinError&) = default;

 private:
  QuorlinError(Kind kind, std::uint16_t code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  std::uint16_t code_;
  std::string text_;
};

// "Permission denied (os error 13)": the wording used wherever an operating-system error is shown.
std::string os_error_text(std::error_code ec);

}  // namespace fetchcore
