#include "products/satellite/gif.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <gif_lib.h>
#include <png.h>

#include "core/atomic_file.hpp"

namespace corvane_products::satellite::batch {

namespace {

// Dekker's NeuQuant network, integer arithmetic as published.
class NeuQuant {
 public:
  static constexpr int kNetSize = 256;

  NeuQuant(std::span<const std::uint8_t> rgba, int sample_factor) : rgba_(rgba), sample_factor_(sample_factor) {
    for (int i = 0; i < kNetSize; ++i) {
      const int v = (i << (kNetBiasShift + 8)) / kNetSize;
      red_[i] = green_[i] = blue_[i] = v;
      freq_[i] = kIntBias / kNetSize;
      bias_[i] = 0;
    }
  }

  void learn() {
    const std::size_t pixels = rgba_.size() / 4;
    if (pixels == 0) return;
    int sample = sample_factor_;
    if (pixels < kMinPicturePixels) sample = 1;
    const int alphadec = 30 + ((sample - 1) / 3);
    const std::size_t samplepixels = pixels / static_cast<std::size_t>(sample);
    std::size_t delta = samplepixels / kCycles;
    if (delta == 0) delta = 1;
    int alpha = kInitAlpha;
    int radius = kInitRadius;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    set_radpower(rad, alpha);
    std::size_t step;
    if (pixels % kPrime1 != 0) step = kPrime1;
    else if (pixels % kPrime2 != 0) step = kPrime2;
    else if (pixels % kPrime3 != 0) step = kPrime3;
    else step = kPrime4;
    if (pixels < kMinPicturePixels) step = 1;
    std::size_t pix = 0;
    for (std::size_t i = 0; i < samplepixels;) {
      const std::uint8_t* p = rgba_.data() + pix * 4;
      const int r = p[0] << kNetBiasShift, g = p[1] << kNetBiasShift, b = p[2] << kNetBiasShift;
      const int j = contest(r, g, b);
      alter_single(alpha, j, r, g, b);
      if (rad) alter_neighbours(rad, j, r, g, b);
      pix += step;
      if (pix >= pixels) pix -= pixels;
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        set_radpower(rad, alpha);
      }
    }
  }

  std::vector<std::array<std::uint8_t, 3>> palette() const {
    std::vector<std::array<std::uint8_t, 3>> out(kNetSize);
    const auto byte = [](int v) {
      return static_cast<std::uint8_t>(std::clamp((v + (1 << (kNetBiasShift - 1))) >> kNetBiasShift, 0, 255));
    };
    for (int i = 0; i < kNetSize; ++i) out[i] = {byte(red_[i]), byte(green_[i]), byte(blue_[i])};
    return out;
  }

 private:
  static constexpr int kCycles = 100;
  static constexpr int kNetBiasShift = 4;
  static constexpr int kIntBiasShift = 16;
  static constexpr int kIntBias = 1 << kIntBiasShift;
  static constexpr int kGammaShift = 10;
  static constexpr int kBetaShift = 10;
  static constexpr int kBeta = kIntBias >> kBetaShift;
  static constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
  static constexpr int kInitRad = kNetSize >> 3;
  static constexpr int kRadiusBiasShift = 6;
  static constexpr int kRadiusBias = 1 << kRadiusBiasShift;
  static constexpr int kInitRadius = kInitRad * kRadiusBias;
  static constexpr int kRadiusDec = 30;
  static constexpr int kAlphaBiasShift = 10;
  static constexpr int kInitAlpha = 1 << kAlphaBiasShift;
  static constexpr int kRadBiasShift = 8;
  static constexpr int kRadBias = 1 << kRadBiasShift;
  static constexpr int kAlphaRadBias = 1 << (kAlphaBiasShift + kRadBiasShift);
  static constexpr std::size_t kPrime1 = 499, kPrime2 = 491, kPrime3 = 487, kPrime4 = 503;
  static constexpr std::size_t kMinPicturePixels = kPrime4;

