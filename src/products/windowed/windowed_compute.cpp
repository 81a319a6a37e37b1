#include "products/windowed/windowed_compute.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <immintrin.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <fmt/format.h>

#include "calc/error.hpp"
#include "core/elapsed.hpp"
#include "core/instruction_set.hpp"
#include "core/interrupt.hpp"
#include "products/direct/plot_design.hpp"
#include "render/color.hpp"
#include "render/colormaps.hpp"
#include "render/weather.hpp"

namespace corvane_products::windowed {

namespace {

using P = HrrrWindowedProduct;
using corvane_render::DiscreteColorScale;
using corvane_render::ExtendMode;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t index_of(P product) {
  return static_cast<std::size_t>(product);
}

// first..last, both included; empty when last < first.
std::vector<std::uint16_t> hour_range(int first, int last) {
  std::vector<std::uint16_t> out;
  if (first < 0 || last < first) return out;
  out.reserve(static_cast<std::size_t>(last - first + 1));
  for (int h = first; h <= last; ++h) out.push_back(static_cast<std::uint16_t>(h));
  return out;
}

}  // namespace

// Named, not anonymous: the hour-by-hour reduction keeps them in its state.
namespace reduction_parts {
struct CollectorTexts {
  std::string_view missing;     // hour
  std::string_view incomplete;  // hour, window length
};

// Holds the hours of one window to the grid of the first: values of two grids of one size would
// combine point by point into a field that belongs to neither.
class WindowGrid {
 public:
  std::optional<std::string> take(std::uint16_t hour, const WindowedGrid& grid) {
    if (!first_) {
      first_ = {hour, grid};
      return std::nullopt;
    }
    if (grid == first_->second) return std::nullopt;
    return fmt::format("hours of the window lie on different grids: F{:03} on {}, F{:03} on {}",
                       first_->first, describe_grid(first_->second), hour, describe_grid(grid));
  }

