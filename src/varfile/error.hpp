#pragma once
// The error of the NetCDF reader: one closed set of variants whose `message()` is the text users see
// (the array file layer prints it after "NetCDF read error: ", the NetCDF-4 mapping embeds it in its
// own texts) and whose `debug()` is the diagnostic form built from the variant and field names.

#include <cstdint>
#include <string>
#include <system_error>

#include "core/error_variant.hpp"

namespace varfile::error {

namespace kind {
// A failure of the operating system (opening, sizing or mapping a file), or an I/O failure that
// carries only a message (`code` empty).
struct Io {
  std::error_code code;
  std::string text;
};
struct InvalidMagic {};
struct UnsupportedVersion {
  std::uint8_t version = 0;
};
struct VariableNotFound {
  std::string name;
};
struct DimensionNotFound {
  std::string name;
};
struct AttributeNotFound {
  std::string name;
};
struct GroupNotFound {
  std::string name;
};
struct TypeMismatch {
  std::string expected;
  std::string actual;
};
struct InvalidData {
  std::string text;
};
// An HDF5 reader failure on the NetCDF-4 road, carried whole. Until the NetCDF-4 road is wired to
// the HDF5 reader its error travels as its display and diagnostic texts.
struct Hdf5 {
  std::string message;
  std::string debug;
};
struct Nc4NotEnabled {};
}  // namespace kind

class Error
    : public corvane_core::ErrorVariant<Error, kind::Io, kind::InvalidMagic, kind::UnsupportedVersion,
                                        kind::VariableNotFound, kind::DimensionNotFound,
                                        kind::AttributeNotFound, kind::GroupNotFound, kind::TypeMismatch,
                                        kind::InvalidData, kind::Hdf5, kind::Nc4NotEnabled> {
 public:
  using ErrorVariant::ErrorVariant;
  using Io = kind::Io;
  using InvalidMagic = kind::InvalidMagic;
  using UnsupportedVersion = kind::UnsupportedVersion;
  using VariableNotFound = kind::VariableNotFound;
  using DimensionNotFound = kind::DimensionNotFound;
  using AttributeNotFound = kind::AttributeNotFound;
  using GroupNotFound = kind::GroupNotFound;
  using TypeMismatch = kind::TypeMismatch;
  using InvalidData = kind::InvalidData;
  using Hdf5 = kind::Hdf5;
  using Nc4NotEnabled = kind::Nc4NotEnabled;

  // Variant order.
  enum class Kind : std::uint8_t {
    Io,
    InvalidMagic,
    UnsupportedVersion,
    VariableNotFound,
    DimensionNotFound,
    AttributeNotFound,
    GroupNotFound,
    TypeMismatch,
    InvalidData,
    Hdf5,
    Nc4NotEnabled,
  };
  Kind kind() const { return kind_as<Kind>(); }

  std::string message() const;
  // One-line diagnostic form; `pretty` gives the multi-line form (four-space indents).
  std::string debug(bool pretty = false) const;
  // Whether the error reports an underlying cause (the I/O or HDF5 error it wraps).
  bool has_source() const { return is<Io>() || is<Hdf5>(); }

  static Error invalid(std::string text) { return Error(InvalidData{std::move(text)}); }
  static Error os(std::error_code code) { return Error(Io{code, {}}); }
};

}  // namespace varfile::error
