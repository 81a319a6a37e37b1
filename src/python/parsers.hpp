#pragma once
// The model and source argument parsers of the query functions.

#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "python/errors.hpp"

namespace corvane_python {

// ModelId text parser (trimmed, ASCII lower-cased, slug or alias); failure: ValueError with the
// core error's text, "unknown model '{}'".
PyResult<corvane_core::ModelId> parse_model(std::string_view text);

// Absent text: no source. Otherwise the SourceId text parser; failure: ValueError
// "unknown source '{}'".
PyResult<std::optional<corvane_core::SourceId>> parse_optional_source(const std::optional<std::string>& text);

}  // namespace corvane_python
