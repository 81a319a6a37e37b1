#pragma once
// The windowed products computed once per model hour for every domain: the hourly fields of each
// product's window picked out of the per-hour decodes (borrowed, never copied), reduced point by
// point (sum, maximum, minimum, range), converted to display units and packed with the title,
// colour scale and an account of how the field was made. One job per product on bounded threads;
// a product whose inputs fail, or whose job ends abnormally, is a blocker of that product alone.
//
// Missing data stays missing: a point with no finite input is NaN in a minimum, maximum and range,
// and a vapour-pressure deficit without a temperature or dewpoint value is NaN, not 0.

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

// The four decode maps of one hour's preparation, borrowed.
struct WindowedDecodeMaps {
  const ApcpDecodeMap& apcp;
  const UhDecodeMap& uh;
  const Wind10mDecodeMap& wind;
  const SnapshotDecodeMap& snapshot;
};

using WindowView = std::span<const double>;

// The hourly (1-hour window) field of each hour, in the hour list's order.
std::expected<std::vector<WindowView>, std::string> collect_apcp_windows(const ApcpDecodeMap& decodes,
                                                                         std::span<const std::uint16_t> hours);
std::expected<std::vector<WindowView>, std::string> collect_uh_windows(const UhDecodeMap& decodes,
                                                                       std::span<const std::uint16_t> hours);
std::expected<std::vector<WindowView>, std::string> collect_wind10m_windows(
    const Wind10mDecodeMap& decodes, std::span<const std::uint16_t> hours);

// Point-wise minimum; a NaN never wins, a point NaN in every field is NaN.
std::expected<std::vector<double>, std::string> min_window_fields(std::size_t nx, std::size_t ny,
                                                                  std::span<const WindowView> fields);

// The QPF product (inches) at `fh`: one accumulation message of exactly the window's length, or the
// sum of the window's hourly increments.
std::expected<ComputedWindowedField, std::string> compute_qpf_product(HrrrWindowedProduct product,
                                                                      std::uint16_t fh,
                                                                      const ApcpDecodeMap& apcp,
                                                                      const corvane_core::LatLonGrid& grid);

corvane_render::DiscreteColorScale temp2m_range_scale();
// The colour scale every product is filled with.
corvane_render::ColorScale windowed_color_scale(HrrrWindowedProduct product);

// Saturation vapour pressure (hPa) over water at `celsius`.
double saturation_vapor_pressure_hpa(double celsius);

// One product's compute job: its field, or the reason it cannot be made.
std::expected<ComputedWindowedField, std::string> compute_windowed_product(
    HrrrWindowedProduct product, std::uint16_t fh, const corvane_core::LatLonGrid& grid,
    const WindowedDecodeMaps& maps);

struct WindowedComputeResult {
  std::vector<PreparedWindowedProduct> products;  // computed, in request order
  std::vector<HrrrWindowedBlocker> blockers;      // the others, in request order
};

// Every product once, on at most `threads` threads (0: half the processors). The error is only a
// thread the system would not start or join. `job` replaces compute_windowed_product in tests.
using WindowedComputeJob = std::function<std::expected<ComputedWindowedField, std::string>(
    HrrrWindowedProduct, std::uint16_t, const corvane_core::LatLonGrid&, const WindowedDecodeMaps&)>;
std::expected<WindowedComputeResult, std::string> compute_prepared_windowed_products(
    std::span<const HrrrWindowedProduct> products, std::uint16_t fh, const corvane_core::LatLonGrid& grid,
    const WindowedDecodeMaps& maps, const WindowedComputeJob& job = {}, std::size_t threads = 0);

// One hour's entries of the four kinds as the hour streams past: null when the hour was not loaded
// for that kind (a product reading it then fails with the kind's "missing" text, as a decode map
// without the hour does).
struct WindowedHourEntries {
  const std::expected<HrrrApcpDecode, std::string>* apcp = nullptr;
  const std::expected<HrrrUhDecode, std::string>* uh = nullptr;
  const std::expected<HrrrWind10mMaxDecode, std::string>* wind = nullptr;
  const std::expected<HrrrSurfaceSnapshotDecode, std::string>* snapshot = nullptr;
};

// The products of compute_prepared_windowed_products reduced hour by hour: each hour's fields are
// folded into the products' running sums, maxima and minima as the hour arrives, so no window's
// hours need be held together. Hours must arrive in ascending order; each product folds its own
// hours in that order, so a sum adds its hours in the same order as sum_window_fields and every value
// is the one the whole-window reduction gives. Failures are those of the whole-window reduction,
// in the same precedence: the first hour whose entry is missing, failed, on another grid or without
// the field, then the first field of the wrong length.
//
// The QPF products are decided against `apcp_at_fh` (the decode of fh) when the reduction is made:
// one with a direct accumulation is made at once, the others sum the hourly fields streamed later.
class WindowedReduction {
 public:
  WindowedReduction(std::span<const HrrrWindowedProduct> products, std::uint16_t fh,
                    const corvane_core::LatLonGrid& grid, const ApcpDecodeMap& apcp_at_fh);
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
};

}  // namespace corvane_products::windowed
