#pragma once
// The renderer's enumerations as the JSON request readers take them: their names, and the kinds
// core's reader uses for them (so that core needs nothing of the renderer).

#include <cstdint>
#include <string_view>

#include "core/json.hpp"
#include "render/png.hpp"

namespace corvane_render {

// Tag of a colour-scale object (its member "kind").
enum class ColorScaleKind : std::uint8_t { Palette, Discrete };

namespace json_kinds {

// "default" | "fast" | "fastest", or the one-member object form {"fast": null}.
struct PngCompressionNames {
  static constexpr std::string_view names[] = {"default", "fast", "fastest"};
  static constexpr std::string_view expecting = "enum PngCompression";
};
using Png = corvane_core::json_kind::UnitVariant<PngCompression, PngCompressionNames>;

// "palette" | "discrete" (string only, exact).
struct ColorScaleKindNames {
  static constexpr std::string_view names[] = {"palette", "discrete"};
  static constexpr std::string_view expecting = "variant identifier";
};
using ColorScale = corvane_core::json_kind::ExactVariant<ColorScaleKind, ColorScaleKindNames>;

}  // namespace json_kinds
}  // namespace corvane_render

namespace corvane_core::json_kind {

template <>
struct DefaultOf<corvane_render::PngCompression> {
  using type = corvane_render::json_kinds::Png;
};
template <>
struct DefaultOf<corvane_render::ColorScaleKind> {
  using type = corvane_render::json_kinds::ColorScale;
};

}  // namespace corvane_core::json_kind
