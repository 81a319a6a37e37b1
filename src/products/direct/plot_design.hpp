#pragma once
// Operational map styling of the plot recipes: the colour scale of a filled field (by recipe, field
// and level, in the display units of the direct maps) and the contour layer of an overlaid field
// (converted to the contoured unit, with its levels and line style). Pure functions.

#include <span>
#include <vector>

#include "core/selector.hpp"
#include "models/recipe.hpp"
#include "render/colormap.hpp"
#include "render/request.hpp"

namespace corvane_products {
namespace plot_design {

// start, start + step, ... (accumulated) while at most stop + 1e-9; empty when start > stop + 1e-9.
std::vector<double> range_step(double start, double stop, double step);

corvane_render::DiscreteColorScale cloud_cover_scale();
std::vector<corvane_render::Rgba> smoke_scale_colors();
corvane_render::DiscreteColorScale dewpoint_scale_for_selector(
    const corvane_core::VerticalSelector& vertical);
corvane_render::DiscreteColorScale precipitable_water_inches_scale();

corvane_render::ColorScale operational_fill_scale_for_recipe(const corvane_models::PlotRecipe& recipe,
                                                             const corvane_core::FieldSelector& selector);
// The same choice from the recipe's slug and style (what the recipe contributes).
corvane_render::ColorScale operational_fill_scale(std::string_view slug, corvane_models::RenderStyle style,
                                                  const corvane_core::FieldSelector& selector);

corvane_render::ContourLayer operational_contour_layer_for_values(const corvane_core::FieldSelector& selector,
                                                                  std::span<const float> values);

}  // namespace plot_design

namespace qpf {
corvane_render::DiscreteColorScale qpf_inches_scale();
}  // namespace qpf

}  // namespace corvane_products
