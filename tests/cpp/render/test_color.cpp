// Colours, ramps, level densifying and the levelled colour map lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "render/colormap.hpp"

using namespace corvane_render;

namespace {
// Checks colour handling from single channels up to whole maps: parsing, packing and rounding a
// colour, interpolating a palette, subdividing levels, then looking values up in maps built from a
// palette and levels. LeveledColormap::from_palette_with_options is where these meet, since the
// build options decide how far the levels and the palette are refined before each bin gets its
// colour. The tests share only the constants here and can run in any order. They do depend on each
// other in meaning: color_for_value is first held to results worked by hand, and the last test
// then uses it as the reference for ColorLookup.
constexpr Rgba A{255, 0, 0, 255};
constexpr Rgba B{0, 0, 255, 255};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Color, HexParsingQuirks) {
  const Rgba orange{255, 128, 0, 255};
  // All leading hashes are skipped, case does not matter, and digits after the third pair are
  // ignored, so the trailing cc does not become the alpha.
  for (const char* text : {"#ff8000", "ff8000", "##FF8000", "#ff8000cc"})
    EXPECT_EQ(Rgba::from_hex(text), orange) << text;
  // A pair that is not hexadecimal counts as 0 and leaves its neighbours alone; the parse as a
  // whole does not fail.
  EXPECT_EQ(Rgba::from_hex("#ffzz80"), (Rgba{255, 0, 128, 255}));
  EXPECT_EQ(Rgba::from_hex("#+f0010"), (Rgba{15, 0, 16, 255}));  // '+' then a digit parses as that digit
  EXPECT_EQ(Rgba::from_hex("#ff"), (Rgba{255, 0, 0, 255}));      // missing pairs are 0
  EXPECT_EQ(Rgba::from_hex(""), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(Rgba::from_hex("#\xc3\xa9\xc3\xa9zz"), (Rgba{0, 0, 0, 255}));  // multi-byte text: no crash
  // Red sits in the lowest byte and alpha in the highest, so 1, 2, 3, 4 reads backwards in the
  // hexadecimal number. unpack must keep the same order for the round trip to hold.
  EXPECT_EQ((Rgba{1, 2, 3, 4}).packed(), 0x04030201u);
  EXPECT_EQ(Rgba::unpack(0x04030201u), (Rgba{1, 2, 3, 4}));
}

// The channel rounding is std::round's (halves away from zero) clamped to 0..255, at the halves,
// a hair either side of them, the clamps and values that are not finite.
TEST(Color, ChannelRoundingIsRoundHalfAwayClamped) {
  auto reference = [](double v) -> int {
    // NaN has to be caught first: std::clamp would pass it through, and converting it to int is
    // undefined. The infinities need no such case, as the clamp brings them to 0 and 255.
    if (std::isnan(v)) return 0;
    return int(std::clamp(std::round(v), 0.0, 255.0));
  };
  // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 to it gives exactly 1.0 in
  // double arithmetic, so rounding by adding a half and truncating would return 1 where std::round
  // returns 0.
  std::vector<double> values = {0.0,   -0.0,  -0.5, -0.49, 0.49999999999999994, 0.5, 1.5, 2.5,
                                127.5, 253.5, 254.5, 255.0, 255.5, 256.0, 1e300, -1e300,
                                kInf,  -kInf, kNaN};
  // Running from -2 to 258 takes the whole numbers and halves past both clamps, so the change from
  // rounding to clamping is covered at each end.
  for (int k = -2; k <= 258; ++k) {
    const double half = double(k) + 0.5;
    values.insert(values.end(), {double(k), half, std::nextafter(half, -1e9), std::nextafter(half, 1e9),
                                 std::nextafter(double(k), -1e9), std::nextafter(double(k), 1e9)});
  }
  for (const double v : values) EXPECT_EQ(int(clamp_channel(v)), reference(v)) << v;
}

TEST(Color, LerpRgba) {
  const Rgba black{0, 0, 0, 255}, white{255, 255, 255, 255};
  const Rgba pair[] = {black, white};
  auto three = lerp_rgba(pair, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1], (Rgba{128, 128, 128, 255}));  // 127.5 rounds up
  EXPECT_EQ(three[2], white);
  // With a count of 1 there is no span to divide, so the first anchor is the result.
  EXPECT_EQ(lerp_rgba(pair, 1), std::vector<Rgba>{black});
  EXPECT_TRUE(lerp_rgba(pair, 0).empty());
  const Rgba clear[] = {Rgba{9, 9, 9, 0}};
  // A single anchor is repeated as it stands and keeps its alpha of 0, unlike the interpolated
  // colours further down, which become opaque.
  EXPECT_EQ(lerp_rgba(clear, 4), std::vector<Rgba>(4, Rgba{9, 9, 9, 0}));
  EXPECT_TRUE(lerp_rgba({}, 5).empty());
  // Interpolated colours are opaque whatever the anchors' alpha.
  const Rgba translucent[] = {Rgba{0, 0, 0, 10}, Rgba{100, 0, 0, 20}};
  EXPECT_EQ(lerp_rgba(translucent, 2)[0], (Rgba{0, 0, 0, 255}));
}

