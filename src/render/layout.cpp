#include "render/layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/instruction_set.hpp"
#include "render/bands.hpp"
#include "render/text.hpp"

namespace corvane_render {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > kMax - b ? kMax : a + b;
}
std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : 0;
}
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t p = std::uint64_t(a) * b;
  return p > kMax ? kMax : std::uint32_t(p);
}

// max(round(v * s), 1) in single precision, halves away from zero.
std::uint32_t scaled(std::uint32_t v, float s) {
  const float r = std::round(static_cast<float>(v) * s);
  if (!(r >= 1.0f)) return 1;
  if (r >= 4294967295.0f) return kMax;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

float resolve_chrome_scale(const ChromeScale& scale, std::uint32_t width, std::uint32_t height) {
  if (const auto* f = std::get_if<ChromeScale::Fixed>(&scale.value)) {
    if (!(f->scale == f->scale)) return 1.0f;
    return std::clamp(f->scale, 0.5f, 4.0f);
  }
  ChromeScale::Auto a = std::get<ChromeScale::Auto>(scale.value);
  if (!(a.min <= a.max)) a = ChromeScale::Auto{};
  const double area = double(std::max(width, 1u)) * double(std::max(height, 1u));
  const double ref = double(std::max(a.reference_width, 1u)) * double(std::max(a.reference_height, 1u));
  float s = static_cast<float>(std::sqrt(area / ref));
  s = std::max(s, a.min);
  s = std::min(s, a.max);
  return s;
}

std::uint32_t layout_line_height(std::uint32_t step, bool bold) {
  // The renderer's own text metrics at scale 1 (the step already carries the chrome scale), so the
  // title band always holds the lines the chrome draws, whichever faces are loaded.
  return text::line_height(step, bold, 1.0f);
}

RenderLayout compute_layout(std::uint32_t W, std::uint32_t H, bool show_colorbar, bool has_text,
                            const ChromeMetrics& m, float s) {
  RenderLayout l;
  const std::uint32_t s0 = scaled(m.side_margin, s), s1 = scaled(m.top_band, s),
                      s2 = scaled(m.bottom_band, s);
  const std::uint32_t s3 = scaled(m.colorbar_thickness, s), s4 = scaled(m.colorbar_gap, s);
  const std::uint32_t s5 = scaled(m.colorbar_inset, s);
  const std::uint32_t g3 = scaled(3, s), g5 = scaled(5, s);
  const float c = std::ceil(3.0f * s);
  std::uint32_t n = c >= 1.0f ? static_cast<std::uint32_t>(std::min(c, 1e6f)) + 1 : 1;
  n = std::clamp(n, 3u, 12u);
  const std::uint32_t th = layout_line_height(n, true);
  const std::uint32_t sh = layout_line_height(n, false);
  l.map_x = std::min(s0, sat_sub(W, 1));
  const std::uint32_t band =
      has_text ? std::max(sat_add(sat_add(sat_add(sat_add(g5, th), g3), sh), g5), s1) : 0;
  l.map_y = std::min(band, sat_sub(H, 1));
  const bool right = show_colorbar && m.colorbar_right;
  const std::uint32_t B =
      (!show_colorbar || m.colorbar_right) ? std::min(s2, 18u) : std::max(s2, sat_add(sat_add(s4, s3), 10));
  const std::uint32_t T = std::max(s3, 8u);
  const std::uint32_t R = right ? sat_add(sat_add(T, s4), s5) : 0;
  l.map_w = std::max(sat_sub(std::max(sat_sub(W, sat_mul(2, l.map_x)), 1u), R), 1u);
  l.map_h = std::max(sat_sub(sat_sub(H, l.map_y), B), 1u);
  if (show_colorbar && !right) {
    l.colorbar_x = std::min(sat_sub(W, 1), sat_add(l.map_x, s5));
    l.colorbar_w = std::max(sat_sub(l.map_w, sat_mul(2, s5)), 1u);
    l.colorbar_h = T;
    l.colorbar_y = std::max(sat_sub(sat_sub(H, s4), T), sat_add(l.map_y, l.map_h));
  } else if (right) {
    l.colorbar_x = std::min(sat_sub(W, 1), sat_add(sat_add(l.map_x, l.map_w), s4));
    l.colorbar_y = l.map_y;
    l.colorbar_w = T;
    l.colorbar_h = l.map_h;
  }
  if (has_text) {
    l.title_y = g5;
    l.subtitle_y = sat_add(sat_add(g5, th), g3);
  }
  l.title_size = n;
  l.text_band = std::max(sat_add(sh, 6), scaled(12, s));
  return l;
}

void shorten_for_domain_frame(RenderLayout& l) {
  const std::uint32_t limit =
      sat_sub(sat_sub(l.colorbar_y, l.text_band), sat_mul(6, std::max(l.title_size, 1u)));
  const std::uint32_t last = sat_sub(sat_add(l.map_y, l.map_h), 1);
  if (limit < last) l.map_h = std::max(sat_sub(sat_add(l.map_h, limit), last), 1u);
}

double map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(ProductVisualMode mode,
                                                                          std::uint32_t W, std::uint32_t H,
                                                                          bool show_colorbar, bool has_text,
                                                                          const ChromeScale& scale,
                                                                          bool domain_frame,
                                                                          StaticPlotStyle style) {
  const auto p = RenderPresentation::for_mode_with_style(mode, style);
  auto l =
      compute_layout(W, H, show_colorbar, has_text, ChromeMetrics::of(p), resolve_chrome_scale(scale, W, H));
  if (domain_frame && show_colorbar && !p.colorbar_right) shorten_for_domain_frame(l);
  return double(l.map_w) / double(std::max(l.map_h, 1u));
}

double map_frame_aspect_ratio_for_mode_with_chrome_scale(ProductVisualMode mode, std::uint32_t W,
                                                         std::uint32_t H, bool show_colorbar, bool has_text,
                                                         const ChromeScale& scale, StaticPlotStyle style) {
  return map_frame_aspect_ratio_for_mode_with_domain_frame_and_chrome_scale(mode, W, H, show_colorbar,
                                                                            has_text, scale, false, style);
}

bool row_is_canvas_background(const RgbaImage& image, std::uint32_t row, Rgba c) {
  const std::uint8_t* p = image.at(0, row);
  for (std::uint32_t x = 0; x < image.width; ++x, p += 4) {
    const int d = std::abs(p[0] - c.r) + std::abs(p[1] - c.g) + std::abs(p[2] - c.b) + std::abs(p[3] - c.a);
    if (d > 6) return false;
  }
  return true;
}

namespace {

// The rows [first, last] that trimming keeps; none to trim when they are all the rows.
std::optional<std::pair<std::uint32_t, std::uint32_t>> rows_kept(const RgbaImage& image, Rgba color) {
  if (image.height <= 2) return std::nullopt;
  std::uint32_t first = 0;
  while (first < image.height && row_is_canvas_background(image, first, color)) ++first;
  if (first == image.height) return std::nullopt;
  const std::uint32_t h = first >= 2 ? first - 2 : 0;
  std::uint32_t m = image.height - 1;
  while (m > first && row_is_canvas_background(image, m, color)) --m;
  const std::uint32_t end = std::min(m + 2, image.height - 1);
  if (h == 0 && end == image.height - 1) return std::nullopt;
  return std::pair{h, end};
}

#if defined(__x86_64__)
bool wide_lanes() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2);
}

