#pragma once

// The projected map render: the caller's arrays and a render spec become one map-renderer request
// (two with an overlay field), rendered, composited and written as a PNG at the spec's output path.
// Free of the interpreter; failures carry the Python exception kind they are raised as.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "products/arraymap/projection.hpp"
#include "products/arraymap/results.hpp"
#include "products/arraymap/spec.hpp"
#include "render/error.hpp"
#include "render/layout.hpp"
#include "render/rasterize.hpp"
#include "render/request.hpp"

namespace corvane_products::arraymap::render {

// A spec and arrays that do not fit together are a ValueError; the renderer, the PNG encoding and
// the file system fail with a RuntimeError carrying their display text.
struct RenderFailure {
  enum class Kind : std::uint8_t { Value, Runtime };
  Kind kind = Kind::Runtime;
  std::string message;

  static RenderFailure value(std::string message) { return {Kind::Value, std::move(message)}; }
  static RenderFailure runtime(std::string message) { return {Kind::Runtime, std::move(message)}; }
};

template <typename T>
using RenderResult = std::expected<T, RenderFailure>;

// The largest canvas a render takes: 2^28 pixels (16384 x 16384), the most the map renderer
// allocates its frame images for; a quarter of that under the plot styles that draw at twice the
// size. Larger canvases are refused before any projecting.
inline constexpr std::uint64_t kMaxCanvasPixels = std::uint64_t{1} << 28;
// The longest side a render takes, as in the other map lanes.
inline constexpr std::uint32_t kMaxCanvasSide = 16384;

RenderFailure to_runtime_error(const corvane_render::CorvaneRenderError& error);
RenderFailure io_error(const std::error_code& error);

// `settings` are the renderer's settings the entry read (the Python function, the wrfmap tool).
RenderResult<spec::ProjectedMapRenderMetadata> render_projected_map_impl(
    const spec::RenderSpec& spec, projection::ProjectedRenderArrays arrays,
    const corvane_render::RenderSettings& settings);

// The renderer's colour scale of a spec scale: a palette scale with the palette's whole colour list.
corvane_render::ColorScale color_scale_from_spec(const spec::ScaleSpec& scale);

RenderResult<void> add_contour_layer(corvane_render::MapRenderRequest& request,
                                     const corvane_render::LatLonGrid& grid, const spec::RenderSpec& spec,
                                     const projection::Array2Data& values);
RenderResult<void> add_wind_barbs(corvane_render::MapRenderRequest& request,
                                  const corvane_render::LatLonGrid& grid, const spec::RenderSpec& spec,
                                  const projection::Array2Data& u, const projection::Array2Data& v);
RenderResult<corvane_render::MapRenderRequest> build_overlay_request(const spec::RenderSpec& spec,
                                                                     const corvane_render::LatLonGrid& grid,
                                                                     std::vector<float> overlay_values,
                                                                     const corvane_render::ProjectedDomain& domain,
                                                                     const spec::OverlaySpec& overlay);

// Pixels within 6 steps of white (red, green and blue distances summed; alpha not looked at)
// become fully transparent.
void strip_overlay_background(corvane_render::RgbaImage& image);
// Source-over of non-premultiplied colours in single precision, on the rows and columns both have.
void alpha_composite(corvane_render::RgbaImage& base, const corvane_render::RgbaImage& overlay);
// The overlay's own colours and coverage from its two renders, over transparent black (`on_dark`,
// changed in place) and over the opaque grey `light`: the renderer lays every colour over the canvas
// and leaves the pixel opaque.
void recover_overlay_alpha(corvane_render::RgbaImage& on_dark, const corvane_render::RgbaImage& on_light,
                           std::uint8_t light);
// The renderer's layout of `request`'s canvas: map frame, colour bar and title band.
corvane_render::RenderLayout map_layout(const corvane_render::MapRenderRequest& request,
                                        corvane_render::StaticPlotStyle style);
// The map frame in the output's pixels as the renderer draws `request` under `settings`' plot style.
projection::FrameRect drawn_map_frame(const corvane_render::MapRenderRequest& request,
                                      const corvane_render::RenderSettings& settings);
// Every pixel outside the map frame of `request`'s canvas layout becomes fully transparent.
void clear_outside_map_frame(corvane_render::RgbaImage& image, const corvane_render::MapRenderRequest& request,
                             corvane_render::StaticPlotStyle style);

// Parent folders created, then the PNG (IHDR, IDAT, IEND; deflate level 6) written by the rule for
// caller-chosen outputs (corvane_core::write_output_file): a file (or a link to one) is replaced whole
// through a temporary, a device or a read pipe receives it; a folder is a RuntimeError naming the path,
// a socket, a block device or a pipe nobody reads a ValueError naming it.
RenderResult<void> write_png(const std::filesystem::path& path, const corvane_render::RgbaImage& image);

}  // namespace corvane_products::arraymap::render
