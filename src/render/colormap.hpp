#pragma once
// Levelled colour maps: a discrete colour scale (levels, colours, extension) turned into the
// lookup that gives every data value its fill colour, and the levels/colours the colour bar shows.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/color.hpp"

namespace corvane_render {

enum class ExtendMode : std::uint8_t { Neither = 0, Min = 1, Max = 2, Both = 3 };

std::string_view extend_mode_name(ExtendMode mode);
// Exact, case-sensitive names; any other text is an error naming the accepted ones.
std::expected<ExtendMode, std::string> parse_extend_mode(std::string_view text);

struct DiscreteColorScale {
  std::optional<double> mask_below;
  std::vector<double> levels;
  std::vector<Rgba> colors;
  ExtendMode extend = ExtendMode::Neither;
};

inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

struct ColormapBuildOptions {
  std::size_t level_density = 1;
  std::size_t level_density_min_levels = kUnlimited;
  std::size_t palette_density = 1;
  std::size_t colorbar_level_density = 1;
  std::size_t colorbar_density_min_levels = kUnlimited;
  bool smooth_colorbar = false;

  static constexpr ColormapBuildOptions contour_fill() { return {8, 5, 8, 1, kUnlimited, false}; }
  static constexpr ColormapBuildOptions no_densify() { return {1, kUnlimited, 1, 1, kUnlimited, false}; }
};

// Cuts every level interval into `density` steps when the list has at least two and at least
// `min_levels` entries; non-finite and non-rising neighbours drop out of a densified list.
std::vector<double> densify_levels_with_density(std::span<const double> levels, std::size_t density,
                                                std::size_t min_levels);

struct LeveledColormap {
  std::optional<double> mask_below;
  std::vector<double> levels;
  std::vector<Rgba> colors;  // one per bin, or empty
  std::vector<double> colorbar_levels;
  std::vector<Rgba> colorbar_colors;
  std::optional<Rgba> under_color;
  std::optional<Rgba> over_color;

  static LeveledColormap from_palette_with_options(std::span<const Rgba> palette,
                                                   std::span<const double> levels, ExtendMode extend,
                                                   std::optional<double> mask_below,
                                                   const ColormapBuildOptions& options);
};

namespace colormap_detail {

// Number of levels <= value (upper bound) of a non-empty level list, by a branch-free binary search.
inline std::size_t levels_at_or_below(const std::vector<double>& L, double value) {
  const double* base = L.data();
  std::size_t n = L.size();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= value ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - L.data()) + (*base <= value ? 1 : 0);
}

}  // namespace colormap_detail

// The fill colour of one value; transparent for NaN, masked values and values below the first
// level without an under colour.
inline Rgba color_for_value(const LeveledColormap& map, double value) {
  if (value != value) return kTransparent;
  if (map.mask_below && value < *map.mask_below) return kTransparent;
  const auto& L = map.levels;
  if (L.empty() || map.colors.empty()) return kTransparent;
  if (value < L.front()) return map.under_color ? *map.under_color : kTransparent;
  const std::size_t k = colormap_detail::levels_at_or_below(L, value);
  if (k <= L.size() - 1) return map.colors[std::min(k - 1, map.colors.size() - 1)];
  return map.over_color ? *map.over_color : map.colors.back();
}

// color_for_value for a stream of nearby values (the pixels of one fill): the bin of the previous
// value is tried first. Gives exactly color_for_value's answer; the shortcut is taken only when the
// fill levels rise strictly.
class ColorLookup {
 public:
  // A bucket with no level, or with one level, inside it (with a margin far above the rounding of
  // the bucket number) holds at most two bins: a value that falls in it takes the colour `below`
  // under the level and `above` from the level up (both the same, level -inf, for a bucket inside
  // one bin). Other buckets have a NaN level and take the full rule.
  struct Bucket {
    double level = std::numeric_limits<double>::quiet_NaN();
    std::uint32_t below = 0, above = 0;  // colours as their four bytes
  };

