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

// Every product once, on at most windowed_parallelism(products) threads. The error is only a
// thread the system would not start or join. `job` replaces compute_windowed_product in tests.
using WindowedComputeJob = std::function<std::expected<ComputedWindowedField, std::string>(
    HrrrWindowedProduct, std::uint16_t, const corvane_core::LatLonGrid&, const WindowedDecodeMaps&)>;
std::expected<WindowedComputeResult, std::string> compute_prepared_windowed_products(
    std::span<const HrrrWindowedProduct> products, std::uint16_t fh, const corvane_core::LatLonGrid& grid,
    const WindowedDecodeMaps& maps, const WindowedComputeJob& job = {}, std::size_t threads = 0);

}  // namespace corvane_products::windowed
