#include "sounding/bridge.hpp"
#include "sounding/native_table.hpp"
#include "soundkit/render/full_sounding.hpp"

namespace corvane_sounding::bridge {

std::expected<std::vector<std::uint8_t>, SoundingBridgeError> NativeSounding::render_full_png(
    const corvane_render::BasemapFolders& folders) const {
  namespace compositor = soundkit::render::compositor;
  // The title band and the bottom table are painted over in full below, so the first drawing leaves
  // them out.
  auto pixels =
      compositor::render_full_sounding_pixels(profile, params, {.title_band = false, .parameter_table = false});
  native_table::paint_title_and_table({pixels.data(), compositor::kChartWidth, compositor::kChartHeight}, profile,
                                      params, ecape_parcels, metadata, folders);
  auto bytes = compositor::encode_chart_png(std::move(pixels), compositor::kChartWidth, compositor::kChartHeight);
  if (!bytes) return std::unexpected(SoundingBridgeError(SoundingBridgeError::Image{bytes.error()}));
  return std::move(*bytes);
}

}  // namespace corvane_sounding::bridge