// The centring move of `count` (a multiple of eight) pixels from `src` to `dst` of one row (see
// center_horizontal_canvas_content_in_place), eight pixels at a time with the same integer content
// test. Walked from the end it moves toward, each group read before anything is written over it.
[[gnu::target("avx2")]] void move_row_wide(const std::uint8_t* src, std::uint8_t* dst, std::size_t count,
                                           bool forward, std::uint32_t tone) {
  const __m256i tone8 = _mm256_set1_epi32(static_cast<int>(tone));
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  const __m256i low_words = _mm256_set1_epi32(0x0000FFFF);
  const __m256i six = _mm256_set1_epi32(6);
  for (std::size_t g = 0; g < count; g += 8) {
    const std::size_t k = forward ? g : count - 8 - g;
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * k));
    const __m256i diff = _mm256_or_si256(_mm256_subs_epu8(v, tone8), _mm256_subs_epu8(tone8, v));
    const __m256i pairs = _mm256_add_epi16(_mm256_and_si256(diff, low_bytes), _mm256_srli_epi16(diff, 8));
    const __m256i sums = _mm256_add_epi32(_mm256_and_si256(pairs, low_words), _mm256_srli_epi32(pairs, 16));
    const __m256i keep =
        _mm256_and_si256(_mm256_cmpgt_epi32(sums, six), _mm256_cmpgt_epi32(_mm256_srli_epi32(v, 24), six));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * k), _mm256_blendv_epi8(tone8, v, keep));
  }
}
#endif

}  // namespace

RgbaImage trim_vertical_canvas_whitespace(const RgbaImage& image, Rgba color) {
  const auto kept = rows_kept(image, color);
  if (!kept) return image;
  RgbaImage out(image.width, kept->second - kept->first + 1);
  std::memcpy(out.pixels.data(), image.at(0, kept->first), out.pixels.size());
  return out;
}

