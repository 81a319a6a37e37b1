#include "products/arraymap/render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/interrupt.hpp"
#include "render/layout.hpp"
#include "render/png.hpp"
#include "render/presentation.hpp"
#include "render/render.hpp"
#include "render/weather.hpp"
#include "render/settings.hpp"

namespace corvane_products::arraymap::render {

namespace cr = corvane_render;
using projection::Array2Data;

RenderFailure to_runtime_error(const cr::CorvaneRenderError& error) {
  return RenderFailure::runtime(error.message());
}

RenderFailure io_error(const std::error_code& error) {
  return RenderFailure::runtime(error.message());
}

namespace {

// The overlay's second background: light, but not opaque white, which the renderer reads as its
// plot style's own background.
constexpr cr::Rgba kLightBackground{254, 254, 254, 255};

// The frame the map products draw round a map: inset 5, opaque black, 3 pixels, clipping, with
// title and colour bar laid on it.
std::optional<cr::DomainFrame> domain_frame_of(const spec::RenderSpec& spec) {
  if (spec.domain_frame == false) return std::nullopt;
  return cr::DomainFrame{5, cr::Rgba{0, 0, 0, 255}, 3, true, true, true};
}

// A folder is where a file was asked for, which the operating system refuses (RuntimeError with its
// text); the other kinds are outputs a map cannot go to (ValueError).
RenderFailure output_refused(const std::filesystem::path& path,
                             const corvane_core::InPlaceWriteError& refused) {
  if (refused.folder()) {
    return RenderFailure::runtime(fmt::format("output path {} is a folder: {}", path.string(),
                                              corvane_core::os_error_text(refused.code)));
  }
  return RenderFailure::value(fmt::format("output path {} is {}", path.string(), refused.refused));
}

RenderResult<cr::Field2D> make_field(std::string name, std::string units, const cr::LatLonGrid& grid,
                                     std::vector<float> values) {
  auto field = cr::Field2D::make(std::move(name), std::move(units), grid, std::move(values));
  if (!field) return std::unexpected(to_runtime_error(field.error()));
  return std::move(*field);
}

}  // namespace

cr::ColorScale color_scale_from_spec(const spec::ScaleSpec& scale) {
  if (const auto* p = std::get_if<spec::PaletteScale>(&scale.value)) {
    return cr::ColorScale{cr::palette_scale(spec::renderer_palette(p->palette), p->levels, p->extend,
                                            p->mask_below)};
  }
  const auto& d = std::get<spec::DiscreteScale>(scale.value);
  return cr::ColorScale{cr::DiscreteColorScale{d.mask_below, d.levels, d.colors, d.extend}};
}

RenderResult<void> add_contour_layer(cr::MapRenderRequest& request, const cr::LatLonGrid& grid,
                                     const spec::RenderSpec& spec, const Array2Data& values) {
  if (!spec.contour) return std::unexpected(RenderFailure::value("Contour field provided without contour spec"));
  auto field = make_field(fmt::format("{} Contours", spec.product_key), spec.field_units, grid, values.to_f32());
  if (!field) return std::unexpected(field.error());
  const cr::ContourStyle style = spec.contour->style.value_or(cr::ContourStyle{});
  auto added = request.add_contour_field(*field, spec.contour->levels, style);
  if (!added) return std::unexpected(to_runtime_error(added.error()));
  return {};
}

RenderResult<void> add_wind_barbs(cr::MapRenderRequest& request, const cr::LatLonGrid& grid,
                                  const spec::RenderSpec& spec, const Array2Data& u, const Array2Data& v) {
  const cr::WindBarbStyle style =
      spec.wind_barbs.value_or(cr::WindBarbStyle{8, 8, cr::Rgba{0, 0, 0, 255}, 1, 20.0});
  // Barbs are drawn in knots whatever the field's units: callers convert.
  auto u_field = make_field(fmt::format("{} Wind U", spec.product_key), "kt", grid, u.to_f32());
  if (!u_field) return std::unexpected(u_field.error());
  auto v_field = make_field(fmt::format("{} Wind V", spec.product_key), "kt", grid, v.to_f32());
  if (!v_field) return std::unexpected(v_field.error());
  auto added = request.add_wind_barbs(*u_field, *v_field, style);
  if (!added) return std::unexpected(to_runtime_error(added.error()));
  return {};
}

RenderResult<cr::MapRenderRequest> build_overlay_request(const spec::RenderSpec& spec,
                                                         const cr::LatLonGrid& grid,
                                                         std::vector<float> overlay_values,
                                                         const cr::ProjectedDomain& domain,
                                                         const spec::OverlaySpec& overlay) {
  auto field = make_field(fmt::format("{} Overlay", spec.product_key), spec.field_units, grid,
                          std::move(overlay_values));
  if (!field) return std::unexpected(field.error());
  auto request = cr::MapRenderRequest::base(std::move(*field), color_scale_from_spec(overlay.scale));
  request.colorbar_tick_step = std::nullopt;
  request.title = std::string();
  request.subtitle_left = std::string();
  request.subtitle_center = std::string();
  request.subtitle_right = std::string();
  request.show_colorbar = false;
  request.background = cr::Rgba{0, 0, 0, 0};
  request.visual_mode = overlay.visual_mode.value_or(cr::ProductVisualMode::OverlayAnalysis);
  request.width = spec.width.value_or(1100);
  request.height = spec.height.value_or(850);
  request.domain_frame = domain_frame_of(spec);
  request.projected_domain = domain;
  return request;
}

void strip_overlay_background(cr::RgbaImage& image) {
  auto& px = image.pixels;
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    const int distance = (255 - px[i]) + (255 - px[i + 1]) + (255 - px[i + 2]);
    if (distance < 7) std::memset(&px[i], 0, 4);
  }
}

