#include "fetch/error.hpp"

#include <fmt/format.h>

namespace fetchcore {

std::string os_error_text(std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

QuorlinError QuorlinError::io(std::error_code ec) {
  return {Kind::Io, 0, os_error_text(ec)};
}

std::string QuorlinError::message() const {
  switch (kind_) {
    case Kind::Grib2Parse:
      return fmt::format("GRIB2 parse error: {}", text_);
    case Kind::Grib2Unpack:
      return fmt::format("GRIB2 unpack error: {}", text_);
    case Kind::UnsupportedTemplate:
      return fmt::format("Unsupported template {}: {}", code_, text_);
    case Kind::Http:
      return fmt::format("HTTP error: {}", text_);
    case Kind::HttpStatus:
      return fmt::format("HTTP status {}: {}", code_, text_);
    case Kind::Io:
      return fmt::format("IO error: {}", text_);
    case Kind::ModelNotFound:
      return fmt::format("Model not found: {}", text_);
    case Kind::NoData:
      return fmt::format("No data: {}", text_);
    case Kind::InvalidArgument:
      return fmt::format("Invalid argument: {}", text_);
  }
  return text_;
}

}  // namespace fetchcore