TEST(Colormap, DensifyLevels) {
  struct Case {
    std::vector<double> in;
    std::size_t density, min_levels;
    std::vector<double> out;
  };
  // Each rising gap is split into density parts, so 0, 10, 20 at density 2 gains 5 and 15. With a
  // minimum of 4 those three levels are too few and come back unchanged. A repeated or falling
  // neighbour adds nothing, and NaN spoils the gaps on both sides of it, which is why the 10 after
  // it is lost too. Densities 0 and 1 both leave the list alone.
  const Case cases[] = {
      {{0, 10, 20}, 2, 2, {0, 5, 10, 15, 20}},
      {{0, 10, 20}, 2, 4, {0, 10, 20}},
      {{0, 0, 10}, 2, 2, {0, 5, 10}},
      {{10, 0}, 2, 2, {10}},
      {{0, kNaN, 10}, 2, 2, {0}},
      {{}, 4, 0, {}},
      {{0, 10}, 1, 0, {0, 10}},
      {{0, 10}, 0, 0, {0, 10}},
  };
  for (const auto& c : cases) {
    auto out = densify_levels_with_density(c.in, c.density, c.min_levels);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], c.out[i]);
  }
  // The last sub-level is computed, not copied.
  auto out = densify_levels_with_density(std::vector<double>{0.0, 0.3}, 3, 2);
  // The comparison is exact, where the loop above allows a few units in the last place, so the
  // order of the operations in the expected value matters.
  EXPECT_EQ(out.back(), 0.0 + 3.0 * (0.3 / 3.0));
}

