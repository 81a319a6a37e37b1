#include "products/frame/env_settings.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace corvane_products {

std::optional<std::string_view> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  if (!corvane_core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> env_unsigned(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Nineteen digits always fit in 64 bits.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace corvane_products
