/*
 * Defines the error type of arrayfile: one of four kinds, each with its own payload, held in a
 * shared variant base that supplies the dispatch used to render it.
 */
#pragma once

#include <cstdint>
#include <string>

#include "core/error_variant.hpp"
#include "varfile/error.hpp"

namespace arrayfile {

namespace kind {
struct Netcdf {
  // Held whole, so its own message and debug form remain available.
  varfile::error::Error inner;
};
struct Hdf5 {
  std::string text;
};
struct VariableNotFound {
  std::string name;
};
struct DimensionTooLarge {
  std::string name;
  std::uint64_t size = 0;
};
}  // namespace kind

class Error : public corvane_core::ErrorVariant<Error, kind::Netcdf, kind::Hdf5, kind::VariableNotFound,
                                                kind::DimensionTooLarge> {
 public:
  using ErrorVariant::ErrorVariant;
  using Netcdf = kind::Netcdf;
  using Hdf5 = kind::Hdf5;
  using VariableNotFound = kind::VariableNotFound;
  using DimensionTooLarge = kind::DimensionTooLarge;

  // Same order as the kinds in the base's argument list; keep the two in step.
  enum class Kind : std::uint8_t { Netcdf, Hdf5, VariableNotFound, DimensionTooLarge };
  Kind kind() const { return kind_as<Kind>(); }

  std::string message() const;
  std::string debug(bool pretty = false) const;
  // Only `Netcdf` has a source: the reader error it carries.
  const varfile::error::Error* source() const;

  // Also used in file.cpp for failures to open or read the file.
  static Error netcdf(varfile::error::Error e) { return Error(Netcdf{std::move(e)}); }
};

}  // namespace arrayfile