 private:
  std::optional<std::pair<std::uint16_t, WindowedGrid>> first_;
};
}  // namespace reduction_parts

using reduction_parts::CollectorTexts;
using reduction_parts::WindowGrid;

namespace {

constexpr CollectorTexts kApcpTexts{"missing APCP fetch for F{:03}", "APCP F{:03} missing {}-hour accumulation field"};
constexpr CollectorTexts kUhTexts{"missing native UH fetch for F{:03}", "native UH F{:03} missing {}-hour max field"};
constexpr CollectorTexts kWindTexts{"missing native 10 m wind max fetch for F{:03}",
                                    "native 10 m wind F{:03} missing {}-hour max field"};

// `count` levels start, start + step, ... computed by multiplication, so each is an exact multiple.
std::vector<double> stepped_levels(double start, std::size_t count, double step) {
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = start + static_cast<double>(i) * step;
  return out;
}

DiscreteColorScale explicit_scale(std::vector<double> levels, std::vector<corvane_render::Rgba> colors,
                                  ExtendMode extend) {
  DiscreteColorScale s;
  s.levels = std::move(levels);
  s.colors = std::move(colors);
  s.extend = extend;
  return s;
}

std::vector<corvane_render::Rgba> vpd_colors() {
  static constexpr std::array<std::string_view, 15> kHex = {
      "#185a91", "#2781ac", "#43a4b8", "#6ebea8", "#9ad38e", "#c4e27e", "#e5e87e", "#f7db76",
      "#f8c366", "#f0a355", "#e28248", "#cf6441", "#b84a3d", "#9d353c", "#80253f"};
  std::vector<corvane_render::Rgba> out;
  out.reserve(kHex.size());
  for (const auto hex : kHex) out.push_back(corvane_render::Rgba::from_hex(hex));
  return out;
}

// ------------------------------------------------------------------------------------ 2 m family

}  // namespace

// Named, not anonymous: the hour-by-hour reduction keeps them in its state.
namespace reduction_parts {
enum class Var2m : std::uint8_t { Temperature, RelativeHumidity, Dewpoint, Vpd };
enum class Stat2m : std::uint8_t { Max, Min, Range };
struct Window2m {
  std::uint16_t first;
  std::uint16_t last;
  std::string_view label;
};
constexpr std::array<Window2m, 3> kWindows2m{
    {{1, 24, "F001-F024"}, {25, 48, "F025-F048"}, {1, 48, "F001-F048"}}};

struct Spec2m {
  Var2m var;
  Stat2m stat;
  Window2m window;
};
}  // namespace reduction_parts

using reduction_parts::Var2m;
using reduction_parts::Stat2m;
using reduction_parts::Window2m;
using reduction_parts::Spec2m;
using reduction_parts::kWindows2m;

namespace {
Spec2m spec_2m(P product) {
  const std::size_t k = index_of(product) - index_of(P::Temp2m0to24hMax);
  return {static_cast<Var2m>(k / 9), static_cast<Stat2m>((k / 3) % 3), kWindows2m[k % 3]};
}

std::string_view var_text(Var2m v) {
  switch (v) {
    case Var2m::Temperature:
      return "2 m temperature";
    case Var2m::RelativeHumidity:
      return "2 m relative humidity";
    case Var2m::Dewpoint:
      return "2 m dewpoint";
    case Var2m::Vpd:
      break;
  }
  return "2 m vapor pressure deficit";
}
std::string_view var_units(Var2m v) {
  switch (v) {
    case Var2m::Temperature:
    case Var2m::Dewpoint:
      return "degC";
    case Var2m::RelativeHumidity:
      return "%";
    case Var2m::Vpd:
      break;
  }
  return "hPa";
}
std::string_view stat_text(Stat2m s) {
  switch (s) {
    case Stat2m::Max:
      return "max";
    case Stat2m::Min:
      return "min";
    case Stat2m::Range:
      break;
  }
  return "max-min range";
}

// The one input list the hour's values come from and how a point is derived from it.
struct HourInputs {
  std::span<const double> primary;    // T, RH or Td
  std::span<const double> secondary;  // VPD: RH or Td
  bool vpd_from_rh = false;
};

// `entry` is null when the hour was not loaded.
std::expected<HourInputs, std::string> hour_inputs_of(const std::expected<HrrrSurfaceSnapshotDecode, std::string>* entry,
                                                      std::uint16_t hour, Var2m var) {
  if (entry == nullptr)
    return std::unexpected(fmt::format("missing native surface snapshot fetch for F{:03}", hour));
  if (!*entry) return std::unexpected(entry->error());
  const HrrrSurfaceSnapshotDecode& r = **entry;
  HourInputs in;
  switch (var) {
    case Var2m::Temperature:
      if (!r.temperature_2m) return std::unexpected(fmt::format("native F{:03} missing 2 m temperature field", hour));
      in.primary = *r.temperature_2m;
      return in;
    case Var2m::RelativeHumidity:
      if (!r.relative_humidity_2m)
        return std::unexpected(fmt::format("native F{:03} missing 2 m relative humidity field", hour));
      in.primary = *r.relative_humidity_2m;
      return in;
    case Var2m::Dewpoint:
      if (!r.dewpoint_2m) return std::unexpected(fmt::format("native F{:03} missing 2 m dewpoint field", hour));
      in.primary = *r.dewpoint_2m;
      return in;
    case Var2m::Vpd:
      break;
  }
  if (!r.temperature_2m)
    return std::unexpected(fmt::format("native F{:03} missing 2 m temperature field for VPD", hour));
  in.primary = *r.temperature_2m;
  if (r.relative_humidity_2m) {
    if (r.relative_humidity_2m->size() != in.primary.size())
      return std::unexpected(fmt::format("native F{:03} VPD length mismatch: temperature has {}, RH has {}", hour,
                                         in.primary.size(), r.relative_humidity_2m->size()));
    in.secondary = *r.relative_humidity_2m;
    in.vpd_from_rh = true;
    return in;
  }
  if (r.dewpoint_2m) {
    if (r.dewpoint_2m->size() != in.primary.size())
      return std::unexpected(fmt::format("native F{:03} VPD length mismatch: temperature has {}, dewpoint has {}",
                                         hour, in.primary.size(), r.dewpoint_2m->size()));
    in.secondary = *r.dewpoint_2m;
    return in;
  }
  return std::unexpected(fmt::format("native F{:03} missing 2 m RH/dewpoint field for VPD", hour));
}

// Values folded into the running maximum and minimum: a value wins when it is larger (smaller) or
// the running one is NaN, and a NaN never wins. The vector form makes the same choice per lane
// (ordered compares, a blend), so both give the same bits.
template <bool Max, bool Min>
void fold_values_scalar(std::size_t n, double* hi, double* lo, const double* v) {
  for (std::size_t k = 0; k < n; ++k) {
    const double x = v[k];
    if (std::isnan(x)) continue;
    if constexpr (Max) {
      if (std::isnan(hi[k]) || x > hi[k]) hi[k] = x;
    }
    if constexpr (Min) {
      if (std::isnan(lo[k]) || x < lo[k]) lo[k] = x;
    }
  }
}

template <bool Max, bool Min>
[[gnu::target("avx2")]] void fold_values_avx2(std::size_t n, double* hi, double* lo, const double* v) {
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d x = _mm256_loadu_pd(v + k);
    const __m256d present = _mm256_cmp_pd(x, x, _CMP_ORD_Q);
    if constexpr (Max) {
      const __m256d h = _mm256_loadu_pd(hi + k);
      const __m256d take = _mm256_or_pd(_mm256_cmp_pd(x, h, _CMP_GT_OQ),
                                        _mm256_and_pd(present, _mm256_cmp_pd(h, h, _CMP_UNORD_Q)));
      _mm256_storeu_pd(hi + k, _mm256_blendv_pd(h, x, take));
    }
    if constexpr (Min) {
      const __m256d l = _mm256_loadu_pd(lo + k);
      const __m256d take = _mm256_or_pd(_mm256_cmp_pd(x, l, _CMP_LT_OQ),
                                        _mm256_and_pd(present, _mm256_cmp_pd(l, l, _CMP_UNORD_Q)));
      _mm256_storeu_pd(lo + k, _mm256_blendv_pd(l, x, take));
    }
  }
  // The compiler leaves the upper halves dirty when it turns the call below into a jump; the SSE
  // code after it (libm's exp in the vapour pressure) would then run several times slower.
  _mm256_zeroupper();
  fold_values_scalar<Max, Min>(n - k, Max ? hi + k : nullptr, Min ? lo + k : nullptr, v + k);
}

template <bool Max, bool Min>
void fold_values(std::size_t n, double* hi, double* lo, const double* v) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2)) {
    fold_values_avx2<Max, Min>(n, hi, lo, v);
  } else {
    fold_values_scalar<Max, Min>(n, hi, lo, v);
  }
}

