/*
 * Turns whichever error alternative is held into text, in two forms: a readable sentence and a
 * struct-like dump with its strings quoted. Both methods visit the variant with a set of lambdas,
 * one per alternative and no catch-all, so a new alternative needs a lambda in both. They only
 * read the error.
 */
#include "calc/error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace corvane_calc {

using corvane_core::debug_quote;
using corvane_core::Overloaded;

std::string CalcError::message() const {
  return visit(Overloaded{
      [](const LengthMismatch& e) {
        // Expected goes before actual, as in the struct: 5 values where 12 are needed reads
        // "expected 12, got 5".
        return fmt::format("length mismatch for {}: expected {}, got {}", e.field, e.expected, e.actual);
      },
      [](const EmptyWindowInputs& e) {
        return fmt::format("{} requires at least one input field", e.operation);
      },
      [](const InvalidStormMotionPair&) {
        return std::string("storm_u and storm_v must either both be provided or both be omitted");
      },
      [](const InvalidConfig& e) { return fmt::format("invalid {}: {}", e.field, e.reason); },
      [](const Atmocalc& e) { return fmt::format("atmocalc error: {}", e.text); },
  });
}

std::string CalcError::debug() const {
  return visit(Overloaded{
      [](const LengthMismatch& e) {
        // Doubled braces are fmt's escape for literal ones; the single pairs take the arguments.
        return fmt::format("LengthMismatch {{ field: {}, expected: {}, actual: {} }}", debug_quote(e.field),
                           e.expected, e.actual);
      },
      [](const EmptyWindowInputs& e) {
        return fmt::format("EmptyWindowInputs {{ operation: {} }}", debug_quote(e.operation));
      },
      [](const InvalidStormMotionPair&) { return std::string("InvalidStormMotionPair"); },
      [](const InvalidConfig& e) {
        return fmt::format("InvalidConfig {{ field: {}, reason: {} }}", debug_quote(e.field),
                           debug_quote(e.reason));
      },
      [](const Atmocalc& e) { return fmt::format("Atmocalc({})", debug_quote(e.text)); },
  });
}

}  // namespace corvane_calc