namespace {

std::uint8_t channel(float v) {
  const float r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

void alpha_composite(cr::RgbaImage& base, const cr::RgbaImage& overlay) {
  const std::uint32_t w = std::min(base.width, overlay.width);
  const std::uint32_t h = std::min(base.height, overlay.height);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* o = overlay.at(x, y);
      const float sa = static_cast<float>(o[3]) / 255.0f;
      if (sa <= 0.0f) continue;
      std::uint8_t* b = base.at(x, y);
      const float da = static_cast<float>(b[3]) / 255.0f;
      const float oa = sa + da * (1.0f - sa);
      for (int c = 0; c < 3; ++c) {
        if (oa <= 0.0f) {
          b[c] = 0;
          continue;
        }
        const float mixed = ((static_cast<float>(o[c]) / 255.0f) * sa +
                             (static_cast<float>(b[c]) / 255.0f) * da * (1.0f - sa)) /
                            oa * 255.0f;
        b[c] = channel(mixed);
      }
      b[3] = channel(oa * 255.0f);
    }
  }
}

void recover_overlay_alpha(cr::RgbaImage& on_dark, const cr::RgbaImage& on_light, std::uint8_t light) {
  if (on_dark.pixels.size() != on_light.pixels.size() || light == 0) return;
  const float level = static_cast<float>(light);
  auto& px = on_dark.pixels;
  const auto& lp = on_light.pixels;
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
    // Over black a pixel is c * a; over the light grey L it is c * a + L * (1 - a).
    float shown = 0.0f;
    for (int c = 0; c < 3; ++c) shown += static_cast<float>(lp[i + c]) - static_cast<float>(px[i + c]);
    const float a = std::clamp(1.0f - shown / (3.0f * level), 0.0f, 1.0f);
    if (px[i + 3] == 0 || a <= 0.0f) {
      std::memset(&px[i], 0, 4);
      continue;
    }
    for (int c = 0; c < 3; ++c) px[i + c] = channel(static_cast<float>(px[i + c]) / a);
    px[i + 3] = channel(a * 255.0f);
  }
}

