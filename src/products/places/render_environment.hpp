#pragma once
// The renderer's settings from the process environment: the renderer takes them as values and reads
// no environment itself, so a map's entry (the Python function, the hour runner's services, a tool or
// benchmark linked with the products) turns the environment into those values here, once, and hands
// them down with the request.

#include "core/settings.hpp"
#include "render/features.hpp"
#include "render/settings.hpp"

namespace corvane_products {

// Every CORVANE_* setting of the renderer (plot style, linework, graticule, basemap folders, fonts)
// as the process environment gives them now.
inline corvane_render::RenderSettings render_settings_from_environment() {
  return corvane_render::RenderSettings::from(corvane_core::process_settings());
}

// Only the basemap folders (CORVANE_BASEMAP_DIR, CORVANE_ASSETS_DIR, the home folder).
inline corvane_render::BasemapFolders basemap_folders_from_environment() {
  return corvane_render::BasemapFolders::from(corvane_core::process_settings());
}

}  // namespace corvane_products
