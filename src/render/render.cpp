#include "render/render.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <tbb/task_arena.h>

#include "core/interrupt.hpp"
#include "render/bands.hpp"
#include "render/projected_map.hpp"
#include "render/render_internal.hpp"
#include "render/text.hpp"
#include "render/weather.hpp"

namespace corvane_render {

using namespace render_internal;

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_mul(std::uint32_t a, std::uint32_t f) {
  const std::uint64_t p = std::uint64_t(a) * f;
  return p > kU32Max ? kU32Max : std::uint32_t(p);
}

std::int32_t sat_mul_i(std::int32_t a, std::uint32_t f) {
  const std::int64_t p = std::int64_t(a) * std::int64_t(f);
  return std::int32_t(std::clamp<std::int64_t>(p, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

// The projected grid of the last render this thread prepared, while any map still holds it. A map
// over the same grid shares it instead of copying the points, and the projected-pixel cache then
// knows the grid by identity. Not kept alive here: on a whole-globe grid the points are 16 MB, which
// every thread that drew a map would otherwise hold on after the maps over them are done.
struct LastGrid {
  std::weak_ptr<const std::vector<double>> x, y;
};
thread_local LastGrid t_last_grid;

// The request's points when they are the last ones (by identity: no comparison) or new ones; the
// last ones when the request holds an equal copy of them.
std::shared_ptr<const std::vector<double>> shared_grid(const SharedCoordinates& points,
                                                       std::weak_ptr<const std::vector<double>>& kept) {
  auto last = kept.lock();
  auto own = points.shared();
  if (last && own == last) return last;
  if (!last || !same_bits(*last, points.values())) {
    last = own ? std::move(own) : std::make_shared<const std::vector<double>>();
    kept = last;
  }
  return last;
}

// Spare float buffers of finished renders: a few of each width, each of a grid's size.
render_internal::SparePool<double> g_f64(4);
render_internal::SparePool<float> g_f32(4);

std::vector<double> take_f64() {
  return g_f64.take();
}
void give_f64(std::vector<double>& v) {
  g_f64.give(v);
}

template <typename It>
std::vector<double> f64_from(It first, It last) {
  std::vector<double> v = take_f64();
  v.assign(first, last);
  return v;
}

Rgba contour_color_for_mode(ProductVisualMode mode, Rgba own) {
  switch (mode) {
    case ProductVisualMode::FilledMeteorology:
      return own;
    case ProductVisualMode::UpperAirAnalysis:
    case ProductVisualMode::OverlayAnalysis:
      return Rgba{30, 36, 44, 255};
    case ProductVisualMode::SevereDiagnostic:
      return Rgba{36, 38, 40, 255};
    default:
      return own == Rgba{0, 0, 0, 255} ? Rgba{42, 48, 56, 255} : own;
  }
}

Rgba wind_color_for_mode(ProductVisualMode mode, Rgba own) {
  switch (mode) {
    case ProductVisualMode::FilledMeteorology:
      return own;
    case ProductVisualMode::UpperAirAnalysis:
    case ProductVisualMode::OverlayAnalysis:
      return Rgba{28, 34, 42, 255};
    case ProductVisualMode::SevereDiagnostic:
      return Rgba{34, 38, 42, 255};
    default:
      return Rgba{44, 50, 58, 255};
  }
}

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pix = M_PI * x;
  return 3.0 * std::sin(pix) * std::sin(pix / 3.0) / (pix * pix);
}

struct Weights {
  std::vector<std::size_t> start;
  std::vector<std::size_t> count;
  std::vector<double> w;  // count[i] weights for output i, at offsets
  std::vector<std::size_t> offset;
};

Weights resample_weights(std::uint32_t src, std::uint32_t dst) {
  Weights W;
  const double ratio = double(src) / double(dst);
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    const std::int64_t lo = std::max<std::int64_t>(std::int64_t(std::floor(centre - support)), 0);
    const std::int64_t hi =
        std::min<std::int64_t>(std::int64_t(std::ceil(centre + support)), std::int64_t(src) - 1);
    W.offset.push_back(W.w.size());
    W.start.push_back(std::size_t(lo));
    double sum = 0.0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const double wt = lanczos3((double(j) + 0.5 - centre) / scale);
      W.w.push_back(wt);
      sum += wt;
    }
    const std::size_t n = std::size_t(std::max<std::int64_t>(hi - lo + 1, 0));
    if (sum != 0.0) {
      for (std::size_t k = 0; k < n; ++k) W.w[W.offset.back() + k] /= sum;
    }
    W.count.push_back(n);
  }
  return W;
}

}  // namespace

