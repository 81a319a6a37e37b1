/*
 * Works out the pixel geometry of a grid of equally sized panels and joins the rendered panels
 * into one RGBA canvas. A grid render checks the panel count and sizes first, draws the panels in
 * parallel, then hands the images in request order to the composer. The composer takes the canvas
 * size and each panel's origin from the layout, fills the background and copies the pixels in row
 * by row. Sizes and origins are computed with checked 32-bit arithmetic, so an oversized layout
 * comes back as an error value instead of wrapping.
 */
#include "render/panels.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace corvane_render::panels {

namespace {

using Dim = std::uint32_t;
constexpr std::uint64_t kMax = std::numeric_limits<Dim>::max();

// An empty a passes straight through, so sums can be nested and tested once at the end. The sum is
// formed in 64 bits; b must itself be far below 2^64, which holds for the 32-bit margins and gaps
// passed here.
std::optional<Dim> add(std::optional<Dim> a, std::uint64_t b) {
  if (!a || std::uint64_t{*a} + b > kMax) {
    return std::nullopt;
  }
  return static_cast<Dim>(*a + b);
}

// Dividing the limit avoids forming a product that could wrap even in 64 bits. With a = 3 the
// largest accepted b is 1431655765, which gives exactly 4294967295.
std::optional<Dim> mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) {
    return std::nullopt;
  }
  return static_cast<Dim>(a * b);
}

CorvaneRenderError overflow() {
  return CorvaneRenderError(render_error::PanelLayoutOverflow{});
}

}  // namespace

std::expected<std::pair<Dim, Dim>, CorvaneRenderError> PanelGridLayout::canvas_size() const {
  // Must come before the gap count below, where count - 1 would wrap for a count of zero.
  if (columns == 0 || rows == 0) {
    return std::unexpected(overflow());
  }
  auto extent = [](Dim count, Dim panel, Dim gap, Dim before, Dim after) -> std::optional<Dim> {
    const auto panels = mul(count, panel);
    const auto gaps = mul(gap, count - 1);
    if (!panels || !gaps) {
      return std::nullopt;
    }
    // Gaps lie only between panels: 3 columns of 100 with gap 10 and margins of 5 give 300 + 5 +
    // 20 + 5 = 330.
    return add(add(add(panels, before), *gaps), after);
  };
  const auto w = extent(columns, panel_width, gap_x, margin_left, margin_right);
  const auto h = extent(rows, panel_height, gap_y, margin_top, margin_bottom);
  if (!w || !h) {
    return std::unexpected(overflow());
  }
  return std::pair{*w, *h};
}

std::expected<std::pair<Dim, Dim>, CorvaneRenderError> PanelGridLayout::panel_origin(
    std::size_t index) const {
  if (index >= capacity()) {
    return std::unexpected(
        CorvaneRenderError(render_error::TooManyPanels{index + 1, static_cast<std::size_t>(capacity())}));
  }
  // Panels fill row by row from the top left. With 3 columns, index 4 is column 1, row 1; panels
  // 100 wide with gap 10 and left margin 5 put its x at 110 + 5 = 115.
  const std::uint64_t col = index % columns;
  const std::uint64_t row = index / columns;
  const auto x = add(mul(col, std::uint64_t{panel_width} + gap_x), margin_left);
  const auto y = add(mul(row, std::uint64_t{panel_height} + gap_y), margin_top);
  // The pitch is tested separately because column 0 or row 0 multiplies it by zero, which would
  // hide a pitch beyond 32 bits.
  if (std::uint64_t{panel_width} + gap_x > kMax || std::uint64_t{panel_height} + gap_y > kMax || !x || !y) {
    return std::unexpected(overflow());
  }
  return std::pair{*x, *y};
}

