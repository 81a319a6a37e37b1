#include "products/frame/render_settings.hpp"

#include <algorithm>

namespace corvane_products {

std::size_t render_thread_count(std::size_t recipe_count, std::size_t available_processors,
                                std::optional<std::uint64_t> configured) {
  if (recipe_count <= 1 || available_processors == 0) return 1;
  std::size_t threads = 0;
  if (configured.has_value() && *configured > 0) {
    threads = static_cast<std::size_t>(std::min<std::uint64_t>(*configured, recipe_count));
  } else {
    threads = std::max<std::size_t>(1, available_processors / 2);
  }
  return std::min(threads, recipe_count);
}

bool is_safe_domain_slug(std::string_view slug) {
  constexpr std::size_t kLongestSlug = 100;
  if (slug.empty() || slug.size() > kLongestSlug || slug.starts_with('.')) return false;
  if (slug.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  return slug.find("..") == std::string_view::npos;
}

}  // namespace corvane_products