void trim_vertical_canvas_whitespace_in_place(RgbaImage& image, Rgba color) {
  const auto kept = rows_kept(image, color);
  if (!kept) return;
  const std::uint32_t rows = kept->second - kept->first + 1;
  const std::size_t bytes = std::size_t(rows) * image.width * 4;
  if (kept->first != 0) std::memmove(image.pixels.data(), image.at(0, kept->first), bytes);
  image.pixels.resize(bytes);
  image.height = rows;
}

void center_horizontal_canvas_content_in_place(RgbaImage& image, Rgba c,
                                               std::optional<CanvasBox> unmeasured) {
  layout_detail::center_in_place(image, c, true, unmeasured);
}

void layout_detail::center_in_place(RgbaImage& image, Rgba c, bool allow_wide,
                                    std::optional<CanvasBox> unmeasured) {
  if (image.width <= 2 || image.height == 0) return;
  // The unmeasured box is set aside as background while the content's ends are found, and put back
  // before the move.
  std::vector<std::uint8_t> set_aside;
  if (unmeasured) {
    unmeasured->x1 = std::min(unmeasured->x1, image.width);
    unmeasured->y1 = std::min(unmeasured->y1, image.height);
    if (unmeasured->x0 >= unmeasured->x1 || unmeasured->y0 >= unmeasured->y1) unmeasured.reset();
  }
  if (unmeasured) {
    const std::size_t row_bytes = std::size_t(unmeasured->x1 - unmeasured->x0) * 4;
    set_aside.resize(row_bytes * (unmeasured->y1 - unmeasured->y0));
    for (std::uint32_t y = unmeasured->y0; y < unmeasured->y1; ++y) {
      std::uint8_t* p = image.at(unmeasured->x0, y);
      std::memcpy(set_aside.data() + (y - unmeasured->y0) * row_bytes, p, row_bytes);
      for (std::uint32_t x = unmeasured->x0; x < unmeasured->x1; ++x, p += 4)
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
    }
  }
  auto content = [&](const std::uint8_t* p) {
    const int d = std::abs(p[0] - c.r) + std::abs(p[1] - c.g) + std::abs(p[2] - c.b) + std::abs(p[3] - c.a);
    return p[3] >= 7 && d > 6;
  };
  std::uint32_t tone;
  const std::uint8_t tone_bytes[4] = {c.r, c.g, c.b, c.a};
  std::memcpy(&tone, tone_bytes, 4);
#if defined(__SSE2__)
  // Four pixels at a time, the same integer test: the byte differences from the tone summed per
  // pixel, and the alpha byte; a lane of all ones for a content pixel.
  const __m128i tone4 = _mm_set1_epi32(static_cast<int>(tone));
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i low_words = _mm_set1_epi32(0x0000FFFF);
  const __m128i six = _mm_set1_epi32(6);
  auto content4 = [&](const std::uint8_t* src) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i diff = _mm_or_si128(_mm_subs_epu8(v, tone4), _mm_subs_epu8(tone4, v));
    const __m128i pairs = _mm_add_epi16(_mm_and_si128(diff, low_bytes), _mm_srli_epi16(diff, 8));
    const __m128i sums = _mm_add_epi32(_mm_and_si128(pairs, low_words), _mm_srli_epi32(pairs, 16));
    return _mm_and_si128(_mm_cmpgt_epi32(sums, six), _mm_cmpgt_epi32(_mm_srli_epi32(v, 24), six));
  };
  // Which of the four pixels at `src` hold content, one bit each (bit k for pixel k).
  auto content_bits = [&](const std::uint8_t* src) {
    return unsigned(_mm_movemask_ps(_mm_castsi128_ps(content4(src))));
  };
#else
  auto content_bits = [&](const std::uint8_t* src) {
    unsigned bits = 0;
    for (int k = 0; k < 4; ++k) bits |= content(src + 4 * k) ? 1u << k : 0u;
    return bits;
  };
