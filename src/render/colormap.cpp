#include "render/colormap.hpp"

#include <algorithm>
#include <cmath>

namespace corvane_render {

std::string_view extend_mode_name(ExtendMode mode) {
  switch (mode) {
    case ExtendMode::Neither:
      return "Neither";
    case ExtendMode::Min:
      return "Min";
    case ExtendMode::Max:
      return "Max";
    case ExtendMode::Both:
      return "Both";
  }
  return "Neither";
}

std::expected<ExtendMode, std::string> parse_extend_mode(std::string_view text) {
  for (auto mode : {ExtendMode::Neither, ExtendMode::Min, ExtendMode::Max, ExtendMode::Both}) {
    if (text == extend_mode_name(mode)) return mode;
  }
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `Neither`, `Min`, `Max`, `Both`");
}

std::vector<double> densify_levels_with_density(std::span<const double> levels, std::size_t density,
                                                std::size_t min_levels) {
  if (density < 2 || levels.size() < 2 || levels.size() < min_levels) {
    return std::vector<double>(levels.begin(), levels.end());
  }
  std::vector<double> out;
  out.reserve(density * (levels.size() - 1) + 1);
  out.push_back(levels[0]);
  const double d = static_cast<double>(density);
  for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
    const double a = levels[i];
    const double b = levels[i + 1];
    const double step = (b - a) / d;
    if (!(std::isfinite(step) && step > 0.0)) continue;
    for (std::size_t j = 1; j <= density; ++j) out.push_back(a + static_cast<double>(j) * step);
  }
  return out;
}

namespace {

// Bin colours by the position of each bin's lower edge within the level range.
std::vector<Rgba> bin_colors(std::span<const double> L, std::span<const Rgba> P) {
  std::vector<Rgba> out;
  if (L.size() < 2 || P.empty()) return out;
  const std::size_t bins = L.size() - 1;
  out.reserve(bins);
  if (P.size() == 1) {
    out.assign(bins, P[0]);
    return out;
  }
  const double range = L.back() - L.front();
  if (!(std::isfinite(range) && range > 0.0)) {
    out.assign(bins, P[0]);
    return out;
  }
  const double np = static_cast<double>(P.size());
  for (std::size_t i = 0; i < bins; ++i) {
    const double t = (L[i] - L[0]) / range;
    if (!(std::isfinite(t) && t > 0.0)) {
      out.push_back(P[0]);
    } else if (t >= 1.0) {
      out.push_back(P.back());
    } else {
      const double idx = std::floor(t * np);
      std::size_t k = static_cast<std::size_t>(idx);
      if (k > P.size() - 1) k = P.size() - 1;
      out.push_back(P[k]);
    }
  }
  return out;
}

}  // namespace

LeveledColormap LeveledColormap::from_palette_with_options(std::span<const Rgba> palette,
                                                           std::span<const double> levels, ExtendMode extend,
                                                           std::optional<double> mask_below,
                                                           const ColormapBuildOptions& options) {
  LeveledColormap map;
  map.mask_below = mask_below;
  map.levels = densify_levels_with_density(levels, options.level_density, options.level_density_min_levels);
  map.colorbar_levels = densify_levels_with_density(levels, options.colorbar_level_density,
                                                    options.colorbar_density_min_levels);
  if (palette.empty() || map.levels.size() < 2) return map;
  std::vector<Rgba> working;
  if (palette.size() >= 2 && options.palette_density >= 2) {
    working = lerp_rgba(palette, options.palette_density * (palette.size() - 1) + 1);
  } else {
    working.assign(palette.begin(), palette.end());
  }
  map.colors = bin_colors(map.levels, working);
  map.colorbar_colors = bin_colors(map.colorbar_levels, working);
  if (extend == ExtendMode::Min || extend == ExtendMode::Both) map.under_color = working.front();
  if (extend == ExtendMode::Max || extend == ExtendMode::Both) map.over_color = working.back();
  return map;
}

DiscreteColorScale densify_discrete_scale(const DiscreteColorScale& scale, std::size_t density,
                                          std::size_t min_levels) {
  auto levels = densify_levels_with_density(scale.levels, density, min_levels);
  bool same = levels.size() == scale.levels.size();
  for (std::size_t i = 0; same && i < levels.size(); ++i) same = levels[i] == scale.levels[i];
  if (same) return scale;
  DiscreteColorScale out;
  out.mask_below = scale.mask_below;
  out.extend = scale.extend;
  out.levels = std::move(levels);
  if (scale.colors.size() == 1) {
    out.colors = scale.colors;
  } else if (!scale.colors.empty()) {
    out.colors = lerp_rgba(scale.colors, 8 * scale.colors.size() - 7);
  }
  return out;
}

std::shared_ptr<const LeveledColormap> blank_fill_colormap() {
  static const std::shared_ptr<const LeveledColormap> map = [] {
    const Rgba palette[1] = {kTransparent};
    const double levels[2] = {0.0, 1.0};
    return std::make_shared<const LeveledColormap>(LeveledColormap::from_palette_with_options(
        palette, levels, ExtendMode::Neither, std::nullopt, ColormapBuildOptions::contour_fill()));
  }();
  return map;
}

using colormap_detail::levels_at_or_below;