std::uint64_t siphash13(const std::uint8_t* data, std::size_t size) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // keys are zero
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  const std::size_t end = size - size % 8;
  for (std::size_t i = 0; i < end; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data + i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = std::uint64_t(size) << 56;
  for (std::size_t i = 0; i < size % 8; ++i) b |= std::uint64_t(data[end + i]) << (8 * i);
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  round(), round(), round();
  return v0 ^ v1 ^ v2 ^ v3;
}

LeveledColormap build_colormap(const ColorScale& scale, const ColormapBuildOptions& options) {
  const auto d = scale.resolved_discrete();
  return LeveledColormap::from_palette_with_options(d.colors, d.levels, d.extend, d.mask_below, options);
}

bool is_contour_only(const MapRenderRequest& r) {
  if (r.rgba_grid || r.show_colorbar) return false;
  const auto* d = r.color_scale.discrete();
  return d != nullptr && d->levels.size() == 2 && d->levels[0] == 0.0 && d->levels[1] == 1.0 &&
         d->colors.size() == 1 && d->colors[0] == kTransparent && d->extend == ExtendMode::Neither &&
         !d->mask_below;
}

void draw_centered_text_line(RgbaImage& canvas, std::string_view line, std::int32_t y, Rgba color,
                             std::uint32_t step) {
  const std::int64_t width = text::measure_text(line, step, true, 1.0f);
  const std::int64_t x = (std::int64_t(canvas.width) - width) / 2;  // toward zero, as signed values
  text::draw_text_inner(CanvasRef(canvas.pixels.data(), canvas.width, canvas.height), line,
                        std::int32_t(std::clamp<std::int64_t>(x, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max())),
                        y, color, 1.0f, step, true);
}

void release_idle_render_memory() {
  render_internal::drop_unheld_inverse_tables();
  render_internal::drop_unheld_projected_pixels();  // before the points they hold
  release_unheld_grid_points();
  release_spare_render_buffers();
}

void release_spare_render_buffers() {
  render_internal::release_spare_layers();
  g_f64.release();
  g_f32.release();
}

PreparedRender::~PreparedRender() {
  give_f64(values);
  g_f32.give(opts.field_values);
  if (opts.inverse_grid) {
    give_f64(opts.inverse_grid->lat);
    give_f64(opts.inverse_grid->lon);
  }
}

