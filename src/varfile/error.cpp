/*
 * Turns an error value into text, either the sentence a user reads or a diagnostic form that
 * spells out the variant and its payload. Both methods dispatch on the held variant with a visitor
 * that has one handler per kind, so a new kind needs a handler in each. The diagnostic path builds
 * the payload text first and then wraps it in the variant name. Nothing here changes the error.
 */
#include "varfile/error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace varfile::error {

using corvane_core::debug_quote;
using corvane_core::Overloaded;

namespace {

// A code of zero tests false and selects the stored text; with a nonzero code the text is ignored.
// On Linux, code 2 gives "No such file or directory (os error 2)".
std::string io_text(const kind::Io& e) {
  if (!e.code) return e.text;
  return fmt::format("{} (os error {})", std::system_category().message(e.code.value()), e.code.value());
}

// Makes the same choice as io_text. Doubled braces are fmt's escape for literal ones.
std::string io_debug(const kind::Io& e) {
  if (!e.code) return fmt::format("Custom {{ message: {} }}", debug_quote(e.text));
  return fmt::format("Os {{ code: {}, message: {} }}", e.code.value(),
                     debug_quote(std::system_category().message(e.code.value())));
}

// "Name(payload)" in one line, or over three lines with the payload indented four spaces.
std::string tuple_form(std::string_view name, const std::string& payload, bool pretty) {
  if (!pretty) return fmt::format("{}({})", name, payload);
  // The payload goes in as is, so only its first line gets the indent. Version 5 becomes
  // "UnsupportedVersion(", "    5," and ")" on three lines.
  return fmt::format("{}(\n    {},\n)", name, payload);
}

}  // namespace

std::string Error::message() const {
  return visit(Overloaded{
      [](const Io& e) { return fmt::format("I/O error: {}", io_text(e)); },
      [](const InvalidMagic&) { return std::string("invalid NetCDF magic bytes"); },
      [](const UnsupportedVersion& e) {
        // Widened from an 8-bit type so that the version is formatted as a number.
        return fmt::format("unsupported NetCDF format version {}", unsigned{e.version});
      },
      [](const VariableNotFound& e) { return fmt::format("variable not found: {}", e.name); },
      [](const DimensionNotFound& e) { return fmt::format("dimension not found: {}", e.name); },
      [](const AttributeNotFound& e) { return fmt::format("attribute not found: {}", e.name); },
      [](const GroupNotFound& e) { return fmt::format("group not found: {}", e.name); },
      [](const TypeMismatch& e) {
        return fmt::format("type mismatch: expected {}, got {}", e.expected, e.actual);
      },
      [](const InvalidData& e) { return fmt::format("invalid data: {}", e.text); },
      [](const Hdf5& e) { return fmt::format("HDF5 error: {}", e.message); },
      [](const Nc4NotEnabled&) {
        return std::string("NetCDF-4 support not enabled (enable 'netcdf4' feature)");
      },
  });
}

// Variants without a payload print their bare name whatever `pretty` says, and an Io payload stays
// on one line inside the pretty form.
std::string Error::debug(bool pretty) const {
  return visit(Overloaded{
      [&](const Io& e) { return tuple_form("Io", io_debug(e), pretty); },
      [](const InvalidMagic&) { return std::string("InvalidMagic"); },
      [&](const UnsupportedVersion& e) {
        return tuple_form("UnsupportedVersion", std::to_string(e.version), pretty);
      },
      [&](const VariableNotFound& e) { return tuple_form("VariableNotFound", debug_quote(e.name), pretty); },
      [&](const DimensionNotFound& e) {
        return tuple_form("DimensionNotFound", debug_quote(e.name), pretty);
      },
      [&](const AttributeNotFound& e) {
        return tuple_form("AttributeNotFound", debug_quote(e.name), pretty);
      },
      [&](const GroupNotFound& e) { return tuple_form("GroupNotFound", debug_quote(e.name), pretty); },
      [&](const TypeMismatch& e) {
        // Two named fields do not fit tuple_form, so both layouts are written out here.
        if (!pretty) {
          return fmt::format("TypeMismatch {{ expected: {}, actual: {} }}", debug_quote(e.expected),
                             debug_quote(e.actual));
        }
        return fmt::format("TypeMismatch {{\n    expected: {},\n    actual: {},\n}}", debug_quote(e.expected),
                           debug_quote(e.actual));
      },
      [&](const InvalidData& e) { return tuple_form("InvalidData", debug_quote(e.text), pretty); },
      [&](const Hdf5& e) { return tuple_form("Hdf5", e.debug, pretty); },
      [](const Nc4NotEnabled&) { return std::string("Nc4NotEnabled"); },
  });
}

}  // namespace varfile::error
