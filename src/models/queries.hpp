#pragma once
// The two catalogue queries behind the Python functions list_models_json and resolve_urls_json:
// pretty JSON text (two-space indent, no trailing newline), identifiers as variant names.

#include <expected>
#include <string>

#include "core/ids.hpp"

namespace corvane_models {

// One object per catalogue row, in catalogue order.
std::string list_models_json();

// Candidate locations of one validated run request, in fetch order. Model aifs is answered by
// the local archive probe (source earth2-archive). The error is the display text of the
// catalogue or archive failure.
std::expected<std::string, std::string> resolve_urls_json(const corvane_core::ModelRunRequest& request);

}  // namespace corvane_models