TEST(Colormap, LookupsWithExtendAndMask) {
  const Rgba palette[] = {A, B};
  const double levels[] = {0, 10, 20};
  const auto none = ColormapBuildOptions::no_densify();
  auto m =
      LeveledColormap::from_palette_with_options(palette, levels, ExtendMode::Neither, std::nullopt, none);
  ASSERT_EQ(m.colors, (std::vector<Rgba>{A, B}));
  // Without extend the two ends differ: values below the first level are transparent, while values
  // at or beyond the last level keep the last bin's colour. A bin includes its lower edge only, so
  // 9.99 is still A and 10 is already B.
  EXPECT_EQ(color_for_value(m, -1), kTransparent);
  EXPECT_EQ(color_for_value(m, kNaN), kTransparent);
  EXPECT_EQ(color_for_value(m, 0), A);
  EXPECT_EQ(color_for_value(m, 9.99), A);
  EXPECT_EQ(color_for_value(m, 10), B);
  EXPECT_EQ(color_for_value(m, 20), B);
  EXPECT_EQ(color_for_value(m, 25), B);
  EXPECT_EQ(color_for_value(m, std::numeric_limits<double>::infinity()), B);
  EXPECT_EQ(color_for_value(m, -std::numeric_limits<double>::infinity()), kTransparent);

  auto both =
      LeveledColormap::from_palette_with_options(palette, levels, ExtendMode::Both, std::nullopt, none);
  EXPECT_EQ(color_for_value(both, -1), A);
  EXPECT_EQ(color_for_value(both, 25), B);
  EXPECT_EQ(color_for_value(both, 20), B);  // at the last level: the over colour

  auto masked = LeveledColormap::from_palette_with_options(palette, levels, ExtendMode::Neither, 5.0, none);
  // The mask hides values strictly below it: 3 is hidden although it lies in the first bin, and 5
  // itself is painted.
  EXPECT_EQ(color_for_value(masked, 3), kTransparent);
  EXPECT_EQ(color_for_value(masked, 5), A);

  // Over colour differs from the last bin when the palette is interpolated.
  const Rgba three[] = {A, Rgba{0, 255, 0, 255}, B};
  auto max = LeveledColormap::from_palette_with_options(three, levels, ExtendMode::Max, std::nullopt, none);
  EXPECT_EQ(max.colors, (std::vector<Rgba>{A, Rgba{0, 255, 0, 255}}));
  EXPECT_EQ(color_for_value(max, 20), B);
  EXPECT_EQ(color_for_value(max, 19.9), (Rgba{0, 255, 0, 255}));
}

TEST(Colormap, BinColourByLowerEdgePosition) {
  const Rgba X{1, 1, 1, 255}, Y{2, 2, 2, 255}, Z{3, 3, 3, 255};
  const Rgba palette[] = {X, Y, Z};
  const double levels[] = {0, 1, 2, 10};
  auto m = LeveledColormap::from_palette_with_options(palette, levels, ExtendMode::Neither, std::nullopt,
                                                      ColormapBuildOptions::no_densify());
  // The lower edges 0, 1 and 2 lie at 0, 0.1 and 0.2 of the span from 0 to 10, all close enough to
  // the palette's start to take X. Choosing by bin number would give X, Y, Z instead.
  EXPECT_EQ(m.colors, (std::vector<Rgba>{X, X, X}));
}

TEST(Colormap, DegenerateInputsGiveTransparentMaps) {
  const Rgba palette[] = {A, B};
  const double one[] = {5};
  const auto none = ColormapBuildOptions::no_densify();
  // ExtendMode::Both is used on purpose: even when end colours are asked for, a map without bins
  // must have none, or values outside the levels would still be painted.
  auto empty_palette = LeveledColormap::from_palette_with_options({}, std::vector<double>{0, 1},
                                                                  ExtendMode::Both, std::nullopt, none);
  auto one_level =
      LeveledColormap::from_palette_with_options(palette, one, ExtendMode::Both, std::nullopt, none);
  const double unsorted[] = {10, 0};
  // Densifying drops the falling neighbour, leaving one level.
  auto falling = LeveledColormap::from_palette_with_options(
      palette, unsorted, ExtendMode::Both, std::nullopt, ColormapBuildOptions{2, 2, 1, 1, kUnlimited, false});
  for (const auto* m : {&empty_palette, &one_level, &falling}) {
    EXPECT_TRUE(m->colors.empty());
    EXPECT_FALSE(m->under_color);
    EXPECT_FALSE(m->over_color);
    for (double v : {-1e9, 0.0, 5.0, 10.0, 1e9, kNaN}) EXPECT_EQ(color_for_value(*m, v), kTransparent);
  }
  // Non-finite levels do not read out of range either.
  const double weird[] = {kNaN, 1, std::numeric_limits<double>::infinity()};
  auto w =
      LeveledColormap::from_palette_with_options(palette, weird, ExtendMode::Neither, std::nullopt, none);
  for (double v : {-1.0, 0.5, 1.0, 2.0, 1e308}) (void)color_for_value(w, v);
  // An undensified falling list keeps its two levels; lookups stay in range.
  auto kept =
      LeveledColormap::from_palette_with_options(palette, unsorted, ExtendMode::Neither, std::nullopt, none);
  // Two levels make one bin even when they fall, and its lower edge is the start of the span,
  // hence A.
  EXPECT_EQ(kept.colors, std::vector<Rgba>{A});
  for (double v : {-1.0, 5.0, 10.0, 11.0}) (void)color_for_value(kept, v);
}