std::expected<PanelImage, CorvaneRenderError> compose_panel_images(const PanelGridLayout& layout,
                                                                   std::span<const PanelImage> images) {
  if (images.size() > layout.capacity()) {
    return std::unexpected(CorvaneRenderError(
        render_error::TooManyPanels{images.size(), static_cast<std::size_t>(layout.capacity())}));
  }
  auto size = layout.canvas_size();
  if (!size) {
    return std::unexpected(size.error());
  }
  PanelImage canvas{size->first, size->second, {}};
  const std::size_t pixels = std::size_t{canvas.width} * canvas.height;
  canvas.pixels.resize(pixels * 4);
  const Rgba bg = layout.background;
  // Cells without an image, gaps and margins keep this colour.
  for (std::size_t k = 0; k < pixels; ++k) {
    std::uint8_t* p = &canvas.pixels[4 * k];
    p[0] = bg.r;
    p[1] = bg.g;
    p[2] = bg.b;
    p[3] = bg.a;
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    const PanelImage& img = images[i];
    if (img.width != layout.panel_width || img.height != layout.panel_height) {
      return std::unexpected(CorvaneRenderError(render_error::PanelSizeMismatch{
          i, layout.panel_width, layout.panel_height, img.width, img.height}));
    }
    auto origin = layout.panel_origin(i);
    if (!origin) {
      return std::unexpected(origin.error());
    }
    const auto [ox, oy] = *origin;
    // These bounds protect the raw row copies below: the first two keep the writes inside the
    // canvas, the last keeps the reads inside the image's buffer.
    if (std::uint64_t{ox} + img.width > canvas.width || std::uint64_t{oy} + img.height > canvas.height ||
        img.pixels.size() != std::size_t{img.width} * img.height * 4) {
      return std::unexpected(
          CorvaneRenderError(render_error::ComposePanel{i, "image does not fit the canvas"}));
    }
    for (std::uint32_t row = 0; row < img.height; ++row) {
      // Replaces the background bytes, alpha included; nothing is blended.
      std::memcpy(&canvas.pixels[4 * (std::size_t{oy + row} * canvas.width + ox)],
                  &img.pixels[4 * std::size_t{row} * img.width], 4 * std::size_t{img.width});
    }
  }
  return canvas;
}

std::expected<PanelImage, CorvaneRenderError> render_panel_grid(const PanelGridLayout& layout,
                                                                std::span<const MapRenderRequest> requests,
                                                                const PanelRenderer& render) {
  if (requests.size() > layout.capacity()) {
    return std::unexpected(CorvaneRenderError(
        render_error::TooManyPanels{requests.size(), static_cast<std::size_t>(layout.capacity())}));
  }
  // Checked before any drawing, so a wrong size costs no render.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const MapRenderRequest& r = requests[i];
    if (r.width != layout.panel_width || r.height != layout.panel_height) {
      return std::unexpected(CorvaneRenderError(
          render_error::PanelSizeMismatch{i, layout.panel_width, layout.panel_height, r.width, r.height}));
    }
  }
  // Each panel on its own, on the worker pool (a composite is one map of a batch, drawn by one
  // render thread); the outcomes are read in panel order, so the error returned is the one drawing
  // them in turn would meet first. Isolated: a thread waiting for the other panels takes none of the
  // caller's other work (another map of the batch would hold the composite up).
  std::vector<std::optional<std::expected<PanelImage, CorvaneRenderError>>> outcomes(requests.size());
  tbb::this_task_arena::isolate([&] {
    // Each task writes only its own preallocated slot, so no lock is needed, but render must
    // tolerate concurrent calls. One failed panel does not stop the others.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, requests.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                          outcomes[i].emplace(render(requests[i]));
                      });
  });
  std::vector<PanelImage> images;
  images.reserve(requests.size());
  for (auto& outcome : outcomes) {
    // Every slot is filled once the loop above has returned, so only the inner result needs
    // testing.
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    images.push_back(std::move(**outcome));
  }
  return compose_panel_images(layout, images);
}

}  // namespace corvane_render::panels
