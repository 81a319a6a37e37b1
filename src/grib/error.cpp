#include "grib/error.hpp"

#include <fmt/format.h>

namespace fieldcodec {

GribError GribError::io(std::error_code code) {
  return GribError(Kind::Io, {}, 0, code);
}
GribError GribError::parse(std::string text) {
  return GribError(Kind::Parse, std::move(text), 0, {});
}
GribError GribError::unpack(std::string text) {
  return GribError(Kind::Unpack, std::move(text), 0, {});
}
GribError GribError::unsupported_template(std::uint16_t template_number, std::string detail) {
  return GribError(Kind::UnsupportedTemplate, std::move(detail), template_number, {});
}

std::string GribError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("I/O error: {}", io_.message());
    case Kind::Parse:
      return fmt::format("Parse error: {}", text_);
    case Kind::Unpack:
      return fmt::format("Unpack error: {}", text_);
    case Kind::UnsupportedTemplate:
      return fmt::format("Unsupported {} template: {}", text_, template_);
  }
  return {};
}

namespace {
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

std::string GribError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("Io({})", quoted(io_.message()));
    case Kind::Parse:
      return fmt::format("Parse({})", quoted(text_));
    case Kind::Unpack:
      return fmt::format("Unpack({})", quoted(text_));
    case Kind::UnsupportedTemplate:
      return fmt::format("UnsupportedTemplate {{ template: {}, detail: {} }}", template_, quoted(text_));
  }
  return {};
}

}  // namespace fieldcodec