// One hour's derived values folded into the running maximum and minimum, a block at a time.
template <bool Max, bool Min, class Derive>
void fold_hour(std::size_t n, double* hi, double* lo, Derive derive) {
  constexpr std::size_t kBlock = 1024;
  std::array<double, kBlock> derived;
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t count = std::min(kBlock, n - first);
    for (std::size_t k = 0; k < count; ++k) derived[k] = derive(first + k);
    fold_values<Max, Min>(count, Max ? hi + first : nullptr, Min ? lo + first : nullptr, derived.data());
  }
}

}  // namespace

// A decoded temperature or dewpoint takes few distinct values in an hour (the packing's steps over
// the field's range: 752 and 858 in an HRRR hour's 2 m temperature and dewpoint of 1.9 M points), so
// most points ask for a vapour pressure already computed. The memo answers those from a table keyed by the
// input's bits and computes the others with the same expression, so every answer has the bits the expression
// gives (NaN, -0 and infinities included). A slot starts as the answer for +0 K, which makes every slot a
// true answer from the start.
SaturationPressureMemo::SaturationPressureMemo() {
  const double zero = saturation_vapor_pressure_hpa(0.0 - 273.15);
  slots_.fill(Slot{0, zero});
}

SaturationPressureMemo& SaturationPressureMemo::of_this_thread() {
  // One table per thread: the folds of an hour run on the pool's threads at once, and an answer
  // never goes stale (the table is a function of its key), so it serves every later hour and call.
  thread_local SaturationPressureMemo memo;
  return memo;
}

