/*
 * Turns a batch request and a recipe slug into the words and sizes around a direct map: its PNG
 * name, title, subtitles and, for composite recipes, the panel grid. The functions keep nothing
 * between calls and work from their arguments. The file name ends with the user's cleaned suffix
 * and then the ensemble suffix, both of which bring their own leading underscore or are empty. The
 * title is built in stages, so a later stage sees the text an earlier one has already changed.
 */
#include "products/direct/direct_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "products/direct/direct_plan.hpp"
#include "products/frame/shared_context.hpp"
#include "products/frame/render_settings.hpp"

namespace corvane_products::direct {
namespace {

using corvane_io::earth2_archive::Earth2EnsembleSelector;

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
// Unlike std::isspace, the result does not depend on the locale.
bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A slug "ab-c1" becomes "AB C1"; digits and other bytes pass through.
std::string upper_model_name(corvane_core::ModelId model) {
  std::string name(corvane_core::slug(model));
  for (char& c : name) {
    if (c == '-')
      c = ' ';
    else if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

// Touches only the bytes A to Z, so multi-byte UTF-8 text comes through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Negative values are raised to zero before the cast, because converting a negative double to an
// unsigned type is undefined.
std::uint32_t scaled(double value) {
  return static_cast<std::uint32_t>(std::max(0.0, std::round(value)));
}

}  // namespace

// Works byte by byte. " My Run!" collects "_my_run" (the "!" is dropped), loses the outer
// underscore and comes back as "_my_run".
std::string direct_output_name_suffix(const std::optional<std::string>& suffix) {
  if (!suffix.has_value()) return {};
  // Unicode white space beyond ASCII counts as a separator too; multi-byte sequences are otherwise
  // dropped, so only the common no-break and ideographic spaces need recognising.
  std::string slug;
  const std::string& text = *suffix;
  // Becomes true for dropped bytes as well, so it separates a blank suffix from one with nothing
  // usable: "   " gives an empty result, "!!" gives "_".
  bool any_content = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      slug.push_back(static_cast<char>(c));
    } else if (is_ascii_space(c)) {
      slug.push_back('_');
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA0) {
      slug.push_back('_');
      // Steps over the second byte of the no-break space. Read on its own, that byte would be
      // dropped but still counted as content, and a blank suffix would no longer be seen as blank.
      ++i;
      continue;
    } else if (c == 0xE3 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) == 0x80) {
      slug.push_back('_');
      // With the loop's own increment this passes all three bytes of the ideographic space.
      i += 2;
      continue;
    }
    any_content = true;
  }
  if (!any_content) return {};
  const auto first = slug.find_first_not_of("_-.");
  if (first == std::string::npos) return "_";
  // Cannot fail here, since the search from the front has already found a character to keep.
  const auto last = slug.find_last_not_of("_-.");
  return "_" + slug.substr(first, last - first + 1);
}

// A member index wins over a statistic; a selector with neither counts as deterministic.
std::string direct_ensemble_name_suffix(const std::optional<Earth2EnsembleSelector>& selector) {
  if (!selector.has_value()) return {};
  if (const auto member = selector->member_index()) return fmt::format("_m{}", *member);
  if (const auto stat = selector->statistic_kind())
    return fmt::format("_{}", corvane_io::earth2_archive::slug(*stat));
  return "_deterministic";
}

std::string direct_output_file_name(const DirectBatchRequest& request, std::uint8_t cycle_hour,
                                    std::string_view recipe_slug) {
  std::string model(corvane_core::slug(request.model));
  std::ranges::replace(model, '-', '_');
  // The cycle hour is not padded but the forecast hour is: cycle 6 and hour 6 give "6z_f006". Only
  // the model slug has its dashes replaced; the domain and recipe slugs go in as they are.
  return fmt::format("corvane_{}_{}_{}z_f{:03}_{}_{}{}{}.png", model, request.date_yyyymmdd, cycle_hour,
                     request.forecast_hour, request.domain.slug, recipe_slug,
                     direct_output_name_suffix(request.output_suffix),
                     direct_ensemble_name_suffix(request.earth2_ensemble));
}

std::string direct_ensemble_label(const Earth2EnsembleSelector& selector) {
  if (const auto member = selector.member_index()) return fmt::format("member {}", *member);
  if (const auto stat = selector.statistic_kind())
    return fmt::format("ensemble {}", corvane_io::earth2_archive::slug(*stat));
  return "deterministic";
}

