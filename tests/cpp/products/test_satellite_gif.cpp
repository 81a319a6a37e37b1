#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/interrupt.hpp"
#include "corvane_test/files.hpp"
#include "corvane_test/stop_after.hpp"
#include "products/satellite/gif.hpp"
#include "render/png.hpp"

namespace {

namespace fs = std::filesystem;
namespace batch = corvane_products::satellite::batch;
using corvane_products::satellite::goes::UtcTime;

// A smooth gradient with a few flat map colours: what a satellite frame over a basemap looks like.
corvane_render::RgbaImage frame_image(std::uint32_t w, std::uint32_t h, int shift) {
  corvane_render::RgbaImage image(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * w + x) * 4;
      const bool land = (x / 16 + y / 16) % 5 == 0;
      p[0] = land ? 240 : static_cast<std::uint8_t>((x * 255 / w + shift) % 256);
      p[1] = land ? 240 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = land ? 235 : static_cast<std::uint8_t>((x + y) * 127 / (w + h) + 64);
      p[3] = 255;
    }
  return image;
}

batch::GoesSatelliteArtifact artifact(const char* product, const fs::path& png, int minute) {
  batch::GoesSatelliteArtifact a;
  a.product = product;
  a.png_path = png;
  a.scan_time_utc = UtcTime{} + std::chrono::minutes(minute);
  return a;
}

TEST(SatelliteGif, Delays) {
  EXPECT_EQ(batch::gif_delay_centiseconds(0), 2);
  EXPECT_EQ(batch::gif_delay_centiseconds(20), 2);
  EXPECT_EQ(batch::gif_delay_centiseconds(25), 2);
  EXPECT_EQ(batch::gif_delay_centiseconds(180), 18);
  EXPECT_EQ(batch::gif_delay_centiseconds(655'359), 65535);
  EXPECT_EQ(batch::gif_delay_centiseconds(655'360), 65535);
  EXPECT_EQ(batch::gif_delay_centiseconds(1'000'000), 65535);
}

TEST(SatelliteGif, FrameSelectionErrors) {
  corvane_test::TempDir tmp;
  auto none = batch::write_sequence_gif({}, tmp / "a.gif", 180);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "cannot build GOES sequence GIF without artifacts");
  const std::vector<batch::GoesSatelliteArtifact> one_scan = {artifact("a", tmp / "a.png", 0),
                                                              artifact("b", tmp / "b.png", 0)};
  auto single = batch::write_sequence_gif(one_scan, tmp / "a.gif", 180);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "GOES sequence GIF requires at least two frames for one product");
  EXPECT_FALSE(fs::exists(tmp / "a.gif"));
}

TEST(SatelliteGif, TwoScansOfTheFirstProductOldestFirst) {
  corvane_test::TempDir tmp;
  const std::uint32_t w = 160, h = 120;
  const auto early = frame_image(w, h, 0), late = frame_image(w, h, 90), other = frame_image(w, h, 40);
  ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(early, tmp / "a_early.png", {}));
  ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(late, tmp / "a_late.png", {}));
  ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(other, tmp / "b.png", {}));
  // A, B, A, B with the newer scan listed first.
  const std::vector<batch::GoesSatelliteArtifact> artifacts = {
      artifact("a", tmp / "a_late.png", 10), artifact("b", tmp / "b.png", 10),
      artifact("a", tmp / "a_early.png", 0), artifact("b", tmp / "b.png", 0)};
  const fs::path gif_path = tmp / "nested" / "goes_satellite_sequence.gif";
  auto written = batch::write_sequence_gif(artifacts, gif_path, 180);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, gif_path);
  if (const char* keep = std::getenv("CORVANE_KEEP_SATELLITE_PNG"))
    fs::copy_file(gif_path, fs::path(keep) / "sequence.gif", fs::copy_options::overwrite_existing);

  int error = 0;
  GifFileType* gif = DGifOpenFileName(gif_path.c_str(), &error);
  ASSERT_NE(gif, nullptr);
  ASSERT_EQ(DGifSlurp(gif), GIF_OK);
  ASSERT_EQ(gif->ImageCount, 2);
  EXPECT_EQ(gif->SWidth, static_cast<int>(w));
  EXPECT_EQ(gif->SHeight, static_cast<int>(h));
  // The looping extension comes before the first frame, so the decoder files it with that frame.
  bool loops = false;
  const SavedImage& first = gif->SavedImages[0];
  for (int i = 0; i + 1 < first.ExtensionBlockCount; ++i) {
    const ExtensionBlock& b = first.ExtensionBlocks[i];
    if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
        std::string(reinterpret_cast<const char*>(b.Bytes), 11) == "NETSCAPE2.0") {
      const ExtensionBlock& sub = first.ExtensionBlocks[i + 1];
      loops = sub.ByteCount == 3 && sub.Bytes[0] == 1 && sub.Bytes[1] == 0 && sub.Bytes[2] == 0;
    }
  }
  EXPECT_TRUE(loops);
  const corvane_render::RgbaImage* expected[] = {&early, &late};
  for (int f = 0; f < 2; ++f) {
    const SavedImage& image = gif->SavedImages[f];
    GraphicsControlBlock gcb;
    ASSERT_EQ(DGifSavedExtensionToGCB(gif, f, &gcb), GIF_OK);
    EXPECT_EQ(gcb.DelayTime, 18);
    EXPECT_EQ(gcb.DisposalMode, DISPOSE_BACKGROUND);
    ASSERT_EQ(image.ImageDesc.Width, static_cast<int>(w));
    ASSERT_EQ(image.ImageDesc.Height, static_cast<int>(h));
    const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
    ASSERT_NE(map, nullptr);
    double error_sum[3] = {0, 0, 0};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
      const GifColorType c = map->Colors[image.RasterBits[i]];
      const std::uint8_t* p = expected[f]->pixels.data() + i * 4;
      error_sum[0] += std::abs(int(c.Red) - p[0]);
      error_sum[1] += std::abs(int(c.Green) - p[1]);
      error_sum[2] += std::abs(int(c.Blue) - p[2]);
    }
    for (double e : error_sum) EXPECT_LE(e / (w * h), 4.0) << "frame " << f;
  }
  DGifCloseFile(gif, &error);
}