namespace {

template <bool Max, bool Min>
void fold_hour(const HourInputs& in, Var2m var, std::size_t n, double* hi, double* lo) {
  const double* a = in.primary.data();
  const double* b = in.secondary.data();
  switch (var) {
    case Var2m::Temperature:
    case Var2m::Dewpoint:
      return fold_hour<Max, Min>(n, hi, lo, [a](std::size_t k) { return a[k] - 273.15; });
    case Var2m::RelativeHumidity:  // NaN stays NaN
      return fold_hour<Max, Min>(n, hi, lo, [a](std::size_t k) { return std::clamp(a[k], 0.0, 100.0); });
    case Var2m::Vpd:
      break;
  }
  SaturationPressureMemo& memo = SaturationPressureMemo::of_this_thread();
  if (in.vpd_from_rh) {
    return fold_hour<Max, Min>(n, hi, lo, [a, b, &memo](std::size_t k) {
      return memo.of_kelvin(a[k]) * (1.0 - std::clamp(b[k] / 100.0, 0.0, 1.0));
    });
  }
  fold_hour<Max, Min>(n, hi, lo, [a, b, &memo](std::size_t k) {
    const double deficit = memo.of_kelvin(a[k]) - memo.of_kelvin(b[k]);
    return std::isnan(deficit) ? kNaN : std::max(deficit, 0.0);
  });
}
std::expected<corvane_core::Field2D, std::string> make_field(P product, std::string_view units,
                                                             const corvane_core::LatLonGrid& grid,
                                                             std::span<const double> values, double scale = 1.0) {
  std::vector<float> narrowed(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) narrowed[k] = static_cast<float>(values[k] * scale);
  auto field = corvane_core::Field2D::create(std::string(slug(product)), units, grid, std::move(narrowed));
  if (!field) return std::unexpected(field.error().message());
  return std::move(*field);
}

HrrrWindowedProductMetadata metadata_of(std::string strategy, std::vector<std::uint16_t> hours,
                                        std::optional<std::uint16_t> window) {
  return {std::move(strategy), std::move(hours), window};
}

std::expected<ComputedWindowedField, std::string> packed(P product, std::string_view units,
                                                         const corvane_core::LatLonGrid& grid,
                                                         std::span<const double> values, double scale,
                                                         HrrrWindowedProductMetadata metadata) {
  auto field = make_field(product, units, grid, values, scale);
  if (!field) return std::unexpected(std::move(field.error()));
  return ComputedWindowedField{std::move(*field), std::string(windowed_product_info(product).title),
                               std::move(metadata), windowed_color_scale(product)};
}

using Made = std::expected<ComputedWindowedField, std::string>;

// A QPF product as the decode of `fh` alone decides it: the accumulation message of exactly the
// window's `n` hours, in inches, or the failure of that hour; nothing when the window's hourly
// increments are to be summed.
std::optional<Made> qpf_from_fh(P product, std::uint16_t fh, std::uint16_t n, const ApcpDecodeMap& apcp,
                                const corvane_core::LatLonGrid& grid) {
  const auto it = apcp.find(fh);
  if (it == apcp.end()) return Made(std::unexpected(fmt::format("missing APCP fetch for F{:03}", fh)));
  if (!it->second) return Made(std::unexpected(it->second.error()));
  const auto& fields = it->second->fields;
  const auto direct =
      std::find_if(fields.begin(), fields.end(), [n](const WindowedFieldRecord& r) { return r.window_hours == n; });
  if (direct == fields.end()) return std::nullopt;
  // Division, not multiplication by the reciprocal: 25.4 mm is exactly 1 inch.
  std::vector<double> inches(direct->values.size());
  for (std::size_t k = 0; k < inches.size(); ++k) inches[k] = direct->values[k] / 25.4;
  std::optional<std::uint16_t> window;
  if (product != P::QpfTotal) window = n;
  return packed(product, "in", grid, inches, 1.0,
                metadata_of(fmt::format("direct APCP {}h accumulation", n), {fh}, window));
}

}  // namespace

corvane_render::DiscreteColorScale temp2m_range_scale() {
  std::vector<double> levels(82);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    levels[i] = std::round(static_cast<double>(i) * 0.5 * 1000.0) / 1000.0;
  }
  static constexpr std::array<std::string_view, 9> kAnchors = {"#0f5575", "#6d8c77", "#f8eea2",
                                                               "#aa714d", "#5f0000", "#852c40",
                                                               "#b28f85", "#e7e0da", "#959391"};
  return explicit_scale(std::move(levels), corvane_render::lerp_hex(kAnchors, 81), ExtendMode::Max);
}

