/*
 * Renders an arrayfile error as text for users (message) or as a structural form for debugging
 * (debug), and exposes the wrapped reader error through source. Both renderers dispatch on the
 * kind the error holds, and a wrapped error renders its own part.
 */
#include "arrayfile/error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace arrayfile {

using corvane_core::debug_quote;
using corvane_core::Overloaded;

namespace {

// Indents every line after the first by four spaces, for a nested multi-line debug form.
std::string indent(const std::string& text) {
  // A line break at the very end also gets four spaces after it.
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

// The payload must already be rendered. With name Hdf5 and payload x, the compact form is Hdf5(x);
// the pretty form puts x on its own indented line with a trailing comma.
std::string tuple_form(std::string_view name, const std::string& payload, bool pretty) {
  if (!pretty) return fmt::format("{}({})", name, payload);
  return fmt::format("{}(\n    {},\n)", name, indent(payload));
}

}  // namespace

std::string Error::message() const {
  return visit(Overloaded{
      [](const Netcdf& e) { return fmt::format("NetCDF read error: {}", e.inner.message()); },
      [](const Hdf5& e) { return fmt::format("HDF5 read error: {}", e.text); },
      [](const VariableNotFound& e) { return fmt::format("variable not found: {}", e.name); },
      [](const DimensionTooLarge& e) {
        return fmt::format("dimension size for {} exceeds usize: {}", e.name, e.size);
      },
  });
}

std::string Error::debug(bool pretty) const {
  // The pretty flag is passed on to the inner error, whose further lines tuple_form then indents
  // one level deeper.
  return visit(Overloaded{
      [&](const Netcdf& e) { return tuple_form("Netcdf", e.inner.debug(pretty), pretty); },
      [&](const Hdf5& e) { return tuple_form("Hdf5", debug_quote(e.text), pretty); },
      [&](const VariableNotFound& e) { return tuple_form("VariableNotFound", debug_quote(e.name), pretty); },
      [&](const DimensionTooLarge& e) {
        // This kind has named fields, so it bypasses tuple_form. Doubled braces in the format
        // string print as single ones.
        if (!pretty)
          return fmt::format("DimensionTooLarge {{ name: {}, size: {} }}", debug_quote(e.name), e.size);
        return fmt::format("DimensionTooLarge {{\n    name: {},\n    size: {},\n}}", debug_quote(e.name),
                           e.size);
      },
  });
}

const varfile::error::Error* Error::source() const {
  // Points into this Error, so it is valid only while the Error lives and is not assigned to.
  if (const auto* n = get_if<Netcdf>()) return &n->inner;
  return nullptr;
}

}  // namespace arrayfile