// Told to stop while the frames are read, learnt or coded, the sequence is not written: a GIF
// already at the target keeps its bytes and no temporary is left; asked all along but never told
// to stop, it writes the bytes it writes without anyone asking.
TEST(SatelliteGif, AStoppedSequenceWritesNothing) {
  corvane_test::TempDir tmp;
  const fs::path frames = tmp / "frames";
  std::vector<batch::GoesSatelliteArtifact> artifacts;
  for (int k = 0; k < 3; ++k) {
    const fs::path png = frames / ("f" + std::to_string(k) + ".png");
    fs::create_directories(frames);
    ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(frame_image(240, 180, 30 * k), png, {}));
    artifacts.push_back(artifact("a", png, k));
  }
  const fs::path out = tmp / "out";
  const fs::path gif_path = out / "goes_satellite_sequence.gif";
  ASSERT_TRUE(batch::write_sequence_gif(artifacts, gif_path, 180));
  const std::string expected = corvane_test::read_file(gif_path);
  const std::string previous = "an earlier whole sequence";
  // Each frame asks once before its read and a hundred times or so while its palette is learnt.
  for (const std::size_t stop_on : {std::size_t{1}, std::size_t{40}, std::size_t{150}, std::size_t{250}}) {
    corvane_test::write_file(gif_path, previous);
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    corvane_test::StopAfter stop(stop_on);
    auto written = batch::write_sequence_gif(artifacts, gif_path, 180);
    ASSERT_FALSE(written) << stop_on;
    EXPECT_EQ(written.error().message, corvane_core::kInterruptedReason) << stop_on;
    EXPECT_EQ(stop.asks(), stop_on);
    EXPECT_EQ(corvane_test::read_file(gif_path), previous) << stop_on;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(out)) entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<fs::path>{gif_path}) << stop_on;
  }
  tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
  corvane_test::StopAfter counting(0);
  ASSERT_TRUE(batch::write_sequence_gif(artifacts, gif_path, 180));
  EXPECT_GE(counting.asks(), 3u * 101u);
  EXPECT_EQ(corvane_test::read_file(gif_path), expected);
}