cr::RenderLayout map_layout(const cr::MapRenderRequest& request, cr::StaticPlotStyle style) {
  // The renderer's own layout for the request's canvas and chrome.
  const auto presentation = cr::RenderPresentation::for_mode_with_style(request.visual_mode, style);
  // Without title texts the renderer titles the map with its field's name.
  const bool has_text = request.title || request.subtitle_left || request.subtitle_center ||
                        request.subtitle_right || !request.field.name.empty();
  auto layout = cr::compute_layout(request.width, request.height, request.show_colorbar, has_text,
                                   cr::ChromeMetrics::of(presentation),
                                   cr::resolve_chrome_scale(request.chrome_scale, request.width, request.height));
  if (request.domain_frame && request.show_colorbar && !presentation.colorbar_right) {
    cr::shorten_for_domain_frame(layout);
  }
  return layout;
}

projection::FrameRect drawn_map_frame(const cr::MapRenderRequest& request, const cr::RenderSettings& settings) {
  // As the renderer lays the frame out: its mode, its title (the field's name when the request has
  // none), and under a supersampling style the layout of the larger canvas brought back down.
  const cr::ProductVisualMode mode =
      cr::is_contour_only(request) ? cr::ProductVisualMode::OverlayAnalysis : request.visual_mode;
  const auto presentation = cr::RenderPresentation::for_mode_with_style(mode, settings.plot_style);
  const bool has_text = request.title || request.subtitle_left || request.subtitle_center ||
                        request.subtitle_right || !request.field.name.empty();
  const std::uint32_t f =
      std::max({request.supersample_factor, cr::style_min_supersample(settings.plot_style), 1u});
  const float scale = cr::resolve_chrome_scale(request.chrome_scale, request.width, request.height);
  auto layout = cr::compute_layout(request.width * f, request.height * f, request.show_colorbar, has_text,
                                   cr::ChromeMetrics::of(presentation), scale * static_cast<float>(f));
  if (request.domain_frame && request.show_colorbar && !presentation.colorbar_right) {
    cr::shorten_for_domain_frame(layout);
  }
  auto down = [f](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(v) / static_cast<double>(f)));
  };
  const std::uint32_t left = down(layout.map_x), top = down(layout.map_y);
  return {left, top, down(layout.map_x + layout.map_w) - left, down(layout.map_y + layout.map_h) - top};
}

void clear_outside_map_frame(cr::RgbaImage& image, const cr::MapRenderRequest& request,
                             cr::StaticPlotStyle style) {
  const cr::RenderLayout layout = map_layout(request, style);
  const std::uint64_t x0 = layout.map_x, y0 = layout.map_y;
  const std::uint64_t x1 = x0 + layout.map_w, y1 = y0 + layout.map_h;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const bool row_inside = y >= y0 && y < y1;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (row_inside && x >= x0 && x < x1) continue;
      std::memset(image.at(x, y), 0, 4);
    }
  }
}

RenderResult<void> write_png(const std::filesystem::path& path, const cr::RgbaImage& image) {
  // Once made, the folders stay whatever the write meets: another call may be writing there by then.
  if (path.has_parent_path()) {
    if (const std::error_code failed = corvane_core::create_folders(path.parent_path())) {
      return std::unexpected(RenderFailure::runtime(
          corvane_core::cannot_create_folder_text("output folder", path.parent_path(), failed)));
    }
  }
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.pixels.size() != expected) {
    return std::unexpected(
        RenderFailure::runtime(fmt::format("Invalid buffer length: expected {} got {} for {}x{} image", expected,
                                           image.pixels.size(), image.width, image.height)));
  }
  const auto write_failure = [&](std::error_code code) {
    return std::unexpected(to_runtime_error(cr::render_error::WriteFile{path.string(), code}));
  };
  // An empty canvas has no PNG form.
  if (image.width == 0 || image.height == 0)
    return write_failure(std::make_error_code(std::errc::invalid_argument));
  const auto [bytes, encode_ms] = cr::encode_rgba_png_profile_with_options(image, cr::PngWriteOptions{});
  if (auto written = corvane_core::write_output_file(path, bytes, 0666); !written) {
    if (!written.error().refused.empty()) return std::unexpected(output_refused(path, written.error()));
    return write_failure(written.error().code);
  }
  return {};
}

