#include "sounding/bridge.hpp"
#include "sounding/native_table.hpp"
#include "soundkit/render/full_sounding.hpp"

namespace corvane_sounding::bridge {

std::expected<NativeSounding::FullPng, SoundingBridgeError> NativeSounding::render_full_png() const {
  return render_full_png(&native_table::replace_title_and_table);
}

std::expected<NativeSounding::FullPng, SoundingBridgeError> NativeSounding::render_full_png(Repaint repaint) const {
  auto first = soundkit::render::compositor::render_full_sounding(profile, params);
  if (!first) return std::unexpected(SoundingBridgeError(SoundingBridgeError::Image{first.error()}));
  auto repainted = repaint(*first, profile, params, ecape_parcels, metadata);
  if (!repainted) return FullPng{std::move(*first), repainted.error().message()};
  return FullPng{std::move(*repainted), std::nullopt};
}

}  // namespace corvane_sounding::bridge
