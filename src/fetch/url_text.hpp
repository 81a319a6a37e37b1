#pragma once

// URL and header text checks shared by the download client and by the callers that walk
// redirects themselves (availability probes).

#include <optional>
#include <string>
#include <string_view>

#include "fetch/http.hpp"

namespace fetchcore {

// Case-insensitive prefix test; `prefix` must be lower case.
bool starts_with_icase(std::string_view text, std::string_view prefix);

bool is_http_url(std::string_view url);

// A redirect from an encrypted URL to a plain one would silently drop TLS for the rest of the chain.
bool is_downgrade(std::string_view from, std::string_view to);

// Header values we act on must be visible ASCII or tabs.
bool visible_ascii_or_tab(std::string_view text);

// The URL as notices and the request log show it: a query string (pre-signed object-store URLs
// carry credentials there) is replaced by "?<redacted>"; the fragment is dropped.
std::string redact_url_for_notice(std::string_view url);

// The Location of a redirect answer when it is present and usable.
std::optional<std::string> usable_location(const HttpResponse& response);

}  // namespace fetchcore