namespace {

RenderResult<spec::ProjectedMapRenderMetadata> render_projected_map_steps(const spec::RenderSpec& spec,
                                                                          projection::ProjectedRenderArrays& arrays,
                                                                          const cr::RenderSettings& settings) {
  using corvane_core::stop_if_interrupted;
  // Spec and arrays fit together before anything is projected or drawn.
  if (arrays.contour_field) {
    if (auto ok = projection::ensure_same_shape("contour_field", arrays.field, *arrays.contour_field); !ok) {
      return std::unexpected(RenderFailure::value(ok.error().message()));
    }
  }
  if (arrays.overlay_field) {
    if (auto ok = projection::ensure_same_shape("overlay_field", arrays.field, *arrays.overlay_field); !ok) {
      return std::unexpected(RenderFailure::value(ok.error().message()));
    }
    if (!spec.overlay) return std::unexpected(RenderFailure::value("Overlay field provided without overlay spec"));
  }
  if (arrays.wind_u.has_value() != arrays.wind_v.has_value()) {
    return std::unexpected(RenderFailure::value("wind_u and wind_v must both be provided or both be omitted"));
  }
  if (arrays.wind_u) {
    if (auto ok = projection::ensure_same_shape("wind_u", arrays.field, *arrays.wind_u); !ok) {
      return std::unexpected(RenderFailure::value(ok.error().message()));
    }
    if (auto ok = projection::ensure_same_shape("wind_v", arrays.field, *arrays.wind_v); !ok) {
      return std::unexpected(RenderFailure::value(ok.error().message()));
    }
  }

  const spec::ProjectedSurfaceSpec surface_spec = spec.surface();
  const std::uint32_t width = spec.width.value_or(1100);
  const std::uint32_t height = spec.height.value_or(850);
  // Named as the other map lanes name it, before a zero side reaches the PNG writer as an I/O error.
  for (const auto& [key, side] : {std::pair{"width", width}, std::pair{"height", height}}) {
    if (side == 0 || side > kMaxCanvasSide) {
      return std::unexpected(RenderFailure::value(
          fmt::format("{} must be between 1 and {} pixels, got {}", key, kMaxCanvasSide, side)));
    }
  }
  // Plot styles that draw at twice the size and scale down leave a quarter of the limit.
  const std::uint64_t factor = std::max<std::uint32_t>(cr::style_min_supersample(settings.plot_style), 1);
  const std::uint64_t limit = kMaxCanvasPixels / (factor * factor);
  if (std::uint64_t{width} * height > limit) {
    return std::unexpected(RenderFailure::value(
        fmt::format("canvas {}x{} exceeds the limit of {} pixels for a projected map", width, height, limit)));
  }
  // An output path that can be seen to refuse the map is refused before anything is drawn; one that
  // names a folder by its form (a trailing slash, "." or "..") before a folder is made for it.
  if (spec.output_path.empty()) {
    return std::unexpected(RenderFailure::runtime(corvane_core::path_error_text(
        "failed to write rendered PNG to", {}, std::make_error_code(std::errc::no_such_file_or_directory))));
  }
  if (corvane_core::names_a_folder(spec.output_path)) {
    return std::unexpected(RenderFailure::runtime(
        fmt::format("output path {} names a folder: {}", spec.output_path,
                    corvane_core::os_error_text(std::make_error_code(std::errc::is_a_directory)))));
  }
  if (auto seen = corvane_core::output_refusal(spec.output_path)) {
    return std::unexpected(output_refused(spec.output_path, *seen));
  }
  // A folder that cannot be made for the path, or a path too long for the map or its temporary, as
  // the write would tell it, but before anything is drawn or any folder made.
  const std::filesystem::path output_path(spec.output_path);
  if (const std::filesystem::path folder = output_path.parent_path(); !folder.empty()) {
    if (const std::error_code seen = corvane_core::folder_refusal(folder)) {
      return std::unexpected(
          RenderFailure::runtime(corvane_core::cannot_create_folder_text("output folder", folder, seen)));
    }
  }
  if (const std::error_code seen = corvane_core::file_name_refusal(output_path)) {
    return std::unexpected(to_runtime_error(cr::render_error::WriteFile{spec.output_path, seen}));
  }

  auto geometry = projection::prepare_projected_surface(surface_spec, arrays.lat, arrays.lon.values,
                                                        projection::PointLists::Keep, settings.plot_style);
  if (!geometry) return std::unexpected(RenderFailure::value(geometry.error().message()));
  // A grid with nothing to place would render as an empty frame reported as a map.
  if (!std::isfinite(geometry->valid_extent.x_min) || !std::isfinite(geometry->valid_extent.y_min)) {
    return std::unexpected(RenderFailure::value("no grid point projects to finite coordinates"));
  }

  // Between the steps: each copy or projection of a large grid takes a while of its own.
  stop_if_interrupted();
  const std::size_t nx = arrays.field.columns;
  const std::size_t ny = arrays.field.rows;
  auto grid = cr::LatLonGrid::make(nx, ny, arrays.lat.to_f32(), arrays.lon.to_f32());
  if (!grid) return std::unexpected(to_runtime_error(grid.error()));
  // Every layer shares these points; the lists the geometry no longer needs are moved, not copied.
  cr::ProjectedDomain domain;
  domain.x = cr::SharedCoordinates(std::move(geometry->x));
  domain.y = cr::SharedCoordinates(std::move(geometry->y));
  const auto& padded = geometry->padded_extent;
  domain.extent = cr::ProjectedExtent{padded.x_min, padded.x_max, padded.y_min, padded.y_max};

  stop_if_interrupted();
  auto base_field = make_field(spec.product_key, spec.field_units, *grid, arrays.field.to_f32());
  if (!base_field) return std::unexpected(base_field.error());
  auto base = cr::MapRenderRequest::base(std::move(*base_field), color_scale_from_spec(spec.scale));
  base.colorbar_tick_step = spec.tick_step;
  base.title = spec.title;
  base.subtitle_left = spec.subtitle_left;
  base.subtitle_center = spec.subtitle_center;
  base.subtitle_right = spec.subtitle_right;
  base.width = width;
  base.height = height;
  base.show_colorbar = spec.colorbar.value_or(true);
  base.visual_mode = geometry->surface.visual_mode;
  base.domain_frame = domain_frame_of(spec);
  base.projected_domain = domain;

  if (spec.basemap_style == cr::BasemapStyle::Filled || spec.basemap_style == cr::BasemapStyle::White) {
    const bool white = spec.basemap_style == cr::BasemapStyle::White;
    auto projector = projection::projector_from_spec(spec.projection);
    if (!projector) return std::unexpected(RenderFailure::value(projector.error().message()));
    base.polygon_fills = projection::project_polygons(*projector, padded, white, settings.basemap_folders);
    base.line_overlays = projection::project_lines(*projector, padded, white, settings.basemap_folders);
  }
  stop_if_interrupted();
  if (arrays.contour_field && !spec.overlay) {
    if (auto ok = add_contour_layer(base, *grid, spec, *arrays.contour_field); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (arrays.wind_u) {
    if (auto ok = add_wind_barbs(base, *grid, spec, *arrays.wind_u, *arrays.wind_v); !ok) {
      return std::unexpected(ok.error());
    }
  }

  const cr::NativeRenderer renderer;
  auto image = renderer.render_image(base, settings);
  if (!image) return std::unexpected(to_runtime_error(image.error()));

  if (spec.overlay) {
    if (!arrays.overlay_field) {
      return std::unexpected(RenderFailure::value("Overlay spec provided without overlay field array"));
    }
    stop_if_interrupted();
    auto overlay = build_overlay_request(spec, *grid, arrays.overlay_field->to_f32(), domain, *spec.overlay);
    if (!overlay) return std::unexpected(overlay.error());
    if (arrays.contour_field) {
      if (auto ok = add_contour_layer(*overlay, *grid, spec, *arrays.contour_field); !ok) {
        return std::unexpected(ok.error());
      }
    }
    // The overlay has no colour bar and no text of its own, but the renderer sizes the map frame by
    // both: laid out as the base is, its map lands on the base's map pixel for pixel, and whatever
    // it draws outside that frame (the colour bar it is given for the layout) is cleared.
    overlay->show_colorbar = base.show_colorbar;
    // The base's title band comes from its title texts or, without them, from its field's name; a
    // base with neither has no band, and its overlay must have none either.
    if (!(base.title || base.subtitle_left || base.subtitle_center || base.subtitle_right) &&
        base.field.name.empty()) {
      overlay->field.name.clear();
      overlay->title.reset();
      overlay->subtitle_left.reset();
      overlay->subtitle_center.reset();
      overlay->subtitle_right.reset();
    }
    // A visual mode of the other family (panel or not) spaces its chrome otherwise: then the overlay
    // is drawn in the base's mode.
    const cr::RenderLayout base_frame = map_layout(base, settings.plot_style);
    auto same_frame = [&](const cr::RenderLayout& l) {
      return l.map_x == base_frame.map_x && l.map_y == base_frame.map_y && l.map_w == base_frame.map_w &&
             l.map_h == base_frame.map_h;
    };
    if (!same_frame(map_layout(*overlay, settings.plot_style))) overlay->visual_mode = base.visual_mode;
    auto overlay_image = renderer.render_image(*overlay, settings);
    if (!overlay_image) return std::unexpected(to_runtime_error(overlay_image.error()));
    // The renderer blends onto an opaque canvas: on the transparent background every drawn pixel
    // comes back opaque, its colour laid over black (a 38 % shade would come out solid black). The
    // same overlay on a light background gives each pixel's own coverage and colour back.
    auto light = *overlay;
    light.background = kLightBackground;
    auto on_light = renderer.render_image(light, settings);
    if (!on_light) return std::unexpected(to_runtime_error(on_light.error()));
    stop_if_interrupted();
    recover_overlay_alpha(*overlay_image, *on_light, kLightBackground.r);
    clear_outside_map_frame(*overlay_image, *overlay, settings.plot_style);
    stop_if_interrupted();
    strip_overlay_background(*overlay_image);
    alpha_composite(*image, *overlay_image);
  }

  stop_if_interrupted();
  if (auto ok = write_png(spec.output_path, *image); !ok) return std::unexpected(ok.error());

  spec::ProjectedMapRenderMetadata result;
  result.output_path = spec.output_path;
  // The document places the frame where the renderer drew it, not where an estimate of its chrome
  // would put it: a caller lays annotations over the PNG by these pixels.
  const projection::FrameRect frame = drawn_map_frame(base, settings);
  result.geometry = projection::geometry_metadata("projected_map_render", surface_spec, geometry->projector,
                                                  *geometry, frame, arrays.lat.rows,
                                                  arrays.lat.columns, false);
  result.layers.basemap_style = spec.basemap_style;
  result.layers.contours = arrays.contour_field.has_value();
  result.layers.overlay_fill = spec.overlay.has_value();
  result.layers.wind_barbs = arrays.wind_u.has_value();
  return result;
}

}  // namespace

RenderResult<spec::ProjectedMapRenderMetadata> render_projected_map_impl(const spec::RenderSpec& spec,
                                                                         projection::ProjectedRenderArrays arrays,
                                                                         const cr::RenderSettings& settings) {
  // A Ctrl-C ends the map between its steps and inside its projection and drawing, before its file is
  // written: the path keeps whatever whole file it held.
  return corvane_core::ending_on_interrupt(
      [&] { return render_projected_map_steps(spec, arrays, settings); },
      [] { return RenderFailure::runtime(std::string(corvane_core::kInterruptedReason)); });
}

}  // namespace corvane_products::arraymap::render