ColorLookup::ColorLookup(const LeveledColormap& map) : map_(&map) {
  const auto& L = map.levels;
  ascending_ = !L.empty() && !map.colors.empty();
  for (std::size_t i = 1; ascending_ && i < L.size(); ++i) ascending_ = L[i - 1] < L[i];
  if (!ascending_ || L.size() < 8 || L.size() > (1u << 24)) return;
  const double span = L.back() - L.front();
  // About sixteen buckets a bin: a value falls in a bucket holding a level (and takes the slow
  // rule) about once in sixteen rather than once in four on a map's smooth fields.
  const std::size_t buckets = std::clamp<std::size_t>(16 * L.size(), 256, 1 << 16);
  if (!(std::isfinite(span) && span > 0.0)) return;
  auto index = std::make_shared<Index>();
  index->first = L.front();
  index->scale = double(buckets) / span;
  if (!std::isfinite(index->scale)) return;
  index->last = L.back();
  // The rule of color_for_value outside [first, last) (the levels rise and there are colours).
  if (map.mask_below) index->mask = *map.mask_below;
  index->under = map.under_color ? std::bit_cast<std::uint32_t>(*map.under_color) : 0u;
  index->over = std::bit_cast<std::uint32_t>(map.over_color ? *map.over_color : map.colors.back());
  index->start.resize(buckets);
  index->bucket.resize(buckets);
  const double margin = span * 1e-9;
  // The counts of levels at or below a bucket's edges, swept upward with the edges (which never
  // decrease): the counts a search would give.
  std::size_t at_lo = 0, below_lo = 0, above_hi = 0;
  auto count_to = [&](std::size_t& k, double v) {
    while (k < L.size() && L[k] <= v) ++k;
    return k;
  };
  for (std::size_t b = 0; b < buckets; ++b) {
    const double lo = L.front() + double(b) / index->scale, hi = L.front() + double(b + 1) / index->scale;
    const std::size_t k = count_to(at_lo, lo);
    index->start[b] = std::uint32_t(k);
    // Values in [first, last) have 1 <= k < |L|: k levels at or below them, the colour of bin k
    // (k + 1 from a level inside the bucket on).
    // Values under the mask threshold take no colour: a bucket wholly under it is one transparent
    // bin, and one the threshold may cut takes the full rule.
    if (map.mask_below && !(lo - margin >= *map.mask_below)) {
      if (hi + margin < *map.mask_below)
        index->bucket[b] = Bucket{-std::numeric_limits<double>::infinity(), 0, 0};
      continue;
    }
    if (k < 1 || k >= L.size() || count_to(below_lo, lo - margin) != k) continue;
    const std::size_t inside = count_to(above_hi, hi + margin) - k;
    if (inside > 1 || (inside == 1 && k + 1 >= L.size())) continue;
    auto color = [&](std::size_t bin) {
      return std::bit_cast<std::uint32_t>(map.colors[std::min(bin - 1, map.colors.size() - 1)]);
    };
    Bucket& e = index->bucket[b];
    e.below = color(k);
    e.above = inside == 1 ? color(k + 1) : e.below;
    e.level = inside == 1 ? L[k] : -std::numeric_limits<double>::infinity();
  }
  index_ = std::move(index);
}

Rgba ColorLookup::lookup(double value) {
  const auto& map = *map_;
  const auto& L = map.levels;
  if (!ascending_ || value != value) return color_for_value(map, value);
  // Masked values and those under the first level are one bin each as well: a field that is mostly
  // masked or mostly under its scale (rain, reflectivity) then takes the cached answer inline.
  constexpr double kLowest = -std::numeric_limits<double>::infinity();
  if (map.mask_below && value < *map.mask_below) {
    lo_ = kLowest;
    hi_ = *map.mask_below;
    cached_ = kTransparent;
    return kTransparent;
  }
  if (value < L.front()) {
    lo_ = map.mask_below ? *map.mask_below : kLowest;
    hi_ = L.front();
    cached_ = map.under_color ? *map.under_color : kTransparent;
    return cached_;
  }
  // k levels lie at or below the value: L[k - 1] <= value < L[k] (or k = |L|).
  std::size_t k = L.size();
  if (value < L.back()) {
    bool found = false;
    if (index_) {
      // The bucket's start is only a hint (the bucket of a value is rounded): it is used when it
      // does not overshoot, and the walk from it is short.
      const double f = (value - index_->first) * index_->scale;
      const std::size_t nb = index_->start.size();
      k = index_->start[f < double(nb) ? std::size_t(f) : nb - 1];
      if (k == 0 || L[k - 1] <= value) {
        for (int step = 0; step < 16 && !found; ++step) {
          if (k < L.size() && L[k] <= value) {
            ++k;
          } else {
            found = true;
          }
        }
      }
    }
    if (!found) k = levels_at_or_below(L, value);
  }
  const Rgba c = k <= L.size() - 1 ? map.colors[std::min(k - 1, map.colors.size() - 1)]
                 : map.over_color  ? *map.over_color
                                   : map.colors.back();
  // The whole bin (cut at the mask threshold) shares the colour.
  lo_ = map.mask_below ? std::max(L[k - 1], *map.mask_below) : L[k - 1];
  hi_ = k < L.size() ? L[k] : std::numeric_limits<double>::infinity();
  cached_ = c;
  return c;
}

}  // namespace corvane_render
