// The one error type of the GRIB2 library: every parse, unpack and template failure is a value of
// this type, with a fixed display text.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace fieldcodec {

class GribError {
 public:
  enum class Kind : std::uint8_t { Io, Parse, Unpack, UnsupportedTemplate };

  // An operating-system I/O error ("I/O error: {}").
  static GribError io(std::error_code code);
  // A parse failure ("Parse error: {}").
  static GribError parse(std::string text);
  // An unpacking failure ("Unpack error: {}").
  static GribError unpack(std::string text);
  // A template this library cannot handle ("Unsupported {detail} template: {template}").
  static GribError unsupported_template(std::uint16_t template_number, std::string detail);

  Kind kind() const noexcept { return kind_; }
  bool is_io() const noexcept { return kind_ == Kind::Io; }
  bool is_parse() const noexcept { return kind_ == Kind::Parse; }
  bool is_unpack() const noexcept { return kind_ == Kind::Unpack; }
  bool is_unsupported_template() const noexcept { return kind_ == Kind::UnsupportedTemplate; }

  // Payload text of Parse / Unpack, and the `detail` of UnsupportedTemplate.
  const std::string& text() const noexcept { return text_; }
  const std::string& detail() const noexcept { return text_; }
  // `template` of UnsupportedTemplate (0 for the other kinds).
  std::uint16_t template_number() const noexcept { return template_; }
  // The wrapped I/O error for Io (the error source); empty for the other kinds.
  const std::error_code& io_error() const noexcept { return io_; }

  // Exact display text.
  std::string message() const;
  // Debug form: the variant name and its payload, e.g. `Parse("...")`,
  // `UnsupportedTemplate { template: 7, detail: "..." }`.
  std::string debug_string() const;

  friend bool operator==(const GribError& a, const GribError& b) noexcept {
    return a.kind_ == b.kind_ && a.template_ == b.template_ && a.text_ == b.text_ && a.io_ == b.io_;
  }

 private:
  GribError(Kind kind, std::string text, std::uint16_t tmpl, std::error_code io)
      : kind_(kind), template_(tmpl), text_(std::move(text)), io_(io) {}

  Kind kind_;
  std::uint16_t template_ = 0;
  std::string text_;
  std::error_code io_;
};

}  // namespace fieldcodec
