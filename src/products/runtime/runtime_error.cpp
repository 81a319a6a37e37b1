/*
 * Turns whichever alternative the error holds into text, with one lambda per alternative in each
 * visit, so a new alternative has to be added to both.
 */
#include "products/runtime/runtime_error.hpp"

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_products {

std::string RuntimeError::message() const {
  return visit(corvane_core::Overloaded{
      [](const runtime_error::Core& e) { return e.error.message(); },
      [](const runtime_error::Text& e) { return e.text; },
      [](const runtime_error::Calc& e) { return e.error.message(); },
  });
}

// Names the alternative around its content: a text goes through debug_quote, the other two use
// their inner error's debug form.
std::string RuntimeError::debug() const {
  return visit(corvane_core::Overloaded{
      [](const runtime_error::Core& e) { return "Core(" + e.error.debug() + ")"; },
      [](const runtime_error::Text& e) { return "Text(" + corvane_core::debug_quote(e.text) + ")"; },
      [](const runtime_error::Calc& e) { return "Calc(" + e.error.debug() + ")"; },
  });
}

}  // namespace corvane_products
