// PNG deflate of map images: time and size of the default mode's stream against zlib and libdeflate
// at each level, on the same Up-filtered rows, one thread.
//
//   png_bench [--reps N] [--quick] MAP.png... [--synthetic]
//
// Every PNG given is decoded to RGBA (libpng) and filtered with Up on every row; --synthetic adds
// worst cases (noise, smooth gradients, noise over flat bands). For each image, one JSON line per
// encoder: "zlib6" (zlib's deflate at level 6, default strategy, 32 KiB window), "libdeflate1".."9"
// (one zlib stream of the whole image), "corvane_default" and "corvane_fast" (the whole PNG encode,
// filtering included; bytes = the IDAT payload). Times are the median of --reps runs.
#include <png.h>
#include <zlib.h>

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "bench_support.hpp"
#include "render/png.hpp"

namespace cr = corvane_render;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int reps, const std::function<void()>& f) {
  return corvane_bench::time_runs(reps, f).median_ms;
}

// Uses libpng's simplified API, where the order matters: begin fills in width and height, the
// format is set next, and finish converts into the buffer sized from them. A row stride of 0 means
// tightly packed rows. A false return can leave out already resized, so its pixels count only on
// true.
bool read_png(const std::string& path, cr::RgbaImage& out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return false;
  img.format = PNG_FORMAT_RGBA;
  out = cr::RgbaImage(img.width, img.height);
  return png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr) != 0;
}

// Builds the byte stream PNG feeds to deflate: each row is one filter byte followed by width x 4
// bytes, so 1400 x 1100 pixels give 5601 x 1100 = 6,161,100 bytes.
std::vector<std::uint8_t> up_filtered(const cr::RgbaImage& image) {
  const std::size_t stride = std::size_t(image.width) * 4;
  std::vector<std::uint8_t> raw((stride + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* row = raw.data() + (stride + 1) * y;
    const std::uint8_t* src = image.pixels.data() + stride * y;
    // Filter type 2 is Up in the PNG standard.
    row[0] = 2;
    // Differences wrap modulo 256: 3 below 250 is stored as 9. The row above the first counts as
    // zeros, and the subtraction reads the source image, never the filtered rows.
    for (std::size_t i = 0; i < stride; ++i)
      row[1 + i] = std::uint8_t(src[i] - (y == 0 ? 0 : src[i - stride]));
  }
  return raw;
}

// Walks the chunks after the 8-byte signature. Each has 4 bytes of big-endian length, 4 of type,
// the data and 4 of CRC, hence len + 12: an IHDR of 13 bytes moves from 8 to 33. Summing handles
// an image split over several IDAT chunks.
std::size_t idat_bytes(const std::vector<std::uint8_t>& png) {
  std::size_t total = 0;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t len = std::size_t(png[at]) << 24 | std::size_t(png[at + 1]) << 16 |
                            std::size_t(png[at + 2]) << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], "IDAT", 4) == 0) total += len;
    at += len + 12;
  }
  return total;
}

// Flushes after each line so results show up while slower encoders are still running. The ratio
// prints as 0 when there is no zlib size to divide by.
void line(const std::string& image, const char* encoder, double ms, std::size_t bytes, std::size_t zlib6) {
  std::printf("{\"image\":\"%s\",\"encoder\":\"%s\",\"median_ms\":%.2f,\"bytes\":%zu,\"vs_zlib6\":%.4f}\n",
              image.c_str(), encoder, ms, bytes, zlib6 ? double(bytes) / double(zlib6) : 0.0);
  std::fflush(stdout);
}

// With --quick, zlib and our own modes only.
bool g_quick = false;