corvane_render::ColorScale windowed_color_scale(HrrrWindowedProduct product) {
  using corvane_render::ColorScale;
  using corvane_render::WeatherPalette;
  switch (windowed_product_info(product).family) {
    case WindowedFamily::Precipitation:
      return ColorScale{qpf::qpf_inches_scale()};
    case WindowedFamily::UpdraftHelicity:
      return ColorScale{corvane_render::WeatherPreset::Uh};
    case WindowedFamily::Wind10m:
      return ColorScale{explicit_scale(stepped_levels(10, 61, 1),
                                       corvane_render::weather_palette(WeatherPalette::Winds), ExtendMode::Both)};
    case WindowedFamily::Surface2m:
      break;
  }
  const Spec2m spec = spec_2m(product);
  const bool range = spec.stat == Stat2m::Range;
  switch (spec.var) {
    case Var2m::Temperature:
      if (range) return ColorScale{temp2m_range_scale()};
      return ColorScale{explicit_scale(stepped_levels(-50, 202, 0.5),
                                       corvane_render::temperature_palette_cropped_f(std::pair{-40.0, 120.0}, 201),
                                       ExtendMode::Both)};
    case Var2m::RelativeHumidity: {
      const auto levels = stepped_levels(0, 102, 1);
      return ColorScale{corvane_render::palette_scale(WeatherPalette::Rh, levels,
                                                      range ? ExtendMode::Max : ExtendMode::Both, std::nullopt)};
    }
    case Var2m::Dewpoint:
      if (range) return ColorScale{temp2m_range_scale()};
      return ColorScale{
          explicit_scale(stepped_levels(-40, 72, 1), corvane_render::dewpoint(90, 50), ExtendMode::Both)};
    case Var2m::Vpd:
      break;
  }
  return ColorScale{explicit_scale(range ? stepped_levels(0, 17, 2) : stepped_levels(0, 22, 2), vpd_colors(),
                                   ExtendMode::Max)};
}

double saturation_vapor_pressure_hpa(double celsius) {
  return 6.112 * std::exp(17.67 * celsius / (celsius + 243.5));
}

// ------------------------------------------------------------------------------ hour by hour

namespace {

// Points per task when an hour is folded: large enough that a task outweighs its scheduling.
constexpr std::size_t kFoldGrain = std::size_t{1} << 15;

template <class Body>
void for_points(std::size_t n, Body body) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kFoldGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      corvane_core::stop_if_interrupted();
                      body(r.begin(), r.end());
                    });
}

}  // namespace

struct WindowedReduction::Fold {
  enum class Op : std::uint8_t { Ready, Sum, Max, Direct, Surface };
  P product{};
  Op op = Op::Ready;
  std::vector<std::uint16_t> hours;  // ascending
  std::optional<std::expected<ComputedWindowedField, std::string>> ready;
  std::optional<std::string> error;         // the first hour that fails, as the collectors report it
  std::optional<std::string> length_error;  // the first field of the wrong length
  WindowGrid grid;
  bool started = false;
  std::vector<double> a;  // sum, maximum, the direct field, or the 2 m maximum
  std::vector<double> b;  // the 2 m minimum
  Spec2m spec{};
  const CollectorTexts* texts = nullptr;
  std::string_view units;
  double scale = 1.0;
  HrrrWindowedProductMetadata metadata;
  std::chrono::steady_clock::duration spent{};
  // Products that sum or take the maximum of the same field over the same hours (the run max and the
  // 0-24 h max at F024, say) fold it once: the first of them keeps the running values of all, the
  // others name it here and take a copy when the reduction finishes. Each still meets the probe and
  // ends abnormally on its own.
  Fold* leader = nullptr;
  std::vector<Fold*> followers;

  bool reads(std::uint16_t hour) const { return std::binary_search(hours.begin(), hours.end(), hour); }
  // Folds the hour into the running values; `failed` gets the first hour that fails.
  void fold_data(std::uint16_t hour, const WindowedHourEntries& entries, std::size_t n,
                 std::optional<std::string>& failed);
};

