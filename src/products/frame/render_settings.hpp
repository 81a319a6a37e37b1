#pragma once
// Rules every map lane shares for its render stage: how many render threads a batch gets and
// whether a domain slug may name files inside an output folder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane_products {

// Render threads for a batch of `recipe_count` recipes: `configured` (CORVANE_RENDER_THREADS as
// read by the caller) when positive, else half of `available_processors` (at least 1), never more
// than the recipes; 1 means the calling thread, as does an unknown processor count
// (`available_processors` 0).
std::size_t render_thread_count(std::size_t recipe_count, std::size_t available_processors,
                                std::optional<std::uint64_t> configured);

// Whether a domain slug is safe as a file-name component inside out_dir: not empty, not "." or
// "..", no "/", "\" or NUL.
bool is_safe_domain_slug(std::string_view slug);

}  // namespace corvane_products
