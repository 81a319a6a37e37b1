#pragma once
// Renderer settings for tests that call the renderer directly: built as a value, never read from
// the process environment.

#include <initializer_list>
#include <utility>

#include "core/settings.hpp"
#include "render/settings.hpp"

namespace corvane_test {

// The defaults under another plot style.
inline corvane_render::RenderSettings render_settings(
    corvane_render::StaticPlotStyle style = corvane_render::StaticPlotStyle::OperationalFast) {
  corvane_render::RenderSettings s;
  s.plot_style = style;
  return s;
}

// The settings as these CORVANE_* name/value pairs give them (names not listed are unset).
inline corvane_render::RenderSettings render_settings(
    std::initializer_list<std::pair<const char*, const char*>> pairs) {
  return corvane_render::RenderSettings::from(corvane_core::settings_from(pairs));
}

}  // namespace corvane_test