TEST(Colormap, PaletteDensityAndColorbarLevels) {
  const Rgba palette[] = {A, B};
  const double levels[] = {0, 10, 20};
  auto m = LeveledColormap::from_palette_with_options(palette, levels, ExtendMode::Neither, std::nullopt,
                                                      ColormapBuildOptions::contour_fill());
  // Three levels are below the minimum of five: no level densifying, palette of 8*(2-1)+1 colours.
  EXPECT_EQ(m.levels.size(), 3u);
  EXPECT_EQ(m.colorbar_levels.size(), 3u);
  EXPECT_EQ(m.colors.size(), 2u);
  EXPECT_EQ(m.colors[0], A);
  EXPECT_EQ(m.colors[1], (Rgba{128, 0, 128, 255}));  // t = 0.5 -> P[4] of nine
  const double five[] = {0, 1, 2, 3, 4};
  auto d = LeveledColormap::from_palette_with_options(palette, five, ExtendMode::Neither, std::nullopt,
                                                      ColormapBuildOptions::contour_fill());
  // Five levels reach the minimum, so each of the four gaps is split in eight: 4 * 8 + 1 = 33. The
  // colour bar keeps the original five levels and one colour for each of their four bins.
  EXPECT_EQ(d.levels.size(), 33u);
  EXPECT_EQ(d.colorbar_levels.size(), 5u);
  EXPECT_EQ(d.colorbar_colors.size(), 4u);
}

TEST(Colormap, DensifyDiscreteScale) {
  DiscreteColorScale s;
  s.levels = {0, 10};
  s.colors = {A, B};
  s.extend = ExtendMode::Max;
  s.mask_below = 1.0;
  auto d = densify_discrete_scale(s, 2, 2);
  EXPECT_EQ(d.levels, (std::vector<double>{0, 5, 10}));
  ASSERT_EQ(d.colors.size(), 9u);
  EXPECT_EQ(d.colors.front(), A);
  EXPECT_EQ(d.colors.back(), B);
  for (const auto& c : d.colors) EXPECT_EQ(c.a, 255);
  EXPECT_EQ(d.extend, ExtendMode::Max);
  EXPECT_EQ(d.mask_below, 1.0);
  auto same = densify_discrete_scale(s, 1, 2);
  // A density of 1 turns off the whole step: the palette is not interpolated either, though it has
  // two colours.
  EXPECT_EQ(same.levels, s.levels);
  EXPECT_EQ(same.colors, s.colors);
  // One colour leaves nothing to interpolate between, so the palette stays at one entry even at
  // density 2.
  s.colors = {A};
  EXPECT_EQ(densify_discrete_scale(s, 2, 2).colors, std::vector<Rgba>{A});
}

