/*
 * Tests and trims URL and header text as plain characters, without parsing it; the scheme checks
 * rest on starts_with_icase, and usable_location passes a header value through
 * visible_ascii_or_tab.
 */
#include "fetch/url_text.hpp"

#include <algorithm>
#include <cctype>

namespace fetchcore {

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the text is lowered; the cast keeps bytes above 0x7F from reaching tolower as negative
    // values, which is undefined.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool is_http_url(std::string_view url) {
  return starts_with_icase(url, "http://") || starts_with_icase(url, "https://");
}

bool is_downgrade(std::string_view from, std::string_view to) {
  // The colon keeps "https:" from also matching as "http:".
  return starts_with_icase(from, "https:") && starts_with_icase(to, "http:");
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

std::string redact_url_for_notice(std::string_view url) {
  const std::size_t fragment = url.find('#');
  // Cut first, so a '?' inside the fragment is not taken for a query.
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, query)) + "?<redacted>";
}

std::optional<std::string> usable_location(const HttpResponse& response) {
  const auto value = response.header("location");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

}  // namespace fetchcore
