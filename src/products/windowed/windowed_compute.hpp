#pragma once
// The windowed products computed once per model hour for every domain: the hourly fields of each
// product's window folded point by point into running sums, maxima and minima as the hours stream
// past, converted to display units and packed with the title, colour scale and an account of how the
// field was made. A product whose inputs fail, or whose fold ends abnormally, is a blocker of that
// product alone.
//
// Missing data stays missing: a point with no finite input is NaN in a minimum, maximum and range,
// and a vapour-pressure deficit without a temperature or dewpoint value is NaN, not 0.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/grid.hpp"
#include "products/windowed/windowed_catalogue.hpp"
#include "products/windowed/windowed_lane.hpp"
#include "products/windowed/windowed_records.hpp"
#include "render/request.hpp"

namespace corvane_products::windowed {

struct ComputedWindowedField {
  corvane_core::Field2D field;  // named with the product slug, display units, on the batch grid
  std::string title;
  HrrrWindowedProductMetadata metadata;
  corvane_render::ColorScale color_scale;
};

struct PreparedWindowedProduct {
  ComputedWindowedField computed;
  std::uint64_t compute_ms = 0;
  HrrrWindowedProduct product{};
};

template <class T>
using WindowedDecodeMap = std::map<std::uint16_t, std::expected<T, std::string>>;
using ApcpDecodeMap = WindowedDecodeMap<HrrrApcpDecode>;
using UhDecodeMap = WindowedDecodeMap<HrrrUhDecode>;
using Wind10mDecodeMap = WindowedDecodeMap<HrrrWind10mMaxDecode>;
using SnapshotDecodeMap = WindowedDecodeMap<HrrrSurfaceSnapshotDecode>;

corvane_render::DiscreteColorScale temp2m_range_scale();
// The colour scale every product is filled with.
corvane_render::ColorScale windowed_color_scale(HrrrWindowedProduct product);

// Saturation vapour pressure (hPa) over water at `celsius`.
double saturation_vapor_pressure_hpa(double celsius);

// saturation_vapor_pressure_hpa(kelvin - 273.15) with the same bits, remembered per input.
class SaturationPressureMemo {
 public:
  SaturationPressureMemo();
  double of_kelvin(double kelvin) {
    const std::uint64_t key = std::bit_cast<std::uint64_t>(kelvin);
    // Multiplicative hashing: the slot is the product's top bits, which every bit of the key moves.
    Slot& s = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
    if (s.key != key) {
      s.key = key;
      s.value = saturation_vapor_pressure_hpa(kelvin - 273.15);
    }
    return s.value;
  }
  // The calling thread's memo.
  static SaturationPressureMemo& of_this_thread();

  static constexpr unsigned kSlotBits = 12;

 private:
  struct Slot {
    std::uint64_t key;
    double value;
  };
  std::array<Slot, std::size_t{1} << kSlotBits> slots_;
};

struct WindowedComputeResult {
  std::vector<PreparedWindowedProduct> products;  // computed, in request order
  std::vector<HrrrWindowedBlocker> blockers;      // the others, in request order
};

// One hour's entries of the four kinds as the hour streams past: null when the hour was not loaded
// for that kind (a product reading it then fails with the kind's "missing" text, as a decode map
// without the hour does).
struct WindowedHourEntries {
  const std::expected<HrrrApcpDecode, std::string>* apcp = nullptr;
  const std::expected<HrrrUhDecode, std::string>* uh = nullptr;
  const std::expected<HrrrWind10mMaxDecode, std::string>* wind = nullptr;
  const std::expected<HrrrSurfaceSnapshotDecode, std::string>* snapshot = nullptr;
};

// The products reduced hour by hour: each hour's fields are folded into the products' running sums,
// maxima and minima as the hour arrives, so no window's hours need be held together. Hours must
// arrive in ascending order; each product folds its own hours in that order, so a sum adds its hours
// in hour order. A product fails with the first hour of its window whose entry is missing, failed,
// on another grid than the window's first hour or without the field; failing that, with the first
// field of the wrong length; a window without hours fails as an empty reduction.
//
// The QPF products are decided against `apcp_at_fh` (the decode of fh) when the reduction is made:
// one with a direct accumulation is made at once, the others sum the hourly fields streamed later.
class WindowedReduction {
 public:
  // Called inside each product's guarded fold of an hour before the hour is read; tests throw from it
  // to see one product's abnormal end block that product alone.
  using FoldProbe = std::function<void(HrrrWindowedProduct, std::uint16_t hour)>;

  WindowedReduction(std::span<const HrrrWindowedProduct> products, std::uint16_t fh,
                    const corvane_core::LatLonGrid& grid, const ApcpDecodeMap& apcp_at_fh, FoldProbe probe = {});
  ~WindowedReduction();
  WindowedReduction(const WindowedReduction&) = delete;
  WindowedReduction& operator=(const WindowedReduction&) = delete;

  // Every hour some product reads, ascending: an hour no kind loaded must still pass by, so that a
  // product reading it fails with the "missing" text.
  std::vector<std::uint16_t> hours_read() const;
  // Folds one hour into every product whose window holds it; the points are shared out over the
  // calling thread's task arena.
  void fold(std::uint16_t hour, const WindowedHourEntries& entries);
  // The products in order: computed, or blocked with the reason.
  WindowedComputeResult finish();

 private:
  struct Fold;
  std::vector<std::unique_ptr<Fold>> folds_;
  std::uint16_t fh_;
  const corvane_core::LatLonGrid& grid_;
  FoldProbe probe_;
};

}  // namespace corvane_products::windowed
