#pragma once
// The direct lane's render request: one plot recipe and the batch's cropped fields become the map
// request a forecaster expects (display units, the operational colour scale, contours, barbs and
// streamlines, terrain over below-ground points of pressure charts, optional vector bands), with
// the per-batch caches the render threads share.

#include <cstdint>
#include <expected>
#include <mutex>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/grid.hpp"
#include "core/selector.hpp"
#include "io/earth2_selector.hpp"
#include "models/recipe.hpp"
#include "products/frame/presentation_frame.hpp"
#include "products/frame/render_settings.hpp"
#include "products/runtime/runtime_error.hpp"
#include "render/projected_map.hpp"
#include "render/request.hpp"

namespace corvane_products::direct {

using FieldMap = std::unordered_map<corvane_core::FieldSelector, corvane_core::SelectedField2D>;
using PreparedFieldMap = std::map<corvane_core::FieldSelector, corvane_core::SelectedField2D>;

// The fields a map is drawn from, read where they lie: the batch's cut fields, or the prepared ones
// when nothing needed cutting (a copy would only double tens of megabytes per 3 km field).
class FieldsView {
 public:
  FieldsView(const FieldMap& fields) : cut_(&fields) {}             // NOLINT(google-explicit-constructor)
  FieldsView(const PreparedFieldMap& fields) : prepared_(&fields) {}  // NOLINT(google-explicit-constructor)

  const corvane_core::SelectedField2D* find(const corvane_core::FieldSelector& selector) const {
    if (cut_ != nullptr) {
      const auto it = cut_->find(selector);
      return it == cut_->end() ? nullptr : &it->second;
    }
    const auto it = prepared_->find(selector);
    return it == prepared_->end() ? nullptr : &it->second;
  }
  bool empty() const { return cut_ != nullptr ? cut_->empty() : prepared_->empty(); }

 private:
  const FieldMap* cut_ = nullptr;
  const PreparedFieldMap* prepared_ = nullptr;
};
using EnsembleSelector = std::optional<corvane_io::earth2_archive::Earth2EnsembleSelector>;

// A map shared by render threads: one look-up or one insert under the lock, values computed outside
// it; the first insert of a key wins and every caller gets that entry.
template <class Key, class Value, class Hash = std::hash<Key>>
class SharedCache {
 public:
  std::optional<Value> find(const Key& key) const {
    std::lock_guard lock(mutex_);
    const auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  Value insert_or_get(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    return map_.try_emplace(key, std::move(value)).first->second;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<Key, Value, Hash> map_;
};

struct BarbStrideCacheKey {
  corvane_core::FieldSelector u;
  corvane_core::FieldSelector v;
  BoundsBox bounds;
  // Bounds compare bitwise.
  friend bool operator==(const BarbStrideCacheKey& a, const BarbStrideCacheKey& b);
};
struct BarbStrideCacheKeyHash {
  std::size_t operator()(const BarbStrideCacheKey& key) const;
};

using ContourCache = SharedCache<corvane_core::FieldSelector, std::optional<corvane_render::ContourLayer>>;
using StrideCache =
    SharedCache<BarbStrideCacheKey, std::pair<std::size_t, std::size_t>, BarbStrideCacheKeyHash>;
using BarbLayerCache =
    SharedCache<BarbStrideCacheKey, std::vector<corvane_render::WindBarbLayer>, BarbStrideCacheKeyHash>;
using StreamlineLayerCache =
    SharedCache<BarbStrideCacheKey, std::vector<corvane_render::WindStreamlineLayer>, BarbStrideCacheKeyHash>;

// The four caches of one batch.
struct RenderCaches {
  ContourCache contours;
  BarbLayerCache barbs;
  StreamlineLayerCache streamlines;
  StrideCache strides;
};

// Contour layers.
std::optional<corvane_render::ContourLayer> cached_contour_layer(const corvane_core::FieldSelector& selector,
                                                                 std::span<const float> values,
                                                                 ContourCache& cache);
std::vector<corvane_render::ContourLayer> build_contour_layers(const corvane_models::PlotRecipe& recipe,
                                                               FieldsView fields, ContourCache& cache);

// Strides. `bounds` is the frame the map shows (the window scan); `domain`, when given, the domain
// that frame was widened from, whose class picks the near-global row (else `bounds` is the domain).
// One batch draws one domain, so the cache key holds the frame only.
std::pair<std::size_t, std::size_t> cached_barb_strides(
    const corvane_core::FieldSelector& u, const corvane_core::FieldSelector& v,
    const corvane_core::LatLonGrid& grid, const BoundsBox& bounds, StrideCache& cache,
    const std::optional<BoundsBox>& domain = std::nullopt, const WindLayerSettings& wind = {});
std::pair<std::size_t, std::size_t> cached_streamline_strides(
    const corvane_core::FieldSelector& u, const corvane_core::FieldSelector& v,
    const corvane_core::LatLonGrid& grid, const BoundsBox& bounds, StrideCache& cache,
    const std::optional<BoundsBox>& domain = std::nullopt, const WindLayerSettings& wind = {});

// Fill conversion and visual mode.
bool is_statistic_selector(const EnsembleSelector& ensemble);  // std, min or max
corvane_core::Field2D convert_filled_field_with_ensemble(corvane_models::RenderStyle style,
                                                         const corvane_core::SelectedField2D& field,
                                                         const EnsembleSelector& ensemble);
std::expected<corvane_core::Field2D, corvane_core::CorvaneError> wind_speed_fill(
    std::string_view slug, const corvane_core::SelectedField2D& u, const corvane_core::SelectedField2D& v);
corvane_render::ProductVisualMode visual_mode_for_direct_recipe(
    const corvane_models::PlotRecipe& recipe, corvane_core::VerticalSelector::Kind fill_vertical,
    bool contour_only);
corvane_render::DiscreteColorScale ensemble_spread_scale(std::span<const float> values);

// Below-ground masking and vector bands, applied to a finished request.
void apply_below_ground_mask(corvane_render::MapRenderRequest& request, FieldsView fields,
                             const corvane_core::FieldSelector& fill_selector);
std::expected<void, RuntimeError> apply_vector_band_fill(corvane_render::MapRenderRequest& request,
                                                         std::uint8_t fill_geometry_mode,
                                                         std::size_t band_density);

struct DirectRenderRequest {
  corvane_render::MapRenderRequest request;
  std::uint64_t field_prepare_ms = 0;
  std::uint64_t contour_prepare_ms = 0;
  std::uint64_t barb_prepare_ms = 0;
};

// `bounds` is the frame the map shows; `domain`, when given, the requested domain it was widened
// from (else `bounds` is the domain): the near-global settings follow the domain's class. `lane`
// gives the barbs, stream lines, title suffix, chrome scale and supersampling.
std::expected<DirectRenderRequest, RuntimeError> build_render_request(
    const corvane_models::PlotRecipe& recipe, const corvane_core::SelectedField2D& fill,
    FieldsView fields, corvane_render::ProjectedMap map, const BoundsBox& bounds, std::uint32_t width,
    std::uint32_t height, RenderCaches& caches, std::uint8_t fill_geometry_mode, std::size_t band_density,
    const EnsembleSelector& ensemble, const std::optional<BoundsBox>& domain = std::nullopt,
    const LaneSettings& lane = {});

}  // namespace corvane_products::direct