  void set_radpower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i)
      radpower_[i] = alpha * (((rad * rad - i * i) * kRadBias) / (rad * rad));
  }

  // Distances and the frequency and bias updates run over plain arrays so the compiler vectorises them;
  // the two first-minimum searches follow as separate passes.
  int contest(int r, int g, int b) {
    alignas(64) std::array<int, kNetSize> dist;
    alignas(64) std::array<int, kNetSize> biasdist;
    for (int i = 0; i < kNetSize; ++i) {
      const int d = std::abs(red_[i] - r) + std::abs(green_[i] - g) + std::abs(blue_[i] - b);
      dist[i] = d;
      biasdist[i] = d - (bias_[i] >> (kIntBiasShift - kNetBiasShift));
      const int betafreq = freq_[i] >> kBetaShift;
      freq_[i] -= betafreq;
      bias_[i] += betafreq << kGammaShift;
    }
    int bestd = dist[0], bestbiasd = biasdist[0];
    for (int i = 1; i < kNetSize; ++i) {
      bestd = std::min(bestd, dist[i]);
      bestbiasd = std::min(bestbiasd, biasdist[i]);
    }
    int bestpos = 0, bestbiaspos = 0;
    while (dist[bestpos] != bestd) ++bestpos;
    while (biasdist[bestbiaspos] != bestbiasd) ++bestbiaspos;
    freq_[bestpos] += kBeta;
    bias_[bestpos] -= kBetaGamma;
    return bestbiaspos;
  }

  void alter_single(int alpha, int i, int r, int g, int b) {
    red_[i] -= (alpha * (red_[i] - r)) / kInitAlpha;
    green_[i] -= (alpha * (green_[i] - g)) / kInitAlpha;
    blue_[i] -= (alpha * (blue_[i] - b)) / kInitAlpha;
  }

  void alter_neighbours(int rad, int i, int r, int g, int b) {
    const int lo = std::max(i - rad, -1);
    const int hi = std::min(i + rad, kNetSize);
    int j = i + 1, k = i - 1, m = 1;
    while (j < hi || k > lo) {
      const int a = radpower_[m++];
      const auto move = [&](int n) {
        // 64-bit products: a reaches 2^18 and a colour difference 2^12.
        red_[n] -= static_cast<int>((std::int64_t{a} * (red_[n] - r)) / kAlphaRadBias);
        green_[n] -= static_cast<int>((std::int64_t{a} * (green_[n] - g)) / kAlphaRadBias);
        blue_[n] -= static_cast<int>((std::int64_t{a} * (blue_[n] - b)) / kAlphaRadBias);
      };
      if (j < hi) move(j++);
      if (k > lo) move(k--);
    }
  }

  std::span<const std::uint8_t> rgba_;
  int sample_factor_;
  alignas(64) std::array<int, kNetSize> red_{};
  alignas(64) std::array<int, kNetSize> green_{};
  alignas(64) std::array<int, kNetSize> blue_{};
  alignas(64) std::array<int, kNetSize> freq_{};
  alignas(64) std::array<int, kNetSize> bias_{};
  std::array<int, kInitRad> radpower_{};
};

// Nearest palette entry (sum of absolute differences) by a search outward from the entry of closest
// green, with a cache per exact colour so repeated map colours cost one lookup.
class PaletteIndex {
 public:
  explicit PaletteIndex(const std::vector<std::array<std::uint8_t, 3>>& palette) : palette_(palette) {
    order_.resize(palette.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) { return palette_[a][1] < palette_[b][1]; });
    for (int g = 0; g < 256; ++g) {
      std::size_t pos = 0;
      while (pos + 1 < order_.size() && palette_[order_[pos]][1] < g) ++pos;
      start_[g] = static_cast<int>(pos);
    }
  }

  std::uint8_t nearest(std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
    int best = std::numeric_limits<int>::max(), best_index = 0;
    const int n = static_cast<int>(order_.size());
    int up = start_[g], down = start_[g] - 1;
    while (up < n || down >= 0) {
      if (up < n) {
        const auto& c = palette_[order_[up]];
        const int dg = c[1] - g;
        if (dg >= best) {
          up = n;
        } else {
          const int d = dg + std::abs(c[0] - r) + std::abs(c[2] - b);
          if (d < best) {
            best = d;
            best_index = order_[up];
          }
          ++up;
        }
      }
      if (down >= 0) {
        const auto& c = palette_[order_[down]];
        const int dg = g - c[1];
        if (dg >= best) {
          down = -1;
        } else {
          const int d = dg + std::abs(c[0] - r) + std::abs(c[2] - b);
          if (d < best) {
            best = d;
            best_index = order_[down];
          }
          --down;
        }
      }
    }
    return static_cast<std::uint8_t>(best_index);
  }

 private:
  const std::vector<std::array<std::uint8_t, 3>>& palette_;
  std::vector<int> order_;
  std::array<int, 256> start_{};
};

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

std::expected<DecodedPng, BoxedError> read_png_rgba(const std::filesystem::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return std::unexpected(boxed_error(fmt::format("cannot read PNG {}: {}", path.string(), image.message)));
  if (image.width > 65535 || image.height > 65535) {
    png_image_free(&image);
    return std::unexpected(boxed_error(
        fmt::format("PNG {} is {}x{}, larger than a GIF frame can be", path.string(), image.width, image.height)));
  }
  image.format = PNG_FORMAT_RGBA;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(boxed_error(fmt::format("cannot read PNG {}: {}", path.string(), message)));
  }
  return out;
}

int append_bytes(GifFileType* gif, const GifByteType* bytes, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + length);
  return length;
}

