#pragma once
// The basemap folder search is the renderer's (render/features.hpp): the products lane asks for
// the same folders, so it uses the same search under its own names.

#include "render/features.hpp"

namespace corvane_products {

using corvane_render::basemap_search_candidates;
using corvane_render::workspace_basemap_subdir;

}  // namespace corvane_products
