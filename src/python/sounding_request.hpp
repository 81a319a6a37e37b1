#pragma once
// Reads the sounding column document (an object, or an array listing the fields in order) into a
// SoundingColumn. A failure carries the reader's message with its position; the Python functions
// raise it as ValueError("Invalid sounding column: ...").

#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "sounding/records.hpp"

namespace corvane_python {

std::expected<corvane_sounding::bridge::SoundingColumn, corvane_core::JsonError> parse_sounding_column_json(
    std::string_view text);

// "Invalid sounding column: {reader message} at line L column C".
std::string sounding_column_error_text(const corvane_core::JsonError& error);

}  // namespace corvane_python