// The quantiser learns the same network eight or sixteen neurons at a time as one at a time, and frames quantised
// together on the pool give the same file as one frame after another.
TEST(SatelliteGif, SameBytesWhateverTheKernelsAndThePool) {
  corvane_test::TempDir tmp;
  const std::uint32_t w = 300, h = 200;
  std::vector<batch::GoesSatelliteArtifact> artifacts;
  for (int f = 0; f < 6; ++f) {
    auto image = frame_image(w, h, 37 * f);
    // Speckle, so the network sees many colours near each other.
    std::uint32_t state = 12345u + static_cast<std::uint32_t>(f);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
      state = state * 1664525u + 1013904223u;
      image.pixels[i + 1] = static_cast<std::uint8_t>(image.pixels[i + 1] ^ ((state >> 24) & 0x1f));
    }
    if (f == 0) {
      const auto portable = batch::quantise_rgba_with(image.pixels, batch::NeuQuantKernels::Portable);
      for (const auto kernels : {batch::NeuQuantKernels::Avx2, batch::NeuQuantKernels::Avx512}) {
        if (!batch::neuquant_kernels_run_here(kernels)) continue;
        const auto wide = batch::quantise_rgba_with(image.pixels, kernels);
        EXPECT_EQ(wide.palette, portable.palette) << static_cast<int>(kernels);
        EXPECT_EQ(wide.indices, portable.indices) << static_cast<int>(kernels);
      }
    }
    const fs::path png = tmp / ("f" + std::to_string(f) + ".png");
    ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(image, png, {}));
    artifacts.push_back(artifact("a", png, f));
  }
  std::string bytes[2];
  for (const int threads : {1, 4}) {
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
    const fs::path gif = tmp / ("t" + std::to_string(threads) + ".gif");
    ASSERT_TRUE(batch::write_sequence_gif(artifacts, gif, 180));
    bytes[threads == 1 ? 0 : 1] = corvane_test::read_file(gif);
  }
  EXPECT_FALSE(bytes[0].empty());
  EXPECT_EQ(bytes[0], bytes[1]);
}

// Every kernel learns the network the portable loops learn, on pictures that take the network down its
// different roads: many close colours, a few flat ones, and one colour almost everywhere (the winner's
// frequency then passes what sixteen bits hold, and the wide search takes over).
TEST(SatelliteGif, EveryKernelLearnsThePortableNetwork) {
  const std::uint32_t w = 240, h = 160;
  const auto fill = [&](auto colour) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        const auto c = colour(x, y);
        std::uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
        p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
      }
    return rgba;
  };
  using Rgb = std::array<std::uint8_t, 3>;
  const struct {
    const char* name;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {"speckled gradient", fill([&](std::uint32_t x, std::uint32_t y) {
         const std::uint32_t noise = (x * 2654435761u + y * 40503u) >> 27;
         return Rgb{static_cast<std::uint8_t>(x * 255 / w), static_cast<std::uint8_t>((y * 255 / h) ^ noise),
                    static_cast<std::uint8_t>((x + y) / 3)};
       })},
      {"four flat colours", fill([&](std::uint32_t x, std::uint32_t y) {
         static constexpr Rgb kFlat[] = {{255, 255, 255}, {236, 232, 222}, {74, 143, 208}, {0, 0, 0}};
         return kFlat[(x / 30 + y / 20) % 4];
       })},
      {"one colour with a few dots", fill([&](std::uint32_t x, std::uint32_t y) {
         return x % 97 == 0 && y % 53 == 0 ? Rgb{10, 20, 30} : Rgb{236, 232, 222};
       })},
  };
  for (const auto& c : cases) {
    const auto portable = batch::quantise_rgba_with(c.rgba, batch::NeuQuantKernels::Portable);
    for (const auto kernels : {batch::NeuQuantKernels::Avx2, batch::NeuQuantKernels::Avx512}) {
      if (!batch::neuquant_kernels_run_here(kernels)) continue;
      const auto wide = batch::quantise_rgba_with(c.rgba, kernels);
      EXPECT_EQ(wide.palette, portable.palette) << c.name << " " << static_cast<int>(kernels);
      EXPECT_EQ(wide.indices, portable.indices) << c.name << " " << static_cast<int>(kernels);
    }
  }
}

