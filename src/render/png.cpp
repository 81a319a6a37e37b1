#include "render/png.hpp"

#include <libdeflate.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <span>

#include "core/atomic_file.hpp"

namespace corvane_render {
namespace {

using Clock = std::chrono::steady_clock;

DurationMs ms_since(Clock::time_point start, Clock::time_point end = Clock::now()) {
  if (end < start) return 0;
  return static_cast<DurationMs>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t size) {
  put_u32(out, std::uint32_t(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size != 0) out.insert(out.end(), data, data + size);
  put_u32(out, std::uint32_t(libdeflate_crc32(0, out.data() + start, size + 4)));
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

std::string display_path(const std::filesystem::path& path) {
  // Bytes that are not valid UTF-8 are shown as replacement characters.
  const std::string raw = path.string();
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::expected<DurationMs, CorvaneRenderError> write_png(const std::filesystem::path& path,
                                                        const std::vector<std::uint8_t>& bytes,
                                                        std::uint32_t width, std::uint32_t height) {
  const auto t = Clock::now();
  std::error_code ec;
  if (width == 0 || height == 0 || bytes.empty()) {
    ec = std::make_error_code(std::errc::invalid_argument);  // an empty canvas has no PNG form
  } else {
    corvane_core::AtomicWriteOptions o;
    o.fsync = false;
    ec = corvane_core::write_file_atomic(path, std::span<const std::uint8_t>(bytes), o);
  }
  if (ec) return std::unexpected(render_error::WriteFile{display_path(path), ec});
  return ms_since(t);
}

}  // namespace

std::string_view png_compression_name(PngCompression c) {
  switch (c) {
    case PngCompression::Default:
      return "default";
    case PngCompression::Fast:
      return "fast";
    case PngCompression::Fastest:
      return "fastest";
  }
  return "default";
}

std::optional<PngCompression> parse_png_compression(std::string_view text) {
  for (auto c : {PngCompression::Default, PngCompression::Fast, PngCompression::Fastest}) {
    if (png_compression_name(c) == text) return c;
  }
  return std::nullopt;
}

std::pair<std::vector<std::uint8_t>, DurationMs> encode_rgba_png_profile_with_options(
    const RgbaImage& image, const PngWriteOptions& options) {
  const auto t0 = Clock::now();
  std::vector<std::uint8_t> out;
  const std::uint32_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.pixels.size() != std::size_t(w) * h * 4)
    return {std::move(out), ms_since(t0)};
  const bool up = options.compression != PngCompression::Fastest;
  const std::size_t stride = std::size_t(w) * 4;
  // The filtered rows and the deflate output live in this thread's buffers, kept between encodes
  // of map-sized images (every byte is written before it is read, so they are not cleared). A
  // buffer grown past kKeepBytes by an unusually large image is let go after that encode, so a
  // long-lived thread does not hold the memory of its largest image for good.
  constexpr std::size_t kKeepBytes = std::size_t{64} << 20;
  thread_local std::unique_ptr<std::uint8_t[]> t_raw, t_z;
  thread_local std::size_t t_raw_size = 0, t_z_size = 0;
  auto buffer = [](std::unique_ptr<std::uint8_t[]>& b, std::size_t& have, std::size_t need) {
    if (have < need) {
      b.reset(new std::uint8_t[need]);
      have = need;
    }
    return b.get();
  };
  std::uint8_t* const raw_bytes = buffer(t_raw, t_raw_size, (stride + 1) * h);
  const std::span<std::uint8_t> raw(raw_bytes, (stride + 1) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = raw.data() + (stride + 1) * y;
    const std::uint8_t* src = image.pixels.data() + stride * y;
    row[0] = up ? 2 : 0;
    if (!up || y == 0) {
      std::memcpy(row + 1, src, stride);
    } else {
      const std::uint8_t* prev = src - stride;
      for (std::size_t i = 0; i < stride; ++i) row[1 + i] = std::uint8_t(src[i] - prev[i]);
    }
  }
  const int level = options.compression == PngCompression::Default ? 6 : 1;
  // One compressor per level and thread, kept between encodes.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> t_comp[2];
  auto& comp = t_comp[level == 6 ? 1 : 0];
  if (!comp) comp.reset(libdeflate_alloc_compressor(level));
  const std::size_t bound = libdeflate_zlib_compress_bound(comp.get(), raw.size());
  std::uint8_t* const z_bytes = buffer(t_z, t_z_size, bound);
  const std::size_t zsize = libdeflate_zlib_compress(comp.get(), raw.data(), raw.size(), z_bytes, bound);
  const std::span<const std::uint8_t> z(z_bytes, zsize);

  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  out.reserve(zsize + 128);
  out.insert(out.end(), kSignature, kSignature + 8);
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  constexpr std::size_t kIdat = 1 << 20;
  for (std::size_t off = 0; off < z.size(); off += kIdat) {
    put_chunk(out, "IDAT", z.data() + off, std::min(kIdat, z.size() - off));
  }
  put_chunk(out, "IEND", nullptr, 0);
  for (auto [b, have] : {std::pair{&t_raw, &t_raw_size}, std::pair{&t_z, &t_z_size}}) {
    if (*have > kKeepBytes) {
      b->reset();
      *have = 0;
    }
  }
  return {std::move(out), ms_since(t0)};
}

std::expected<RenderPngTiming, CorvaneRenderError> save_png_profile_with_options_and_style(
    const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
    StaticPlotStyle style) {
  const auto t0 = Clock::now();
  RenderPngTiming timing;
  auto prepared = prepare_render(request, style, timing.state_timing);
  if (!prepared) return std::unexpected(prepared.error());
  auto [image, image_timing] =
      render_to_image_profile(prepared->values, prepared->nx, prepared->ny, prepared->opts);
  const auto tp = Clock::now();
  if (request.domain_frame) {
    const bool white = prepared->opts.background == Rgba{255, 255, 255, 255};
    image = center_horizontal_canvas_content(
        image, white ? prepared->opts.presentation.canvas_tone : prepared->opts.background);
  }
  if (trim_vertical_canvas_whitespace_enabled()) {
    const bool white = prepared->opts.background == Rgba{255, 255, 255, 255};
    image = trim_vertical_canvas_whitespace(
        image, white ? prepared->opts.presentation.canvas_tone : prepared->opts.background);
  }
  const DurationMs post = ms_since(tp);
  image_timing.postprocess_ms += post;
  image_timing.total_ms += post;
  timing.image_timing = image_timing;
  auto [bytes, encode_ms] = encode_rgba_png_profile_with_options(image, options);
  timing.render_to_image_ms = image_timing.total_ms;
  timing.png_encode_ms = encode_ms;
  timing.png_output_ms = timing.render_to_image_ms + encode_ms;
  auto written = write_png(path, bytes, image.width, image.height);
  if (!written) return std::unexpected(written.error());
  timing.file_write_ms = *written;
  timing.total_ms = ms_since(t0);
  return timing;
}

std::expected<RenderPngTiming, CorvaneRenderError> save_rgba_png_profile_with_options(
    const RgbaImage& image, const std::filesystem::path& path, const PngWriteOptions& options) {
  const auto t0 = Clock::now();
  RenderPngTiming timing;
  auto [bytes, encode_ms] = encode_rgba_png_profile_with_options(image, options);
  timing.png_encode_ms = encode_ms;
  auto written = write_png(path, bytes, image.width, image.height);
  if (!written) return std::unexpected(written.error());
  timing.file_write_ms = *written;
  timing.png_output_ms = timing.png_encode_ms + timing.file_write_ms;
  timing.total_ms = ms_since(t0);
  return timing;
}

std::expected<RenderPngTiming, CorvaneRenderError> NativeRenderer::save_png_profile_with_options_and_style(
    const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
    StaticPlotStyle style) const {
  return corvane_render::save_png_profile_with_options_and_style(request, path, options, style);
}

}  // namespace corvane_render
