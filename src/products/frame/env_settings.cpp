/*
 * Looks up one environment setting and passes it on only when its bytes are valid UTF-8.
 */
#include "products/frame/env_settings.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"

namespace corvane_products {

std::optional<std::string> env_text(const char* name) {
  auto text = corvane_core::environment_setting(name);
  if (!text || !corvane_core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

}  // namespace corvane_products