namespace {

// The fill's colour map: the scale's, with the densities a dense style raises; none for contours alone.
void prepare_colormap(const MapRenderRequest& req, StaticPlotStyle style, bool contour_only, RenderOpts& o) {
  if (contour_only) {
    o.colormap = *blank_fill_colormap();
  } else {
    auto options = req.colormap_options();
    if (style_raises_density(style)) {
      options.level_density = std::max<std::size_t>(options.level_density, 16);
      options.level_density_min_levels = std::min<std::size_t>(options.level_density_min_levels, 5);
      options.palette_density = std::max<std::size_t>(options.palette_density, 16);
    }
    o.colormap = build_colormap(req.color_scale, options);
  }
}

// The lines, drawn from the points they are kept in: the basemap's from the frame's shared copy
// (which the options keep alive), a product's own from the request's, copied once into one run.
void prepare_line_overlays(const MapRenderRequest& req, RenderOpts& o) {
  const auto [head, own] = req.line_overlays.parts();
  std::size_t count = 0;
  for (const auto& line : own) count += line.points.size();
  auto points = std::make_shared<std::vector<overlays::XYPoint>>();
  points->reserve(count);  // written once: the lines' runs stay where they are
  o.line_overlays.reserve(req.line_overlays.size());
  for (const auto& line : head)
    o.line_overlays.push_back(ProjectedPolyline{line.points, line.color, line.width, line.role});
  for (const auto& line : own) {
    const std::size_t first = points->size();
    points->insert(points->end(), line.points.begin(), line.points.end());
    o.line_overlays.push_back(
        ProjectedPolyline{{points->data() + first, line.points.size()}, line.color, line.width, line.role});
  }
  o.line_points = std::move(points);
  o.shared_lines = req.line_overlays.head();
}

void prepare_contours(const MapRenderRequest& req, const LatLonGrid& g, RenderOpts& o) {
  for (const auto& c : req.contours) {
    ContourOverlay co;
    co.values.assign(c.values.begin(), c.values.end());
    co.levels = c.levels;
    co.nx = g.nx;
    co.ny = g.ny;
    co.color = contour_color_for_mode(o.visual_mode, c.style.color);
    co.style = c.style;
    o.contours.push_back(std::move(co));
  }
}

// Barbs and streamlines, in the colours of the visual mode.
void prepare_wind(const MapRenderRequest& req, const LatLonGrid& g, RenderOpts& o) {
  for (const auto& b : req.wind_barbs) {
    o.barbs.push_back(BarbOverlay{{b.u.begin(), b.u.end()},
                                  {b.v.begin(), b.v.end()},
                                  g.nx,
                                  g.ny,
                                  b.stride_x,
                                  b.stride_y,
                                  b.length_px,
                                  wind_color_for_mode(o.visual_mode, b.color),
                                  b.width,
                                  {},
                                  {}});
    // u and v are east and north: on a projected map each barb is turned to the map's north at its
    // station, as the projection draws it (one more projection per station).
    if (req.projected_domain && req.projected_domain->projector) {
      overlays::station_north_steps(*req.projected_domain->projector, g.lat, g.lon, g.nx, g.ny, b.stride_x,
                                    b.stride_y, o.barbs.back().north_x, o.barbs.back().north_y);
    }
  }
  for (const auto& s : req.streamlines) {
    o.streamlines.push_back(StreamlineOverlay{{s.u.begin(), s.u.end()},
                                              {s.v.begin(), s.v.end()},
                                              g.nx,
                                              g.ny,
                                              s.stride_x,
                                              s.stride_y,
                                              s.max_steps,
                                              s.step_length,
                                              s.min_speed,
                                              wind_color_for_mode(o.visual_mode, s.color),
                                              s.width,
                                              {},
                                              {}});
    if (req.projected_domain && req.projected_domain->projector && g.nx != 0 && g.ny != 0) {
      const std::size_t sx = std::max<std::size_t>(s.stride_x, 1), sy = std::max<std::size_t>(s.stride_y, 1);
      overlays::station_north_steps(*req.projected_domain->projector, g.lat, g.lon, g.nx, g.ny, sx, sy,
                                    o.streamlines.back().north_x, o.streamlines.back().north_y,
                                    std::min(g.nx - 1, sx / 2), std::min(g.ny - 1, sy / 2));
    }
  }
}

}  // namespace