// zlib runs first because its size is the denominator of every later line. It and libdeflate
// compress the prefiltered rows, while our encoder starts from the image itself.
void measure(const std::string& name, const cr::RgbaImage& image, int reps) {
  const auto raw = up_filtered(image);
  // One output buffer serves both libraries. It has to hold the whole stream, since each
  // compresses in a single call.
  std::vector<std::uint8_t> z(compressBound(uLong(raw.size())) + 1024);
  std::size_t zlib6 = 0;
  const double zms = median_ms(reps, [&] {
    z_stream s{};
    // Setup and teardown are inside the timed function, so zlib's time includes allocating its
    // state. Window bits of 15 give the 32 KiB window and a zlib wrapper.
    deflateInit2(&s, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    s.next_in = const_cast<Bytef*>(raw.data());
    s.avail_in = uInt(raw.size());
    s.next_out = z.data();
    s.avail_out = uInt(z.size());
    deflate(&s, Z_FINISH);
    zlib6 = s.total_out;
    deflateEnd(&s);
  });
  line(name, "zlib6", zms, zlib6, zlib6);
  // --quick makes the upper bound 0, so the loop body never runs.
  for (int level = 1; level <= (g_quick ? 0 : 9); ++level) {
    // Allocated once per level outside the timing, unlike zlib's state above.
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::size_t n = 0;
    const double ms =
        median_ms(reps, [&] { n = libdeflate_zlib_compress(c, raw.data(), raw.size(), z.data(), z.size()); });
    libdeflate_free_compressor(c);
    line(name, ("libdeflate" + std::to_string(level)).c_str(), ms, n, zlib6);
  }
  for (auto mode : {cr::PngCompression::Default, cr::PngCompression::Fast}) {
    std::vector<std::uint8_t> png;
    const double ms =
        median_ms(reps, [&] { png = cr::encode_rgba_png_profile_with_options(image, {mode}).first; });
    line(name, (std::string("corvane_") + std::string(cr::png_compression_name(mode))).c_str(), ms,
         idat_bytes(png), zlib6);
    // The file must decode to the image.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    std::vector<std::uint8_t> back;
    bool same = png_image_begin_read_from_memory(&img, png.data(), png.size()) != 0;
    if (same) {
      img.format = PNG_FORMAT_RGBA;
      // PNG_IMAGE_SIZE depends on the format, so that has to be set first.
      back.resize(PNG_IMAGE_SIZE(img));
      same = png_image_finish_read(&img, nullptr, back.data(), 0, nullptr) != 0 && back == image.pixels;
    }
    // A mismatch adds an error line but neither stops the run nor changes the exit status.
    if (!same)
      std::printf("{\"image\":\"%s\",\"error\":\"the PNG does not decode to the image\"}\n", name.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  bool synthetic = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      // Zero, negative or non-numeric counts become 1, so there is always a run to take the median
      // of.
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--quick") {
      g_quick = true;
    } else if (a == "--synthetic") {
      synthetic = true;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() && !synthetic) {
    std::fprintf(stderr, "usage: png_bench [--reps N] MAP.png... [--synthetic]\n");
    return 2;
  }
  // The limit holds only while this object lives, so it stays in scope for every measurement.
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  for (const auto& f : files) {
    cr::RgbaImage image;
    if (!read_png(f, image)) {
      std::fprintf(stderr, "png_bench: cannot read %s\n", f.c_str());
      return 1;
    }
    // With no slash, find_last_of returns npos and npos + 1 wraps to 0, which keeps the whole
    // name.
    measure(f.substr(f.find_last_of('/') + 1), image, reps);
  }
  if (synthetic) {
    std::uint32_t seed = 2463534242u;
    auto rnd = [&] {
      // A xorshift generator: the seed must not be zero, or every output would be zero. The fixed
      // seed gives the same images on each run.
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      return std::uint8_t(seed >> 24);
    };
    cr::RgbaImage noise(1400, 1100), gradient(1400, 1100), banded(1400, 1100);
    // Fills alpha too, so no channel is constant. It also advances the generator that the banded
    // image draws from later.
    for (auto& b : noise.pixels) b = rnd();
    for (std::uint32_t y = 0; y < 1100; ++y) {
      for (std::uint32_t x = 0; x < 1400; ++x) {
        gradient.set(x, y,
                     cr::Rgba{std::uint8_t(x * 255 / 1399), std::uint8_t(y * 255 / 1099),
                              std::uint8_t((x + y) * 255 / 2498), 255});
        // Flat cells of 37 x 29 pixels, with the value wrapping modulo 256: the last cell is (37 +
        // 37) x 23 = 1702, stored as 166.
        const std::uint8_t band = std::uint8_t((x / 37 + y / 29) * 23);
        banded.set(x, y,
                   (rnd() & 15) == 0 ? cr::Rgba{rnd(), rnd(), rnd(), 255} : cr::Rgba{band, 90, 200, 255});
      }
    }
    measure("synthetic_noise", noise, reps);
    measure("synthetic_gradient", gradient, reps);
    measure("synthetic_banded_noise", banded, reps);
  }
  return 0;
}