// The network each picture learns, pinned: a digest of the palette and indices the quantiser gave before
// its samples were gathered in another order, for a picture of every pixel, every third pixel, and one
// smaller than the stride (visited pixel by pixel).
TEST(SatelliteGif, SameNetworkWhateverTheOrderOfGathering) {
  const auto picture = [](std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    std::uint32_t state = 99;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      state = state * 1664525u + 1013904223u;
      const std::size_t x = (i / 4) % w, y = (i / 4) / w;
      rgba[i] = static_cast<std::uint8_t>(x * 7 + (state >> 29));
      rgba[i + 1] = static_cast<std::uint8_t>(y * 5);
      rgba[i + 2] = static_cast<std::uint8_t>((x ^ y) * 3);
      rgba[i + 3] = 255;
    }
    return rgba;
  };
  const auto digest = [](const batch::QuantisedImage& q) {
    std::uint64_t h = 1469598103934665603ull;
    const auto eat = [&](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (const auto& c : q.palette) eat(c[0]), eat(c[1]), eat(c[2]);
    for (const std::uint8_t i : q.indices) eat(i);
    return h;
  };
  const struct {
    std::uint32_t w, h;
    int sample_factor;
    std::uint64_t expected;
  } cases[] = {
      {211, 157, 1, 11816291132830289733ull},
      {211, 157, 3, 1018915571024359370ull},
      {20, 15, 1, 150458429678255844ull},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digest(batch::quantise_rgba(picture(c.w, c.h), c.sample_factor)), c.expected)
        << c.w << "x" << c.h << " factor " << c.sample_factor;
}

int append_to(GifFileType* gif, const GifByteType* bytes, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), bytes, bytes + length);
  return length;
}

// The frame's own LZW coder writes what giflib writes for the same indices: long runs, every index, noise
// that fills the code table again and again, and pictures of one and two pixels.
TEST(SatelliteGif, LzwDataAsGiflibCodesIt) {
  const auto picture = [](int w, int h, auto index) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) out[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(index(x, y));
    return out;
  };
  std::uint32_t state = 7;
  const auto noise = [&](int, int) { return (state = state * 1664525u + 1013904223u) >> 24; };
  const struct {
    const char* name;
    int w, h;
    std::vector<std::uint8_t> indices;
  } cases[] = {
      {"one pixel", 1, 1, {200}},
      {"two pixels", 2, 1, {3, 3}},
      {"flat", 300, 200, picture(300, 200, [](int, int) { return 17; })},
      {"bands", 257, 90, picture(257, 90, [](int x, int y) { return (x / 7 + y) % 256; })},
      {"noise", 400, 300, picture(400, 300, noise)},
      {"few values", 333, 211, picture(333, 211, [&](int x, int y) { return (noise(x, y) % 3) + (y % 4) * 60; })},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(&bytes, append_to, &error);
    ASSERT_NE(gif, nullptr);
    std::array<GifColorType, 256> colours{};
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    ASSERT_EQ(EGifPutScreenDesc(gif, c.w, c.h, 8, 0, nullptr), GIF_OK);
    ASSERT_EQ(EGifPutImageDesc(gif, 0, 0, c.w, c.h, false, map), GIF_OK);
    GifFreeMapObject(map);
    const std::size_t start = bytes.size();
    std::vector<std::uint8_t> rows = c.indices;  // giflib masks the indices in place
    for (int y = 0; y < c.h; ++y) ASSERT_EQ(EGifPutLine(gif, rows.data() + static_cast<std::size_t>(y) * c.w, c.w), GIF_OK);
    const std::vector<std::uint8_t> expected(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    EGifCloseFile(gif, &error);
    EXPECT_EQ(batch::lzw_image_data(c.indices), expected) << c.name;
  }
}

