#include "products/frame/env_settings.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"

namespace corvane_products {

std::optional<std::string> env_text(const char* name) {
  auto text = corvane_core::environment_setting(name);
  if (!text || !corvane_core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> env_unsigned(const char* name) {
  const auto text = corvane_core::environment_setting(name);
  if (!text) return std::nullopt;
  // Nineteen digits always fit in 64 bits.
  return corvane_core::parse_setting_unsigned(*text, {.max_digits = 19});
}

}  // namespace corvane_products
