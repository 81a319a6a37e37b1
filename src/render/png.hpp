#pragma once
// PNG output: the encoder (signature, IHDR, IDAT, IEND only; 8-bit RGBA; one row filter per
// mode; the IDAT stream is one zlib stream deflated in slices of rows on all threads, by libdeflate
// in the default mode and by the row-aware compressor of render/row_deflate.hpp in the fast modes),
// the save driver that renders a request under an explicit plot style, and the plain image writer.
// Files are written to a temporary beside the target and renamed over it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "render/error.hpp"
#include "render/presentation.hpp"
#include "render/rasterize.hpp"
#include "render/render.hpp"
#include "render/request.hpp"

namespace corvane_render {

enum class PngCompression : std::uint8_t { Default = 0, Fast = 1, Fastest = 2 };
std::string_view png_compression_name(PngCompression c);
std::optional<PngCompression> parse_png_compression(std::string_view text);

struct PngWriteOptions {
  PngCompression compression = PngCompression::Default;
  // Rows per deflate slice; 0 picks slices of a few hundred kilobytes (tests set small ones). The
  // slices depend on the image alone, so the file's bytes do not depend on the thread count.
  std::uint32_t slice_rows = 0;
};

namespace png_detail {
// The Adler-32 of two byte runs joined, from the Adler-32 of each and the length of the second.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::size_t second_len);
}  // namespace png_detail

struct RenderPngTiming {
  RenderStateTiming state_timing;
  RenderImageTiming image_timing;
  DurationMs render_to_image_ms = 0;
  DurationMs png_encode_ms = 0;
  DurationMs file_write_ms = 0;
  DurationMs png_output_ms = 0;
  DurationMs total_ms = 0;
};

// The PNG bytes and the encode time. An image without pixels gives no bytes. The encode asks for
// Ctrl-C once per slice of rows and throws corvane_core::Interrupted when told to stop; the saves
// below turn that into their Interrupted error, having written nothing.
std::pair<std::vector<std::uint8_t>, DurationMs> encode_rgba_png_profile_with_options(
    const RgbaImage& image, const PngWriteOptions& options);

// A request's map as drawn, before its canvas is centred and trimmed, with the tone those use. The
// save below is draw, finish, encode, write; callers that encode elsewhere (on another task) split it
// the same way, so the bytes are the same.
struct DrawnMap {
  RgbaImage image;
  RenderStateTiming state_timing;
  RenderImageTiming image_timing;
  Rgba canvas_tone;
  bool centre = false;
  bool trim = false;
};
std::expected<DrawnMap, CorvaneRenderError> draw_map_image(const MapRenderRequest& request,
                                                           const RenderSettings& settings);
// Centres a domain-framed map and trims it when trimming is enabled; the time taken is added to its
// post-processing and total times and returned.
DurationMs finish_map_image(DrawnMap& map);

std::expected<RenderPngTiming, CorvaneRenderError> save_png_profile_with_options_and_style(
    const MapRenderRequest& request, const std::filesystem::path& path, const PngWriteOptions& options,
    const RenderSettings& settings);
// The save above, handing back the bytes it wrote: their content identity needs no reading back.
std::expected<RenderPngTiming, CorvaneRenderError> save_png_keeping_bytes(const MapRenderRequest& request,
                                                                          const std::filesystem::path& path,
                                                                          const PngWriteOptions& options,
                                                                          const RenderSettings& settings,
                                                                          std::vector<std::uint8_t>& bytes);
std::expected<RenderPngTiming, CorvaneRenderError> save_rgba_png_profile_with_options(
    const RgbaImage& image, const std::filesystem::path& path, const PngWriteOptions& options);
// The save above, handing back the bytes it wrote.
std::expected<RenderPngTiming, CorvaneRenderError> save_rgba_png_keeping_bytes(const RgbaImage& image,
                                                                               const std::filesystem::path& path,
                                                                               const PngWriteOptions& options,
                                                                               std::vector<std::uint8_t>& bytes);
// The save above of a map drawn (and finished) elsewhere, whose canvas then goes back to the
// renderer's spares: the next map's base is written over it, not into pages the system must fault in
// and clear.
std::expected<RenderPngTiming, CorvaneRenderError> save_drawn_map_keeping_bytes(
    DrawnMap& map, const std::filesystem::path& path, const PngWriteOptions& options,
    std::vector<std::uint8_t>& bytes);

}  // namespace corvane_render
