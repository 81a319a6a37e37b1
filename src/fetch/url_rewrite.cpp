/*
 * Maps a URL to the one to send by trying comma-separated rules from left to right; rewrite_url
 * fetches the rule text on each call and leaves the matching to rewrite_url_with.
 */
#include "fetch/url_rewrite.hpp"

#include <cstdlib>

#include "core/settings.hpp"

namespace fetchcore {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string rewrite_url_with(std::string_view rules, std::string_view url) {
  while (!rules.empty()) {
    const std::size_t comma = rules.find(',');
    const std::string_view pair = trim_blanks(rules.substr(0, comma));
    rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
    const std::size_t eq = pair.find('=');
    // An empty prefix would match every URL and hide the pairs after it.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view prefix = pair.substr(0, eq);
    if (url.starts_with(prefix)) {
      std::string out(pair.substr(eq + 1));
      out.append(url.substr(prefix.size()));
      return out;
    }
  }
  return std::string(url);
}

std::string rewrite_url(std::string_view url) {
  const auto rules = corvane_core::environment_setting("CORVANE_URL_REWRITE");
  if (!rules || rules->empty()) return std::string(url);
  return rewrite_url_with(*rules, url);
}

}  // namespace fetchcore