std::string direct_title_for_request(const DirectBatchRequest& request,
                                     std::optional<std::string_view> planned_product,
                                     std::string_view recipe_title) {
  std::string title(recipe_title);
  if (request.model == corvane_core::ModelId::Aifs && request.earth2_ensemble.has_value())
    title = fmt::format("{} ({})", title, direct_ensemble_label(*request.earth2_ensemble));

  std::optional<std::string> label;
  if (planned_product.has_value()) {
    // Overrides map a planned product to the one fetched instead. The fetched product's label
    // comes first, and the planned product's is the fallback.
    const auto override_it = request.product_overrides.find(std::string(*planned_product));
    if (override_it != request.product_overrides.end())
      label = native_stat_label_from_product(override_it->second);
    if (!label.has_value()) label = native_stat_label_from_product(*planned_product);
  } else {
    // Without a planned product, the first override that yields a label decides, in the map's
    // iteration order.
    for (const auto& [planned, fetched] : request.product_overrides) {
      label = native_stat_label_from_product(fetched);
      if (label.has_value()) break;
    }
  }
  if (label.has_value()) {
    const std::string model = upper_model_name(request.model);
    // The trailing space makes the prefix match whole words. For model "ABC" and label "mean",
    // "ABC mean Wind" stays as it is, while "ABC Wind" and "Wind" both become "ABC mean Wind", so
    // neither model nor label is doubled.
    const std::string labelled = fmt::format("{} {} ", model, *label);
    const std::string model_prefix = model + " ";
    if (title.starts_with(labelled)) {
      // already carries the model and the statistic
    } else if (title.starts_with(model_prefix)) {
      title = fmt::format("{} {} {}", model, *label, std::string_view(title).substr(model_prefix.size()));
    } else {
      title = fmt::format("{} {} {}", model, *label, title);
    }
  }

  if (request.model == corvane_core::ModelId::WrfGdex) {
    const bool local = request.subtitle_right.has_value() &&
                       ascii_lower(*request.subtitle_right).find("local wrf netcdf") != std::string::npos;
    // A right subtitle that names a local WRF NetCDF source, in any letter case, keeps the dataset
    // token out of the title.
    if (!local) {
      std::optional<std::string> token;
      if (planned_product.has_value()) {
        const auto override_it = request.product_overrides.find(std::string(*planned_product));
        if (override_it != request.product_overrides.end()) {
          if (const auto t = dataset_token_from_product(override_it->second)) token = std::string(*t);
        }
        if (!token.has_value()) {
          if (const auto t = dataset_token_from_product(*planned_product)) token = std::string(*t);
        }
      }
      // Reached with a token already set when the planned product gave one, hence the test before
      // the first look-up.
      for (const auto& [planned, fetched] : request.product_overrides) {
        if (token.has_value()) break;
        if (const auto t = dataset_token_from_product(fetched)) token = std::string(*t);
      }
      title = fmt::format("{} ({})", title, token.value_or("d612005"));
    }
  }
  return shared_context::static_title_with_suffix(std::move(title), request.lane_settings.presentation);
}

std::string direct_left_subtitle(const DirectBatchRequest& request, std::uint8_t cycle_hour) {
  // A subtitle given in the request replaces the built one whole, even when it is an empty string.
  if (request.subtitle_left.has_value()) return *request.subtitle_left;
  return shared_context::model_time_subtitle_with_lead_label(request.model, request.date_yyyymmdd, cycle_hour,
                                                             request.forecast_hour,
                                                             fmt::format("F{:03}", request.forecast_hour));
}

// Does not consult the request's own left subtitle, unlike direct_left_subtitle.
std::string direct_accumulation_subtitle(const DirectBatchRequest& request, std::uint8_t cycle_hour,
                                        const corvane_io::AccumulationHours& hours) {
  return shared_context::model_time_subtitle_with_lead_label(request.model, request.date_yyyymmdd, cycle_hour,
                                                             request.forecast_hour,
                                                             fmt::format("F{:03}-F{:03}", hours.first, hours.last));
}

std::string direct_right_subtitle(const DirectBatchRequest& request, corvane_core::SourceId source) {
  if (request.subtitle_right.has_value()) return *request.subtitle_right;
  return fmt::format("source: {}", corvane_core::slug(source));
}

// Panel sizes are set for a 1600x900 canvas; widths follow the canvas width, heights and the band
// its height. At 1600x900 precipitation_type gives 600x415 panels and a 70 pixel band, so a
// 1200x900 picture. At 1200x900 cloud_cover_levels gives panels 315 wide and 320 high.
std::optional<DirectCompositeLayout> direct_composite_layout(std::string_view composite_slug,
                                                             std::uint32_t width, std::uint32_t height) {
  struct Table {
    std::uint32_t rows, columns;
    double panel_width, panel_height, band;
  };
  Table table{};
  if (composite_slug == "cloud_cover_levels") {
    table = {1, 3, 420.0, 320.0, 64.0};
  } else if (composite_slug == "precipitation_type") {
    table = {2, 2, 600.0, 415.0, 70.0};
  } else {
    return std::nullopt;
  }
  const double w = static_cast<double>(width);
  const double h = static_cast<double>(height);
  return DirectCompositeLayout{table.rows, table.columns, scaled(w / 1600.0 * table.panel_width),
                               scaled(table.panel_height * h / 900.0), scaled(h / 900.0 * table.band)};
}

// Must name the same slugs as the table in direct_composite_layout; a new composite has to be
// added to both.
bool is_direct_composite_recipe(std::string_view slug) {
  return slug == "cloud_cover_levels" || slug == "precipitation_type";
}

std::string_view direct_source_route(std::string_view recipe_slug) {
  // composite_reflectivity_uh takes the composite route although it has no panel layout, so it is
  // tested apart from the composite slugs.
  if (is_direct_composite_recipe(recipe_slug) || recipe_slug == "composite_reflectivity_uh")
    return "direct_native_composite_exact";
  return "direct_native_exact";
}

bool is_safe_direct_domain_slug(std::string_view slug) { return is_safe_domain_slug(slug); }

}  // namespace corvane_products::direct