 private:
  // Where to start looking for the bin of a value: levels cut into equal buckets between the first
  // and last level, each with the count of levels at or below its lower edge (declared first: the
  // hot-loop view below reads them).
  struct Index {
    double first = 0.0, last = 0.0, scale = 0.0;
    std::vector<std::uint32_t> start;
    std::vector<Bucket> bucket;
    // Outside [first, last): the colour under the first level and from the last one up (as their
    // four bytes), either taken only from the mask threshold up (-inf without a mask).
    double mask = -std::numeric_limits<double>::infinity();
    std::uint32_t under = 0, over = 0;
  };

 public:
  // Copies share the (read-only) level index and keep their own last bin, so one lookup can be
  // built per fill and copied into each task of a parallel fill.
  explicit ColorLookup(const LeveledColormap& map);
  // Inline for the hot loops: the bucket of the value answers when at most one level cuts it; else
  // the previous answer's bin when the value lies in it; else the full rule (NaN always).
  Rgba operator()(double value) { return Buckets(*this)(value); }

  // operator() with the bucket index's numbers held by value, for a hot loop that writes pixels
  // through byte pointers: through the lookup every such write could have changed them, and they
  // were read again for every value; a local copy of these stays in registers.
  class Buckets {
   public:
    explicit Buckets(ColorLookup& full) : full_(&full) {
      if (!full.index_) return;
      first_ = full.index_->first, last_ = full.index_->last, scale_ = full.index_->scale;
      bucket_ = full.index_->bucket.data();
      top_ = full.index_->bucket.size() - 1;
      count_ = double(full.index_->bucket.size());
      mask_ = full.index_->mask, under_ = full.index_->under, over_ = full.index_->over;
    }
    Rgba operator()(double value) const { return std::bit_cast<Rgba>(word(value)); }
    // The colour's four bytes as one word (memory order r, g, b, a), for a caller that writes it
    // whole: a pixel loop then never takes the colour apart byte by byte.
    std::uint32_t word(double value) const {
      if (value >= first_ && value < last_) {  // NaN fails, and every value without an index
        const double f = (value - first_) * scale_;
        // f is below the count (at most 2^16) where it is truncated: through a signed integer,
        // which takes one instruction where an unsigned one takes a test against 2^63 as well.
        const Bucket& e = bucket_[f < count_ ? std::size_t(std::int64_t(f)) : top_];
        // A bucket that one level cuts (or none: `level` is -inf): the side of the level picks the
        // colour, without a branch on it (neighbouring values cross levels too often for one).
        if (e.level == e.level) [[likely]] {
          const std::uint32_t above = 0u - std::uint32_t(e.level <= value);
          return (e.above & above) | (e.below & ~above);
        }
      }
      return std::bit_cast<std::uint32_t>(full_->after_buckets(value));
    }

    // The numbers word() reads, for a loop that looks up several values at once by the same steps
    // (with no index: an empty range and no buckets); with an index, the colour of a value outside
    // the range as well: none for NaN and under `mask`, else `under` below the range and `over` above.
    struct Numbers {
      double first, last, scale, count;
      const Bucket* bucket;
      std::size_t top;
      double mask;
      std::uint32_t under, over;
    };
    Numbers numbers() const { return {first_, last_, scale_, count_, bucket_, top_, mask_, under_, over_}; }

   private:
    ColorLookup* full_;
    double first_ = std::numeric_limits<double>::infinity(), last_ = -std::numeric_limits<double>::infinity();
    double scale_ = 0.0, count_ = 0.0;
    const Bucket* bucket_ = nullptr;
    std::size_t top_ = 0;
    double mask_ = -std::numeric_limits<double>::infinity();
    std::uint32_t under_ = 0, over_ = 0;
  };

 private:
  Rgba after_buckets(double value) {
    if (value >= lo_ && value < hi_) return cached_;
    return lookup(value);
  }

  Rgba lookup(double value);

  const LeveledColormap* map_;
  bool ascending_ = false;
  std::shared_ptr<const Index> index_;
  // [lo_, hi_): the values that share the colour `cached_` (empty at first).
  double lo_ = std::numeric_limits<double>::infinity();
  double hi_ = -std::numeric_limits<double>::infinity();
  Rgba cached_{};
};

DiscreteColorScale densify_discrete_scale(const DiscreteColorScale& scale, std::size_t density,
                                          std::size_t min_levels);

// The process-wide transparent single-bin colour map of contour-only renders.
std::shared_ptr<const LeveledColormap> blank_fill_colormap();

}  // namespace corvane_render