WindowedReduction::WindowedReduction(std::span<const HrrrWindowedProduct> products, std::uint16_t fh,
                                     const corvane_core::LatLonGrid& grid, const ApcpDecodeMap& apcp_at_fh,
                                     FoldProbe probe)
    : fh_(fh), grid_(grid), probe_(std::move(probe)) {
  for (const P product : products) {
    const auto start = std::chrono::steady_clock::now();
    auto f = std::make_unique<Fold>();
    f->product = product;
    switch (windowed_product_info(product).family) {
      case WindowedFamily::Precipitation: {
        const std::uint16_t n = qpf_window_hours(product, fh);
        f->ready = qpf_from_fh(product, fh, n, apcp_at_fh, grid);
        if (f->ready) break;
        f->op = Fold::Op::Sum;
        f->texts = &kApcpTexts;
        f->hours = product == P::QpfTotal ? hour_range(1, fh) : hour_range(int(fh) - int(n) + 1, fh);
        auto strategy = product == P::QpfTotal ? std::string("sum of all available hourly APCP increments")
                                               : fmt::format("sum of {} hourly APCP increments", n);
        std::optional<std::uint16_t> window;
        if (product != P::QpfTotal) window = n;
        f->metadata = metadata_of(std::move(strategy), f->hours, window);
        f->units = "in";
        break;
      }
      case WindowedFamily::UpdraftHelicity:
        f->texts = &kUhTexts;
        f->units = "m^2/s^2";
        if (product == P::Uh25km1h) {
          f->op = Fold::Op::Direct;
          f->hours = {fh};
          f->metadata = metadata_of("direct native 1-hour UH max", {fh}, 1);
        } else if (product == P::Uh25km3h) {
          f->op = Fold::Op::Max;
          f->hours = hour_range(int(fh) - 2, fh);
          f->metadata = metadata_of("max of native hourly UH maxima across trailing 3 hours", f->hours, 3);
        } else {
          f->op = Fold::Op::Max;
          f->hours = hour_range(1, fh);
          f->metadata = metadata_of("run max of native hourly UH maxima", f->hours, std::nullopt);
        }
        break;
      case WindowedFamily::Wind10m:
        f->texts = &kWindTexts;
        f->units = "kt";
        f->scale = 1.9438445;
        f->op = Fold::Op::Max;
        switch (product) {
          case P::Wind10m1hMax:
            f->op = Fold::Op::Direct;
            f->hours = {fh};
            f->metadata = metadata_of("direct native 1-hour 10 m wind max", {fh}, 1);
            break;
          case P::Wind10mRunMax:
            f->hours = hour_range(1, fh);
            f->metadata = metadata_of("run max of native hourly 10 m wind maxima", {}, std::nullopt);
            break;
          case P::Wind10m0to24hMax:
            f->hours = hour_range(1, 24);
            f->metadata = metadata_of("max of native hourly 10 m wind maxima across F001-F024", {}, 24);
            break;
          case P::Wind10m24to48hMax:
            f->hours = hour_range(25, 48);
            f->metadata = metadata_of("max of native hourly 10 m wind maxima across F025-F048", {}, 24);
            break;
          default:
            f->hours = hour_range(1, 48);
            f->metadata = metadata_of("max of native hourly 10 m wind maxima across F001-F048", {}, 48);
            break;
        }
        if (f->op == Fold::Op::Max) f->metadata.contributing_forecast_hours = f->hours;
        break;
      case WindowedFamily::Surface2m: {
        f->op = Fold::Op::Surface;
        f->spec = spec_2m(product);
        const Spec2m& spec = f->spec;
        f->hours = hour_range(spec.window.first, spec.window.last);
        f->units = var_units(spec.var);
        f->metadata = metadata_of(fmt::format("pointwise {} of hourly {} snapshots across {}", stat_text(spec.stat),
                                              var_text(spec.var), spec.window.label),
                                  f->hours, static_cast<std::uint16_t>(spec.window.last - spec.window.first + 1));
        break;
      }
    }
    if (f->op == Fold::Op::Sum || f->op == Fold::Op::Max) {
      const auto same = std::find_if(folds_.begin(), folds_.end(), [&f](const std::unique_ptr<Fold>& g) {
        return g->leader == nullptr && g->op == f->op && g->hours == f->hours &&
               windowed_product_info(g->product).family == windowed_product_info(f->product).family;
      });
      if (same != folds_.end()) {
        f->leader = same->get();
        (*same)->followers.push_back(f.get());
      }
    }
    f->spent = std::chrono::steady_clock::now() - start;
    folds_.push_back(std::move(f));
  }
}

WindowedReduction::~WindowedReduction() = default;