std::expected<PreparedRender, CorvaneRenderError> prepare_render(const MapRenderRequest& req,
                                                                 const RenderSettings& settings,
                                                                 RenderStateTiming& timing) {
  const StaticPlotStyle style = settings.plot_style;
  const auto t0 = Clock::now();
  if (auto ok = validate_request(req); !ok) return std::unexpected(ok.error());
  auto t = Clock::now();
  timing.validate_ms = ms_since(t0, t);
  PreparedRender out;
  RenderOpts& o = out.opts;
  const bool contour_only = is_contour_only(req);
  o.visual_mode = contour_only ? ProductVisualMode::OverlayAnalysis : req.visual_mode;
  o.plot_style = style;
  o.presentation = RenderPresentation::for_mode_with_style(o.visual_mode, style);
  o.presentation.linework = settings.linework;
  o.presentation.local_frame = req.local_frame;
  prepare_colormap(req, style, contour_only, o);
  if (req.title) {
    o.title = req.title;
  } else if (!req.field.name.empty()) {
    o.title = req.field.name;
  }
  o.subtitle_left = req.subtitle_left;
  o.subtitle_center = req.subtitle_center;
  o.subtitle_right = req.subtitle_right;
  const auto& g = req.field.grid;
  out.nx = g.nx;
  out.ny = g.ny;
  if (contour_only) {
    out.values = take_f64();
    out.values.assign(g.nx * g.ny, 0.5);
  } else if (req.projected_domain && !req.projection && !req.rgba_grid) {
    o.field_values = g_f32.take();  // the triangle fill reads them as they are
    o.field_values.assign(req.field.values.begin(), req.field.values.end());
  } else {
    out.values = f64_from(req.field.values.begin(), req.field.values.end());
  }
  auto t1 = Clock::now();
  timing.data_buffer_ms = ms_since(t, t1);
  if (req.projected_domain) {
    const auto& d = *req.projected_domain;
    o.projected_grid =
        ProjectedGridOpts{shared_grid(d.x, t_last_grid.x), shared_grid(d.y, t_last_grid.y), d.extent};
    o.projected_extent = req.projected_domain->extent;
    o.fill_wraps_around = grid_wraps_around(g.lat, g.lon, g.nx, g.ny);
  }
  auto t2 = Clock::now();
  timing.projected_grid_ms = ms_since(t1, t2);
  if (req.projection) {
    const auto& pf = *req.projection;
    auto projector = pf.spec.build_projector(pf.origin_latitude, pf.central_longitude, g.lat, g.lon);
    if (projector) {
      InverseProjectedGrid inv;
      inv.projector = *projector;
      inv.clip_bounds = pf.clip_bounds;
      inv.lat_points = g.lat;
      inv.lon_points = g.lon;
      o.inverse_grid = std::move(inv);
    }
  }
  if (req.rgba_grid) o.rgba_values = req.rgba_grid->values;
  if (!req.line_overlays.empty()) prepare_line_overlays(req, o);
  auto t3 = Clock::now();
  timing.projected_lines_ms = ms_since(t2, t3);
  o.polygon_fills = req.polygon_fills;
  o.overlay_polygon_fills = req.overlay_polygon_fills;
  o.cover_polygon_fills = req.cover_polygon_fills;
  auto t4 = Clock::now();
  timing.projected_polygons_ms = ms_since(t3, t4);
  o.place_labels = req.place_labels;
  o.point_markers = req.point_markers;
  prepare_contours(req, g, o);
  auto t5 = Clock::now();
  timing.contour_prep_ms = ms_since(t4, t5);
  prepare_wind(req, g, o);
  auto t6 = Clock::now();
  timing.barb_prep_ms = ms_since(t5, t6);
  o.colorbar_tick_step = req.colorbar_tick_step;
  o.chrome_scale = req.chrome_scale;
  o.width = req.width;
  o.height = req.height;
  o.background = req.background;
  o.show_colorbar = req.show_colorbar;
  o.smooth_colorbar = req.smooth_colorbar;
  o.nearest_sampling = req.nearest_sampling;
  o.domain_frame = req.domain_frame;
  o.supersample_factor = std::max({req.supersample_factor, style_min_supersample(style), 1u});
  // The pass allocates several frame-sized images: refuse canvases beyond 2^28 pixels.
  const std::uint64_t f = o.supersample_factor;
  const std::uint64_t big_w = std::uint64_t(req.width) * f, big_h = std::uint64_t(req.height) * f;
  if (f > 64 || big_w * big_h > (1ull << 28)) {
    return std::unexpected(render_error::CanvasTooLarge{big_w, big_h});
  }
  if (style == StaticPlotStyle::CleanAtlasQuality || style == StaticPlotStyle::OperationalQuality) {
    o.sharpen = false;
  } else if (style == StaticPlotStyle::CleanAtlasCombined) {
    o.sharpen = true;
  } else {
    o.sharpen = req.supersample_sharpen;
  }
  timing.state_prep_ms = ms_since(t0);
  return out;
}

