#pragma once
// The basemap folder search is the renderer's (render/features.hpp): the products lane asks for
// the same folders, so it uses the same search, over the folders the process environment names.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "products/places/render_environment.hpp"
#include "render/features.hpp"

namespace corvane_products {

inline std::vector<std::filesystem::path> basemap_search_candidates(std::string_view name) {
  return corvane_render::basemap_search_candidates(name, basemap_folders_from_environment());
}

inline std::optional<std::filesystem::path> workspace_basemap_subdir(std::string_view name) {
  return corvane_render::workspace_basemap_subdir(name, basemap_folders_from_environment());
}

}  // namespace corvane_products