TEST(Colormap, BlankMapAndExtendNames) {
  auto blank = blank_fill_colormap();
  ASSERT_EQ(blank, blank_fill_colormap());
  EXPECT_EQ(blank->levels, (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(blank->colors, std::vector<Rgba>{kTransparent});
  EXPECT_EQ(color_for_value(*blank, 0.5), kTransparent);
  EXPECT_FALSE(blank->under_color || blank->over_color);
  EXPECT_EQ(parse_extend_mode("Both").value(), ExtendMode::Both);
  // Names are matched with their case, and a failed parse returns an error whose text lists the
  // accepted spellings.
  auto bad = parse_extend_mode("neither");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("`Neither`, `Min`, `Max`, `Both`"), std::string::npos);
  EXPECT_EQ(extend_mode_name(ExtendMode::Min), "Min");
}

TEST(Colormap, HintedLookupEqualsPlainLookup) {
  const Rgba palette[] = {A, Rgba{0, 255, 0, 255}, B};
  std::vector<LeveledColormap> maps;
  // The short sets include a falling pair, a repeated level and a single level, so both lookups
  // must also agree on maps with odd bins or none.
  std::vector<std::vector<double>> level_sets = {{0, 10, 20}, {0, 1, 2, 3, 4, 5}, {10, 0}, {0, 0, 5}, {3}};
  // Long level lists take the bucket index: even steps (temperature-like, densified to a few
  // hundred levels) and steps that grow by orders of magnitude (precipitation-like).
  std::vector<double> even, uneven = {0.01, 0.1, 0.25, 0.5, 1, 1.5, 2, 3, 5, 7.5, 10, 15, 20, 25};
  // A step of 0.5 is exact in binary, so the sum reaches 25 without drift: 61 levels, or 60 * 8 +
  // 1 = 481 once densified.
  for (double t = -5; t <= 25; t += 0.5) even.push_back(t);
  level_sets.push_back(even);
  level_sets.push_back(uneven);
  for (const auto& levels : level_sets) {
    for (auto extend : {ExtendMode::Neither, ExtendMode::Both}) {
      // A mask inside the levels, and one under the first level (masked, then under-coloured values).
      for (std::optional<double> mask :
           {std::optional<double>{}, std::optional<double>{2.5}, std::optional<double>{-1.0}}) {
        maps.push_back(LeveledColormap::from_palette_with_options(palette, levels, extend, mask,
                                                                  ColormapBuildOptions::contour_fill()));
        maps.push_back(LeveledColormap::from_palette_with_options(palette, levels, extend, mask,
                                                                  ColormapBuildOptions::no_densify()));
      }
    }
  }
  // The fixed seed gives the same values on each run, and the unsigned multiplication is meant to
  // wrap.
  std::uint64_t seed = 12345;
  for (const auto& m : maps) {
    // One lookup serves all 2000 values of a map, so whatever it remembers from one value must not
    // change the answer for the next, however far the values jump.
    ColorLookup lookup(m);
    for (int i = 0; i < 2000; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // The top 53 bits fill a double's precision and give a fraction from 0 up to but not
      // including 1, which is then spread over -5 to 25.
      double v = double(seed >> 11) / double(1ull << 53) * 30.0 - 5.0;
      // The special cases run in order and a later one overwrites an earlier: at i = 221,
      // divisible by both 13 and 17, the level is replaced by an edge value.
      if (i % 97 == 0) v = kNaN;
      if (i % 13 == 0 && !m.levels.empty())
        v = m.levels[std::size_t(i) % m.levels.size()];  // exactly on a level
      if (i % 13 == 1 && !m.levels.empty())              // one step of a double below or above a level
        v = std::nextafter(m.levels[std::size_t(i) % m.levels.size()], i % 2 ? -1e300 : 1e300);
      if (i % 211 == 0) v = i % 2 ? 1e300 : -1e300;
      if (i % 17 == 0) {  // the edges of the masked and under-colour ranges, after any earlier value
        const double mask_at = m.mask_below.value_or(-1.0);
        const double edges[] = {-kInf, kInf, mask_at, std::nextafter(mask_at, -kInf), std::nextafter(mask_at, kInf),
                                m.levels.empty() ? 0.0 : std::nextafter(m.levels.front(), -kInf)};
        // Dividing by 17 first makes the index advance by one each time this branch runs, so the
        // six edges are taken in turn: i = 0 gives the first, i = 17 the second.
        v = edges[std::size_t(i / 17) % std::size(edges)];
      }
      ASSERT_EQ(lookup(v), color_for_value(m, v)) << v;
    }
  }
}