RgbaImage resize_lanczos3(const RgbaImage& src, std::uint32_t W, std::uint32_t H) {
  RgbaImage out(W, H);
  if (src.width == 0 || src.height == 0 || W == 0 || H == 0) return out;
  const auto wy = resample_weights(src.height, H);
  const auto wx = resample_weights(src.width, W);
  // Every output row is made from the source alone: bands of rows in parallel, the same pixels.
  bands::run(H, 16, [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> rows(std::size_t(src.width) * 4);
    for (std::uint32_t oy = std::uint32_t(r0); oy <= std::uint32_t(r1); ++oy) {
      std::fill(rows.begin(), rows.end(), 0.0f);
      for (std::size_t k = 0; k < wy.count[oy]; ++k) {
        const float wt = float(wy.w[wy.offset[oy] + k]);
        const std::uint8_t* p = src.at(0, std::uint32_t(wy.start[oy] + k));
        // In blocks of 16 bytes copied out first: the compiler then knows the row it adds to does
        // not overlap them (bytes may alias anything) and adds a block with vector instructions.
        // Each element still takes the same float product and sum, so the rows are the same.
        float* row = rows.data();
        const std::size_t n = rows.size();
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
          std::uint8_t block[16];
          std::memcpy(block, p + i, 16);
          for (std::size_t j = 0; j < 16; ++j) row[i + j] += wt * block[j];
        }
        for (; i < n; ++i) row[i] += wt * p[i];
      }
      std::uint8_t* o = out.at(0, oy);
      for (std::uint32_t ox = 0; ox < W; ++ox) {
        double acc[4] = {0, 0, 0, 0};
        for (std::size_t k = 0; k < wx.count[ox]; ++k) {
          const double wt = wx.w[wx.offset[ox] + k];
          const float* r = rows.data() + (wx.start[ox] + k) * 4;
          for (int c = 0; c < 4; ++c) acc[c] += wt * r[c];
        }
        for (int c = 0; c < 4; ++c) o[ox * 4 + c] = clamp_channel(acc[c]);
      }
    }
  });
  return out;
}

RgbaImage sharpen_image(const RgbaImage& src) {
  RgbaImage out = src;  // edge rows and columns keep their pixels (no transparent frame)
  if (src.width < 3 || src.height < 3) return out;
  bands::run(src.height - 2, 64, [&](std::int64_t r0, std::int64_t r1) {
    for (std::uint32_t y = std::uint32_t(r0) + 1; y <= std::uint32_t(r1) + 1; ++y) {
      for (std::uint32_t x = 1; x + 1 < src.width; ++x) {
        const std::uint8_t* c = src.at(x, y);
        const std::uint8_t* l = src.at(x - 1, y);
        const std::uint8_t* r = src.at(x + 1, y);
        const std::uint8_t* u = src.at(x, y - 1);
        const std::uint8_t* d = src.at(x, y + 1);
        std::uint8_t* o = out.at(x, y);
        for (int k = 0; k < 4; ++k) {
          // Rounded, not truncated: the kernel sums to 1 but 1.88 and 0.22 are not exact in binary,
          // so a flat 255 comes out a hair below it and truncation would leave opaque maps at 254.
          const double v = 1.88 * c[k] - 0.22 * (l[k] + r[k] + u[k] + d[k]);
          o[k] = v <= 0.0 ? 0 : v >= 255.0 ? 255 : std::uint8_t(v + 0.5);
        }
      }
    }
  });
  return out;
}

std::pair<RgbaImage, RenderImageTiming> render_to_image_profile_inner(const std::vector<double>& values,
                                                                      std::size_t nx, std::size_t ny,
                                                                      const RenderOpts& opts) {
  // The passes of a render run in parallel, and a render may itself be one task of a parallel loop
  // over maps. Isolated, a thread waiting inside this render takes up only this render's tasks, never
  // another render of the loop: that render would replace this thread's caches (projected pixels,
  // their fill plan, the last line plan) while this one still reads them.
  return tbb::this_task_arena::isolate([&] { return render_frame(values, nx, ny, opts); });
}

