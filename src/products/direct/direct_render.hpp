#pragma once
// Naming and titling of the direct lane's rendered maps: the PNG file name of a recipe, the title
// and subtitles every direct map carries and the panel layout of the composite recipes. All of it
// is cheap and pure (its settings come with the request), so the render loop calls it per recipe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "io/extract.hpp"
#include "products/direct/direct_request.hpp"

namespace corvane_products::direct {

// "_{slug}" of a user's output-name suffix: ASCII letters lower-cased, digits and "-", "." and "_"
// kept, white space turned into "_", anything else dropped, then "_", "-" and "." stripped from both
// ends ("_" alone when nothing is left). Empty when the suffix is absent or blank.
std::string direct_output_name_suffix(const std::optional<std::string>& suffix);

// "_deterministic", "_m{n}" or "_{statistic slug}"; empty without a selector.
std::string direct_ensemble_name_suffix(
    const std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector>& selector);

// "corvane_{model}_{date}_{hour}z_f{fh:03}_{domain}_{recipe}{suffix}{ensemble}.png".
std::string direct_output_file_name(const DirectBatchRequest& request, std::uint8_t cycle_hour,
                                    std::string_view recipe_slug);

// "deterministic", "member {n}" or "ensemble {statistic}".
std::string direct_ensemble_label(const corvane_io::earth2_archive::Earth2EnsembleSelector& selector);

// The map title: the recipe title with the AIFS ensemble label, the native statistic label of the
// fetched product, the WRF dataset token and the process-wide title suffix added.
std::string direct_title_for_request(const DirectBatchRequest& request,
                                     std::optional<std::string_view> planned_product,
                                     std::string_view recipe_title);

std::string direct_left_subtitle(const DirectBatchRequest& request, std::uint8_t cycle_hour);
// The left subtitle of precipitation accumulated over a bucket: its hours as the lead
// ("F114-F120"), the map valid at the hour asked for.
std::string direct_accumulation_subtitle(const DirectBatchRequest& request, std::uint8_t cycle_hour,
                                         const corvane_io::AccumulationHours& hours);
std::string direct_right_subtitle(const DirectBatchRequest& request, corvane_core::SourceId source);

// Panel grid of a composite recipe at a canvas size; absent for other slugs.
struct DirectCompositeLayout {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint32_t panel_width = 0;
  std::uint32_t panel_height = 0;
  std::uint32_t band_height = 0;
  std::uint32_t image_width() const { return columns * panel_width; }
  std::uint32_t image_height() const { return rows * panel_height + band_height; }
};
std::optional<DirectCompositeLayout> direct_composite_layout(std::string_view composite_slug,
                                                             std::uint32_t width, std::uint32_t height);
bool is_direct_composite_recipe(std::string_view slug);
// "direct_native_composite_exact" for the composites and composite_reflectivity_uh, else
// "direct_native_exact".
std::string_view direct_source_route(std::string_view recipe_slug);

// Whether a domain slug may name a folder inside out_dir (is_safe_domain_slug).
bool is_safe_direct_domain_slug(std::string_view slug);

}  // namespace corvane_products::direct