#endif
  // The leftmost and rightmost content columns: each row is searched from its ends only as far as
  // the columns found so far (a map's frame soon holds both near the edges), four pixels at a time
  // where four lie inside the part still searched.
  const std::int64_t w = image.width;
  std::int64_t a = w, b = -1;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.at(0, y);
    std::int64_t x = 0;
    for (; x + 4 <= a; x += 4) {
      if (const unsigned bits = content_bits(row + 4 * x); bits != 0) {
        a = x + std::countr_zero(bits);
        break;
      }
    }
    for (; x < a; ++x) {
      if (content(row + 4 * x)) {
        a = x;
        break;
      }
    }
    x = w - 1;
    for (; x - 3 > b; x -= 4) {
      if (const unsigned bits = content_bits(row + 4 * (x - 3)); bits != 0) {
        b = x - 3 + (31 - std::countl_zero(bits));
        break;
      }
    }
    for (; x > b; --x) {
      if (content(row + 4 * x)) {
        b = x;
        break;
      }
    }
  }
  if (unmeasured) {
    const std::size_t row_bytes = std::size_t(unmeasured->x1 - unmeasured->x0) * 4;
    for (std::uint32_t y = unmeasured->y0; y < unmeasured->y1; ++y)
      std::memcpy(image.at(unmeasured->x0, y), set_aside.data() + (y - unmeasured->y0) * row_bytes,
                  row_bytes);
  }
  if (b < 0) return;
  const std::int64_t d = (w - 1 - b) - a;
  if (d >= -1 && d <= 1) return;
  const std::int64_t shift = d / 2;
  // Column x moves to x + shift as it is when it holds content, and becomes the tone otherwise; the
  // columns it leaves take the tone. Moved within the row, walked from the end it moves toward (four
  // pixels at a time, each group read before anything is written over it), so no copy is needed;
  // rows are independent and run in bands.
  const std::int64_t x_lo = std::max<std::int64_t>(0, -shift), x_hi = std::min<std::int64_t>(w, w - shift);
  const std::size_t count = std::size_t(x_hi - x_lo);
  auto one = [&](const std::uint8_t* src, std::uint8_t* dst) {
    std::uint32_t v;
    std::memcpy(&v, src, 4);
    const std::uint32_t out = content(src) ? v : tone;
    std::memcpy(dst, &out, 4);
  };
#if defined(__SSE2__)
  auto four = [&](const std::uint8_t* src, std::uint8_t* dst) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i keep = content4(src);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, tone4)));
  };
#else
  auto four = [&](const std::uint8_t* src, std::uint8_t* dst) {
    std::uint8_t v[16];
    std::memcpy(v, src, 16);
    for (int k = 0; k < 4; ++k) one(v + 4 * k, dst + 4 * k);
  };
#endif
#if defined(__x86_64__)
  const bool wide = allow_wide && wide_lanes();
#else
  constexpr bool wide = false;
  (void)allow_wide;
#endif
  // A move of the rows, quick, in a step that has no way to end early.
  bands::run_to_the_end(image.height, 64, [&](std::int64_t r0, std::int64_t r1) {
    for (std::uint32_t y = std::uint32_t(r0); y <= std::uint32_t(r1); ++y) {
      std::uint8_t* row = image.at(0, y);
      const std::uint8_t* src = row + 4 * x_lo;
      std::uint8_t* dst = row + 4 * (x_lo + shift);
#if defined(__x86_64__)
      if (wide) {
        // The last count % 8 pixels one by one: first when moving right (walked from the end),
        // last when moving left.
        const std::size_t whole = count - count % 8;
        if (shift > 0) {
          for (std::size_t k = count; k > whole; --k) one(src + 4 * (k - 1), dst + 4 * (k - 1));
          move_row_wide(src, dst, whole, false, tone);
        } else {
          move_row_wide(src, dst, whole, true, tone);
          for (std::size_t k = whole; k < count; ++k) one(src + 4 * k, dst + 4 * k);
        }
        const std::int64_t f0 = shift > 0 ? 0 : w + shift, f1 = shift > 0 ? shift : w;
        for (std::int64_t x = f0; x < f1; ++x) std::memcpy(row + 4 * x, &tone, 4);
        continue;
      }
#endif
      if (shift > 0) {
        std::size_t k = count;
        for (; k % 4 != 0; --k) one(src + 4 * (k - 1), dst + 4 * (k - 1));
        for (; k >= 4; k -= 4) four(src + 4 * (k - 4), dst + 4 * (k - 4));
      } else {
        std::size_t k = 0;
        for (; k + 4 <= count; k += 4) four(src + 4 * k, dst + 4 * k);
        for (; k < count; ++k) one(src + 4 * k, dst + 4 * k);
      }
      const std::int64_t f0 = shift > 0 ? 0 : w + shift, f1 = shift > 0 ? shift : w;
      for (std::int64_t x = f0; x < f1; ++x) std::memcpy(row + 4 * x, &tone, 4);
    }
  });
}

RgbaImage center_horizontal_canvas_content(const RgbaImage& image, Rgba c,
                                           std::optional<CanvasBox> unmeasured) {
  RgbaImage out = image;
  center_horizontal_canvas_content_in_place(out, c, unmeasured);
  return out;
}

}  // namespace corvane_render