BoxedError gif_error(int code) {
  const char* text = GifErrorString(code);
  return boxed_error(fmt::format("GIF encoder error: {}", text ? text : "unknown"));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    if (gif) EGifCloseFile(gif, &ignored);
  }
};

}  // namespace

std::uint16_t gif_delay_centiseconds(std::uint32_t delay_ms) {
  if (delay_ms >= 655'360) return 65535;
  return static_cast<std::uint16_t>(std::max<std::uint32_t>(delay_ms, 20) / 10);
}

QuantisedImage quantise_rgba(std::span<const std::uint8_t> rgba, int sample_factor) {
  NeuQuant net(rgba, std::max(sample_factor, 1));
  net.learn();
  QuantisedImage out;
  out.palette = net.palette();
  const PaletteIndex index(out.palette);
  const std::size_t pixels = rgba.size() / 4;
  out.indices.resize(pixels);
  // Map tiles repeat few colours: remember the last one.
  std::uint32_t last_key = 0xFFFFFFFFu;
  std::uint8_t last = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgba.data() + i * 4;
    const std::uint32_t key = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
    if (key != last_key) {
      last = index.nearest(p[0], p[1], p[2]);
      last_key = key;
    }
    out.indices[i] = last;
  }
  return out;
}

std::expected<std::filesystem::path, BoxedError> write_sequence_gif(
    std::span<const GoesSatelliteArtifact> artifacts, const std::filesystem::path& gif_path,
    std::uint32_t delay_ms) {
  if (artifacts.empty()) return std::unexpected(boxed_error("cannot build GOES sequence GIF without artifacts"));
  std::vector<const GoesSatelliteArtifact*> frames;
  for (const auto& a : artifacts)
    if (a.product == artifacts.front().product) frames.push_back(&a);
  if (frames.size() < 2)
    return std::unexpected(boxed_error("GOES sequence GIF requires at least two frames for one product"));
  std::stable_sort(frames.begin(), frames.end(),
                   [](const auto* a, const auto* b) { return a->scan_time_utc < b->scan_time_utc; });

  std::vector<std::uint8_t> bytes;
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(EGifOpen(&bytes, append_bytes, &error));
  if (!gif) return std::unexpected(gif_error(error));
  EGifSetGifVersion(gif.get(), true);
  const std::uint16_t delay = gif_delay_centiseconds(delay_ms);
  bool first = true;
  for (const auto* frame : frames) {
    auto png = read_png_rgba(frame->png_path);
    if (!png) return std::unexpected(png.error());
    const int w = static_cast<int>(png->width), h = static_cast<int>(png->height);
    if (first) {
      if (EGifPutScreenDesc(gif.get(), w, h, 8, 0, nullptr) == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
      static const GifByteType kNetscape[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
      static const GifByteType kLoopForever[] = {1, 0, 0};
      if (EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
          EGifPutExtensionBlock(gif.get(), sizeof kNetscape, kNetscape) == GIF_ERROR ||
          EGifPutExtensionBlock(gif.get(), sizeof kLoopForever, kLoopForever) == GIF_ERROR ||
          EGifPutExtensionTrailer(gif.get()) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
      first = false;
    }
    QuantisedImage q = quantise_rgba(png->rgba, 1);
    png->rgba.clear();
    png->rgba.shrink_to_fit();
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_BACKGROUND;
    gcb.UserInputFlag = false;
    gcb.DelayTime = delay;
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, sizeof ext, ext) == GIF_ERROR)
      return std::unexpected(gif_error(gif->Error));
    std::array<GifColorType, 256> colours{};
    for (std::size_t i = 0; i < q.palette.size() && i < colours.size(); ++i)
      colours[i] = GifColorType{q.palette[i][0], q.palette[i][1], q.palette[i][2]};
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    if (!map) return std::unexpected(boxed_error("GIF encoder error: cannot make a colour map"));
    const int put = EGifPutImageDesc(gif.get(), 0, 0, w, h, false, map);
    GifFreeMapObject(map);
    if (put == GIF_ERROR) return std::unexpected(gif_error(gif->Error));
    for (int row = 0; row < h; ++row)
      if (EGifPutLine(gif.get(), q.indices.data() + static_cast<std::size_t>(row) * w, w) == GIF_ERROR)
        return std::unexpected(gif_error(gif->Error));
  }
  // Closing writes the trailer; its failure is reported and no file replaces the target.
  if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) return std::unexpected(gif_error(error));
  corvane_core::AtomicWriteOptions options;
  options.create_parents = true;
  options.fsync = false;
  if (const std::error_code ec = corvane_core::write_file_atomic(gif_path, bytes, options))
    return std::unexpected(boxed_error(fmt::format("cannot write {}: {}", gif_path.string(), ec.message())));
  return gif_path;
}

}  // namespace corvane_products::satellite::batch