std::pair<RgbaImage, RenderImageTiming> render_to_image_profile(const std::vector<double>& values,
                                                                std::size_t nx, std::size_t ny,
                                                                const RenderOpts& opts) {
  const auto t0 = Clock::now();
  const std::uint32_t F = opts.supersample_factor;
  if (F < 2) return render_to_image_profile_inner(values, nx, ny, opts);
  RenderOpts big = opts;
  const float s = resolve_chrome_scale(opts.chrome_scale, opts.width, opts.height);
  big.chrome_scale = ChromeScale{ChromeScale::Fixed{s * float(F)}};
  big.width = sat_mul(opts.width, F);
  big.height = sat_mul(opts.height, F);
  if (big.domain_frame) {
    big.domain_frame->inset = sat_mul_i(big.domain_frame->inset, F);
    big.domain_frame->outline_width = sat_mul(big.domain_frame->outline_width, F);
  }
  for (auto& l : big.line_overlays) l.width = sat_mul(l.width, F);
  for (auto& m : big.point_markers) {
    m.radius = sat_mul(std::max(m.radius, 1u), F);
    m.width = sat_mul(std::max(m.width, 1u), F);
  }
  for (auto& p : big.place_labels) {
    p.marker_radius = sat_mul(p.marker_radius, F);
    p.marker_outline_width = sat_mul(p.marker_outline_width, F);
    p.halo_radius = sat_mul(p.halo_radius, F);
    p.text_size = sat_mul(std::max(p.text_size, 1u), F);
    p.offset_x = sat_mul_i(p.offset_x, F);
    p.offset_y = sat_mul_i(p.offset_y, F);
  }
  for (auto& c : big.contours) {
    c.style.width = sat_mul(std::max(c.style.width, 1u), F);
    if (c.style.major_width) c.style.major_width = sat_mul(std::max(*c.style.major_width, 1u), F);
  }
  for (auto& b : big.barbs) {
    b.width = sat_mul(b.width, F);
    b.length_px *= F;
  }
  for (auto& s2 : big.streamlines) s2.width = sat_mul(s2.width, F);
  auto [image, timing] = render_to_image_profile_inner(values, nx, ny, big);
  const auto t1 = Clock::now();
  if (image.width != opts.width || image.height != opts.height)
    image = resize_lanczos3(image, opts.width, opts.height);
  if (opts.sharpen) image = sharpen_image(image);
  timing.downsample_ms = timing.postprocess_ms = ms_since(t1);
  timing.map_w /= F;
  timing.map_h /= F;
  if (timing.domain_clip_rect) {
    auto& r = *timing.domain_clip_rect;
    r.x0 /= F, r.x1 /= F, r.y0 /= F, r.y1 /= F;
  }
  if (timing.centring_unmeasured) {
    auto& b = *timing.centring_unmeasured;
    b.x0 /= F, b.y0 /= F, b.x1 = (b.x1 + F - 1) / F, b.y1 = (b.y1 + F - 1) / F;
  }
  timing.total_ms = ms_since(t0);
  return {std::move(image), timing};
}

std::expected<RgbaImage, CorvaneRenderError> NativeRenderer::render_image(
    const MapRenderRequest& request, const RenderSettings& settings) const {
  // The passes of a map ask for Ctrl-C as they draw; a stop ends the map with its interrupted outcome.
  try {
    corvane_core::stop_if_interrupted();
    RenderStateTiming state;
    auto prepared = prepare_render(request, settings, state);
    if (!prepared) return std::unexpected(prepared.error());
    auto [image, timing] =
        render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts);
    return std::move(image);
  } catch (const corvane_core::Interrupted&) {
    return std::unexpected(render_error::Interrupted{});
  }
}

}  // namespace corvane_render