// With frames decoded out of order, the error is still the first failing frame's, in scan order.
TEST(SatelliteGif, FirstFailingFrameInOrderIsReported) {
  corvane_test::TempDir tmp;
  ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(frame_image(64, 48, 0), tmp / "good.png", {}));
  corvane_test::write_file(tmp / "broken.png", "not a png");
  tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 4);
  const std::vector<batch::GoesSatelliteArtifact> artifacts = {
      artifact("a", tmp / "broken.png", 3), artifact("a", tmp / "missing.png", 2), artifact("a", tmp / "good.png", 0),
      artifact("a", tmp / "good.png", 1)};
  auto r = batch::write_sequence_gif(artifacts, tmp / "out.gif", 180);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("missing.png"), std::string::npos) << r.error().message;
  EXPECT_FALSE(fs::exists(tmp / "out.gif"));
}

// The animation is written as every caller-chosen output is: a link at its path is replaced (the
// file it named is left), a device receives it, a folder is refused by name.
TEST(SatelliteGif, WrittenByTheRuleForOutputs) {
  corvane_test::TempDir tmp;
  ASSERT_TRUE(corvane_render::save_rgba_png_profile_with_options(frame_image(32, 24, 0), tmp / "f.png", {}));
  const std::vector<batch::GoesSatelliteArtifact> artifacts = {artifact("a", tmp / "f.png", 0),
                                                               artifact("a", tmp / "f.png", 1)};
  corvane_test::write_file(tmp / "user.txt", "the user's own file");
  fs::create_symlink(tmp / "user.txt", tmp / "link.gif");
  ASSERT_TRUE(batch::write_sequence_gif(artifacts, tmp / "link.gif", 180));
  EXPECT_FALSE(fs::is_symlink(tmp / "link.gif"));
  EXPECT_EQ(corvane_test::read_file(tmp / "link.gif").substr(0, 6), "GIF89a");
  EXPECT_EQ(corvane_test::read_file(tmp / "user.txt"), "the user's own file");
  EXPECT_TRUE(batch::write_sequence_gif(artifacts, "/dev/null", 180));
  fs::create_directory(tmp / "folder.gif");
  auto refused = batch::write_sequence_gif(artifacts, tmp / "folder.gif", 180);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot write " + (tmp / "folder.gif").string() + ": it is a folder");
}

TEST(SatelliteGif, UnreadableFrameFailsWithoutReplacingTheTarget) {
  corvane_test::TempDir tmp;
  corvane_test::write_file(tmp / "old.gif", "previous");
  corvane_test::write_file(tmp / "broken.png", "not a png");
  const std::vector<batch::GoesSatelliteArtifact> artifacts = {artifact("a", tmp / "broken.png", 0),
                                                               artifact("a", tmp / "broken.png", 1)};
  auto r = batch::write_sequence_gif(artifacts, tmp / "old.gif", 180);
  ASSERT_FALSE(r);
  EXPECT_EQ(corvane_test::read_file(tmp / "old.gif"), "previous");
}

}  // namespace
