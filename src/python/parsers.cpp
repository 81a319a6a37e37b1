/*
 * Wraps the core id parsers so that their failures come back as PyError values; absent source text
 * succeeds with an empty optional, which callers must tell apart from a failed result.
 */
#include "python/parsers.hpp"

namespace corvane_python {

PyResult<corvane_core::ModelId> parse_model(std::string_view text) {
  return or_value_error(corvane_core::parse_model_id(text));
}

PyResult<std::optional<corvane_core::SourceId>> parse_optional_source(
    const std::optional<std::string>& text) {
  if (!text) {
    return std::optional<corvane_core::SourceId>{};
  }
  auto source = or_value_error(corvane_core::parse_source_id(*text));
  if (!source) {
    return std::unexpected(source.error());
  }
  return std::optional<corvane_core::SourceId>(*source);
}

}  // namespace corvane_python