std::vector<std::uint16_t> WindowedReduction::hours_read() const {
  std::vector<std::uint16_t> out;
  for (const auto& f : folds_) {
    if (f->op != Fold::Op::Ready) out.insert(out.end(), f->hours.begin(), f->hours.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// The hourly field of a kind's entry, taken as collect_windows takes it; null after recording the
// failure in `error`.
template <class T, class Grid>
const WindowedFieldRecord* hourly_field(const std::expected<T, std::string>* entry, std::uint16_t hour,
                                        const CollectorTexts& texts, Grid& grid, std::optional<std::string>& error) {
  if (entry == nullptr) {
    error = fmt::format(fmt::runtime(texts.missing), hour);
    return nullptr;
  }
  if (!*entry) {
    error = entry->error();
    return nullptr;
  }
  if (auto other = grid.take(hour, (*entry)->identity.grid)) {
    error = std::move(*other);
    return nullptr;
  }
  const auto& fields = (*entry)->fields;
  const auto hourly =
      std::find_if(fields.begin(), fields.end(), [](const WindowedFieldRecord& r) { return r.window_hours == 1; });
  if (hourly == fields.end()) {
    error = fmt::format(fmt::runtime(texts.incomplete), hour, 1);
    return nullptr;
  }
  return &*hourly;
}

}  // namespace

void WindowedReduction::fold(std::uint16_t hour, const WindowedHourEntries& entries) {
  const std::size_t n = grid_.nx() * grid_.ny();
  for (auto& owned : folds_) {
    Fold& f = *owned;
    if (f.op == Fold::Op::Ready || f.leader != nullptr || !f.reads(hour)) continue;
    const auto start = std::chrono::steady_clock::now();
    // The hour is folded when one of the products sharing these running values still wants it.
    bool wanted = false;
    const auto probe = [&](Fold& member) {
      if (member.error) return;
      try {
        if (probe_) probe_(member.product, hour);
        wanted = true;
      } catch (const corvane_core::Interrupted&) {
        throw;  // a stop, not a fault of the product
      } catch (...) {
        member.error = "windowed worker panicked: " + corvane_core::fault_text(std::current_exception());
      }
    };
    probe(f);
    for (Fold* member : f.followers) probe(*member);
    if (wanted) {
      std::optional<std::string> failed;
      try {
        f.fold_data(hour, entries, n, failed);
      } catch (const corvane_core::Interrupted&) {
        throw;
      } catch (...) {
        // As a compute job that ended abnormally: the blocker of every product these values serve.
        failed = "windowed worker panicked: " + corvane_core::fault_text(std::current_exception());
      }
      if (failed) {
        for (Fold* member : f.followers) {
          if (!member->error) member->error = *failed;
        }
        if (!f.error) f.error = std::move(*failed);
      }
    }
    f.spent += std::chrono::steady_clock::now() - start;
  }
}

void WindowedReduction::Fold::fold_data(std::uint16_t hour, const WindowedHourEntries& entries, std::size_t n,
                                        std::optional<std::string>& failed) {
  if (op == Fold::Op::Surface) {
    auto in = hour_inputs_of(entries.snapshot, hour, spec.var);
    if (!in) {
      failed = std::move(in.error());
    } else if (auto other = grid.take(hour, (*entries.snapshot)->identity.grid)) {
      failed = std::move(*other);
    } else if (!length_error) {
      const bool want_max = spec.stat != Stat2m::Min;
      const bool want_min = spec.stat != Stat2m::Max;
      if (in->primary.size() != n) {
        length_error =
            want_max ? fmt::format("length mismatch for window_field: expected {}, got {}", n, in->primary.size())
                     : fmt::format("window_field length mismatch: expected {}, got {}", n, in->primary.size());
      } else {
        if (!started) {
          a.assign(want_max ? n : 0, kNaN);
          b.assign(want_min ? n : 0, kNaN);
          started = true;
        }
        const HourInputs whole = *in;
        const Var2m var = spec.var;
        double* hi = a.data();
        double* lo = b.data();
        for_points(n, [&](std::size_t first, std::size_t last) {
          HourInputs part = whole;
          part.primary = whole.primary.subspan(first, last - first);
          if (!whole.secondary.empty()) part.secondary = whole.secondary.subspan(first, last - first);
          if (!want_min) {
            fold_hour<true, false>(part, var, last - first, hi + first, nullptr);
          } else if (!want_max) {
            fold_hour<false, true>(part, var, last - first, nullptr, lo + first);
          } else {
            fold_hour<true, true>(part, var, last - first, hi + first, lo + first);
          }
        });
      }
    }
  } else {
    const WindowedFieldRecord* field = nullptr;
    switch (windowed_product_info(product).family) {
      case WindowedFamily::Precipitation:
        field = hourly_field(entries.apcp, hour, *texts, grid, failed);
        break;
      case WindowedFamily::UpdraftHelicity:
        field = hourly_field(entries.uh, hour, *texts, grid, failed);
        break;
      case WindowedFamily::Wind10m:
        field = hourly_field(entries.wind, hour, *texts, grid, failed);
        break;
      case WindowedFamily::Surface2m:
        break;
    }
    if (field != nullptr && !length_error) {
      const std::vector<double>& v = field->values;
      if (op == Fold::Op::Direct) {
        a = v;  // the grid shape is checked when the field is made
      } else if (v.size() != n) {
        length_error =
            corvane_calc::CalcError(corvane_calc::LengthMismatch{"window_field", n, v.size()}).message();
      } else {
        const bool sum = op == Fold::Op::Sum;
        if (!started) {
          a.assign(n, sum ? 0.0 : kNaN);
          started = true;
        }
        double* out = a.data();
        const double* in = v.data();
        if (sum) {
          for_points(n, [&](std::size_t first, std::size_t last) {
            for (std::size_t k = first; k < last; ++k) out[k] += in[k];
          });
        } else {
          for_points(n, [&](std::size_t first, std::size_t last) {
            fold_values<true, false>(last - first, out + first, nullptr, in + first);
          });
        }
      }
    }
  }
}

WindowedComputeResult WindowedReduction::finish() {
  WindowedComputeResult out;
  const std::size_t nx = grid_.nx(), ny = grid_.ny();
  // Before any product turns the shared running values into its own field.
  for (auto& owned : folds_) {
    Fold& f = *owned;
    if (f.leader == nullptr || f.error) continue;
    f.started = f.leader->started;
    f.length_error = f.leader->length_error;
    f.a = f.leader->a;
  }
  for (auto& owned : folds_) {
    Fold& f = *owned;
    const auto start = std::chrono::steady_clock::now();
    Made made = std::unexpected(std::string());
    try {
      if (f.op == Fold::Op::Ready) {
        made = std::move(*f.ready);
      } else if (f.error) {
        made = std::unexpected(std::move(*f.error));
      } else if (f.op == Fold::Op::Direct) {
        made = packed(f.product, f.units, grid_, f.a, f.scale, std::move(f.metadata));
      } else if (f.op != Fold::Op::Surface && f.hours.empty()) {
        made = std::unexpected(
            corvane_calc::CalcError(corvane_calc::EmptyWindowInputs{f.op == Fold::Op::Sum ? "sum" : "max"}).message());
      } else if (f.length_error) {
        made = std::unexpected(std::move(*f.length_error));
      } else if (f.op == Fold::Op::Sum) {
        for (double& v : f.a) v /= 25.4;
        made = packed(f.product, f.units, grid_, f.a, 1.0, std::move(f.metadata));
      } else if (f.op == Fold::Op::Max) {
        made = packed(f.product, f.units, grid_, f.a, f.scale, std::move(f.metadata));
      } else {
        const std::size_t n = nx * ny;
        const bool want_max = f.spec.stat != Stat2m::Min;
        const bool want_min = f.spec.stat != Stat2m::Max;
        if (!f.started) {
          f.a.assign(want_max ? n : 0, kNaN);
          f.b.assign(want_min ? n : 0, kNaN);
        }
        std::vector<double>& values = f.spec.stat == Stat2m::Min ? f.b : f.a;
        if (f.spec.stat == Stat2m::Range) {
          for (std::size_t k = 0; k < n; ++k) f.a[k] -= f.b[k];
        }
        made = packed(f.product, f.units, grid_, values, 1.0, std::move(f.metadata));
      }
    } catch (const corvane_core::Interrupted&) {
      throw;
    } catch (...) {
      made = std::unexpected("windowed worker panicked: " + corvane_core::fault_text(std::current_exception()));
    }
    f.a = {};
    f.b = {};
    f.spent += std::chrono::steady_clock::now() - start;
    if (made) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.spent).count();
      out.products.push_back(
          PreparedWindowedProduct{std::move(*made), static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), f.product});
    } else {
      out.blockers.push_back({f.product, std::move(made.error())});
    }
  }
  return out;
}

}  // namespace corvane_products::windowed
