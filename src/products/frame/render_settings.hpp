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

// Whether a domain slug may name a folder inside out_dir: the one rule the request entries and every
// lane ask. Not empty, at most 100 bytes (the map and manifest names carry the slug beside the model,
// run and product, and must stay within the 255 bytes of a file name), not starting with "." (no
// hidden folder, no "." or ".."), no ".." anywhere, no "/", "\" or NUL. Other bytes, letters of any
// script included, are kept.
bool is_safe_domain_slug(std::string_view slug);

}  // namespace corvane_products
