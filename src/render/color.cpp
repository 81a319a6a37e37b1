/*
 * Turns hex colour text into Rgba values and stretches a short list of anchor colours into a ramp
 * of the requested length. lerp_hex parses its anchors with Rgba::from_hex and hands them to
 * lerp_rgba, which does the interpolation. Nothing here reports an error: unreadable text becomes
 * zero channels, and no anchors or a zero count gives an empty ramp.
 */
#include "render/color.hpp"

namespace corvane_render {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a pair the way an unsigned-integer parser does: an optional '+' then hex digits.
std::uint8_t parse_pair(std::string_view pair) {
  if (!pair.empty() && pair.front() == '+') pair.remove_prefix(1);
  if (pair.empty()) return 0;
  int value = 0;
  for (char c : pair) {
    const int d = hex_digit(c);
    if (d < 0) return 0;
    value = value * 16 + d;
  }
  // from_hex passes two characters, so the value is at most 255 and the cast loses nothing.
  return static_cast<std::uint8_t>(value);
}

}  // namespace

Rgba Rgba::from_hex(std::string_view text) {
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  auto channel = [&](std::size_t k) -> std::uint8_t {
    if (text.size() < 2 * k + 2) return 0;
    return parse_pair(text.substr(2 * k, 2));
  };
  return Rgba{channel(0), channel(1), channel(2), 255};
}

std::vector<Rgba> lerp_rgba(std::span<const Rgba> anchors, std::size_t count) {
  std::vector<Rgba> out;
  if (count == 0 || anchors.empty()) return out;
  out.reserve(count);
  if (count == 1 || anchors.size() == 1) {
    out.assign(count, anchors.front());
    return out;
  }
  const std::size_t last = anchors.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    // With 3 anchors and a count of 5, i = 3 gives t = 1.5, halfway between anchors 1 and 2.
    const double t = (static_cast<double>(i) / static_cast<double>(count - 1)) * static_cast<double>(last);
    std::size_t k = static_cast<std::size_t>(t);
    if (k > last) k = last;
    // At the last i, t equals last, so both ends are the final anchor.
    const std::size_t next = std::min(k + 1, last);
    const double f = t - static_cast<double>(k);
    const Rgba& a = anchors[k];
    const Rgba& b = anchors[next];
    auto mix = [f](std::uint8_t x, std::uint8_t y) {
      return clamp_channel(static_cast<double>(x) + (static_cast<double>(y) - static_cast<double>(x)) * f);
    };
    out.push_back(Rgba{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), 255});
  }
  return out;
}

std::vector<Rgba> lerp_hex(std::span<const std::string_view> anchors, std::size_t count) {
  std::vector<Rgba> parsed;
  parsed.reserve(anchors.size());
  for (auto text : anchors) parsed.push_back(Rgba::from_hex(text));
  return lerp_rgba(parsed, count);
}

}  // namespace corvane_render
