#pragma once

#include <string>
#include <string_view>

namespace fetchcore {

// The URL actually sent for a logical URL. CORVANE_URL_REWRITE holds comma-separated
// "prefix=replacement" pairs; the first pair whose prefix starts the URL replaces that prefix.
// Without the variable, or without a matching pair, the URL is sent as it is. Only the wire sees
// the result: pacing, NOMADS detection, log lines, notices and errors keep the logical URL.
std::string rewrite_url(std::string_view url);

// The same rule with the pairs given as text (the variable's value).
std::string rewrite_url_with(std::string_view rules, std::string_view url);

}  // namespace fetchcore
