// The chart canvas: blending, lines, circles, triangles, wind barbs and TrueType text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "soundkit/render/canvas.hpp"

namespace {

using soundkit::render::canvas::Canvas;
using soundkit::render::canvas::rgba;
namespace cv = soundkit::render::canvas;

// Draws small scenes on fresh canvases and checks the RGBA bytes that result. ink() reduces a
// canvas to the pixels that no longer hold the background colour, all_opaque() looks at the alpha
// bytes, and barb() and text_extent() wrap one drawing call so that whole pictures or their bounds
// can be compared. Expected results are counts and colours worked out by hand, a second canvas
// built from simpler calls, or the same call with mirrored or rounded input. No canvas is shared
// between tests, but the parsed font lives for the whole process.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Colours are packed with red in the low byte and alpha in the high byte, so the background
// 0xff160a0a is red 10, green 10, blue 22, alpha 255.
constexpr std::uint32_t kBg = cv::kBackground;

// Pixels that differ from the background.
std::set<std::pair<int, int>> ink(const Canvas& c) {
  // A pixel painted in exactly the background colour counts as untouched. Coordinates are stored
  // as int so that tests can mirror and subtract them without unsigned wrap-around.
  std::set<std::pair<int, int>> out;
  for (std::uint32_t y = 0; y < c.height(); ++y) {
    for (std::uint32_t x = 0; x < c.width(); ++x) {
      if (c.pixel(x, y) != kBg) out.insert({static_cast<int>(x), static_cast<int>(y)});
    }
  }
  return out;
}

bool all_opaque(const Canvas& c) {
  // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. A canvas
  // without pixels passes.
  for (std::size_t i = 3; i < c.pixels().size(); i += 4) {
    if (c.pixels()[i] != 255) return false;
  }
  return true;
}

TEST(CanvasBlend, TruncatesInSinglePrecisionAndKeepsOpaque) {
  auto c = Canvas::create(4, 3);
  EXPECT_EQ(c.pixels().size(), 48u);
  EXPECT_EQ(c.pixel(0, 0), 0xff160a0au);
  c.put_pixel_blend(1, 1, rgba(255, 0, 0, 128));
  // With a = 128/255 the exact result is red 132.98, green 4.98, blue 10.96. Each is cut off, not
  // rounded, and the alpha stays 255.
  EXPECT_EQ(c.pixel(1, 1), rgba(132, 4, 10, 255));
  c.put_pixel_blend(2, 1, rgba(1, 2, 3, 0));  // alpha 0: untouched
  EXPECT_EQ(c.pixel(2, 1), kBg);
  c.put_pixel_blend(3, 2, rgba(7, 8, 9, 255));
  EXPECT_EQ(c.pixel(3, 2), rgba(7, 8, 9, 255));
  // One step outside each of the four sides: these calls must be ignored, not wrapped into a
  // neighbouring row. That leaves the two pixels blended above, (1, 1) and (3, 2).
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {4, 0}, {0, 3}}) c.put_pixel_blend(x, y, rgba(1, 1, 1));
  EXPECT_EQ(ink(c).size(), 2u);
  EXPECT_TRUE(all_opaque(c));
}

// A translucent colour darkens or brightens with each blend, so the final colour reveals how often
// a shape visits a pixel. The counts are part of the expected picture: removing duplicate visits
// would change translucent output.
TEST(CanvasBlend, RepeatedBlendsOfCirclesDiscsAndRects) {
  const std::uint32_t red = rgba(255, 0, 0, 128);
  auto blended = [&](int times) {
    auto c = Canvas::create(1, 1);
    for (int i = 0; i < times; ++i) c.put_pixel_blend(0, 0, red);
    return c.pixel(0, 0);
  };
  auto circle = Canvas::create(5, 5);
  circle.draw_circle(2, 2, 0, red);
  // At radius 0 the eight mirrored points of the outline fall on one pixel, which is therefore
  // blended eight times; the disc below visits it four times.
  EXPECT_EQ(circle.pixel(2, 2), blended(8));
  EXPECT_EQ(ink(circle).size(), 1u);
  auto disc = Canvas::create(5, 5);
  disc.fill_circle(2, 2, 0, red);
  EXPECT_EQ(disc.pixel(2, 2), blended(4));

  auto rect = Canvas::create(5, 8);
  rect.draw_rect(2, 1, 1, 5, red);  // one column: rows 1..5
  // The left and right edges coincide in a rectangle one pixel wide, giving two blends per row;
  // the end rows get a third from the top or bottom edge.
  EXPECT_EQ(rect.pixel(2, 1), blended(3));
  EXPECT_EQ(rect.pixel(2, 5), blended(3));
  for (std::uint32_t y = 2; y <= 4; ++y) EXPECT_EQ(rect.pixel(2, y), blended(2)) << y;
  EXPECT_EQ(ink(rect).size(), 5u);
  auto corners = Canvas::create(6, 6);
  corners.draw_rect(1, 1, 4, 3, red);
  EXPECT_EQ(corners.pixel(1, 1), blended(2));
  EXPECT_EQ(corners.pixel(2, 1), blended(1));
  // The outline of a 4 x 3 rectangle has 2 * 4 + 2 * 1 = 10 pixels. Corners belong to two edges
  // and are blended twice.
  EXPECT_EQ(ink(corners).size(), 10u);
}

TEST(CanvasFill, ClipsAndIgnoresEmptyRanges) {
  auto c = Canvas::create(10, 10);
  c.fill_rect(-5, 8, 7, 10, rgba(0, 255, 0));
  // Columns -5..1 and rows 8..17 are cut to columns 0..1 and rows 8..9. The width must be applied
  // before clipping: clipping x to 0 first would fill seven columns.
  EXPECT_EQ(ink(c), (std::set<std::pair<int, int>>{{0, 8}, {1, 8}, {0, 9}, {1, 9}}));
  c.fill_rect(3, 3, 0, 5, rgba(0, 255, 0));
  c.fill_rect(3, 3, 5, -1, rgba(0, 255, 0));
  c.fill_rect(20, 3, 5, 5, rgba(0, 255, 0));
  EXPECT_EQ(ink(c).size(), 4u);
}

// The expected canvas repeats the line's rule by hand: column p takes its height from step p + 1.
// At p = 0 the height is 0.5, so rows 0 and 1 each get alpha 127; at p = 1 it is 1.0, so row 1
// gets 255 and row 2 gets 0.
TEST(CanvasLines, AntiAliasedLineSplitsOneStepAhead) {
  auto c = Canvas::create(16, 10);
  const std::uint32_t white = rgba(255, 255, 255);
  c.draw_line_aa(0.0, 0.0, 10.0, 5.0, white);
  auto expect = Canvas::create(16, 10);
  for (int p = 0; p <= 10; ++p) {
    const double m = 0.5 * (p + 1);
    const int i = static_cast<int>(m);
    const double f = m - std::floor(m);
    // The shift binds tighter than the bitwise or, so the coverage lands in the alpha byte above
    // the unchanged colour bits.
    expect.put_pixel_blend(p, i, (white & 0xffffff) | static_cast<std::uint32_t>((1 - f) * 255) << 24);
    expect.put_pixel_blend(p, i + 1, (white & 0xffffff) | static_cast<std::uint32_t>(f * 255) << 24);
  }
  EXPECT_EQ(c.pixels(), expect.pixels());
  std::set<int> columns;
  for (auto [x, y] : ink(c)) columns.insert(x);
  EXPECT_EQ(columns.size(), 11u);
  EXPECT_EQ(*columns.rbegin(), 10);

  // Reversed end points and the steep case give the same pixels as their mirror.
  auto rev = Canvas::create(16, 10);
  rev.draw_line_aa(10.0, 5.0, 0.0, 0.0, white);
  EXPECT_EQ(rev.pixels(), c.pixels());
  auto steep = Canvas::create(10, 16);
  steep.draw_line_aa(0.0, 0.0, 5.0, 10.0, white);
  // Swapping x and y of both end points must swap them in the picture, so each pixel is looked up
  // at its transposed place.
  for (auto [x, y] : ink(c)) EXPECT_EQ(steep.pixel(y, x), c.pixel(x, y));
}

// The limit is a length of 10000 along an axis: 10001 is refused whole, not clipped, while 10000
// is drawn.
TEST(CanvasLines, OverlongAndNonFiniteLinesDrawNothing) {
  auto c = Canvas::create(20, 20);
  c.draw_line(0, 0, 10001, 0, rgba(255, 255, 255));
  c.draw_line(0, 0, 0, -10001, rgba(255, 255, 255));
  c.draw_line_aa(0.0, 1.0, 10001.0, 1.0, rgba(255, 255, 255));
  c.draw_line_aa(0.0, kNaN, 5.0, 5.0, rgba(255, 255, 255));
  c.draw_line_aa(0.0, 0.0, INFINITY, 5.0, rgba(255, 255, 255));
  c.draw_rect(0, 0, 10002, 5, rgba(255, 255, 255));  // only the two vertical edges
  // The rectangle's horizontal edges run from x = 0 to 10001 and are refused. Its left edge leaves
  // five pixels, and its right edge lies outside the canvas.
  EXPECT_EQ(ink(c).size(), 5u);
  c.draw_line(0, 0, 10000, 0, rgba(255, 255, 255));
  // Row 0 has 20 visible pixels, and (0, 0) already holds ink from the rectangle, so 19 are new.
  EXPECT_EQ(ink(c).size(), 5u + 19u);
}

TEST(CanvasLines, BresenhamCoversEveryOctant) {
  for (auto [x1, y1] : {std::pair{9, 3}, {3, 9}, {-9, 3}, {-3, 9}, {9, -3}, {3, -9}, {-9, -3}, {-3, -9}}) {
    auto c = Canvas::create(30, 30);
    c.draw_line(15, 15, 15 + x1, 15 + y1, rgba(255, 255, 255));
    const auto pts = ink(c);
    // The longer axis always spans 9 steps, which makes 10 pixels with both end points included.
    EXPECT_EQ(pts.size(), 10u);
    EXPECT_TRUE(pts.contains({15, 15}));
    EXPECT_TRUE(pts.contains({15 + x1, 15 + y1}));
  }
}

TEST(CanvasLines, DashPatternRestartsAndStartsOn) {
  auto c = Canvas::create(40, 20);
  c.draw_thick_dashed_line(0.0, 10.0, 25.0, 10.0, rgba(255, 255, 255), 1, 6.0, 4.0);
  std::set<int> columns;
  for (auto [x, y] : ink(c)) {
    columns.insert(x);
    EXPECT_EQ(y, 10);
  }
  std::set<int> expected;
  // Each dash includes both of its ends, so 6 units cover 7 pixels: 0..6, then 10..16 after the
  // gap. The last dash starts at 20 and is cut at the line's end, 25.
  for (int x : {0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15, 16, 20, 21, 22, 23, 24, 25}) expected.insert(x);
  EXPECT_EQ(columns, expected);

  // Thickness 2 gives three offset lines, each with the pattern from its own start.
  auto t = Canvas::create(40, 20);
  t.draw_thick_dashed_line(0.0, 10.0, 25.0, 10.0, rgba(255, 255, 255), 2, 6.0, 4.0);
  std::set<int> rows;
  for (auto [x, y] : ink(t)) rows.insert(y);
  EXPECT_EQ(rows, (std::set<int>{9, 10, 11}));

  // Degenerate patterns end: no dash and no gap, negative sums, NaN.
  auto d = Canvas::create(40, 20);
  // A walk that advances by dash plus gap would stand still at a sum of 0 and run backwards at -3
  // + 1 = -2. Returning at all is what these calls test.
  d.draw_thick_dashed_line(0.0, 5.0, 25.0, 5.0, rgba(255, 255, 255), 1, 0.0, 0.0);
  d.draw_thick_dashed_line(0.0, 5.0, 25.0, 5.0, rgba(255, 255, 255), 1, -3.0, 1.0);
  d.draw_thick_dashed_line(0.0, 5.0, 25.0, 5.0, rgba(255, 255, 255), 1, kNaN, 1.0);
  d.draw_thick_dashed_line(0.0, 5.0, 0.5, 5.0, rgba(255, 255, 255), 1, 6.0, 4.0);  // shorter than 1
  SUCCEED();
}

TEST(CanvasShapes, TriangleFillsCentresOnEdgesAndSkipsDegenerate) {
  auto c = Canvas::create(10, 10);
  c.fill_triangle(0.0, 0.0, 4.0, 0.0, 0.0, 4.0, rgba(255, 255, 255));
  // Centres (px + 0.5, py + 0.5) with px + py <= 3 lie inside or on the hypotenuse.
  EXPECT_EQ(ink(c).size(), 10u);
  auto d = Canvas::create(10, 10);
  // Three points on the diagonal y = x enclose no area, so nothing may be filled, not even the
  // pixel centres lying on that line.
  d.fill_triangle(0.0, 0.0, 5.0, 5.0, 9.0, 9.0, rgba(255, 255, 255));
  d.fill_triangle(kNaN, 0.0, 5.0, 5.0, 9.0, 1.0, rgba(255, 255, 255));
  EXPECT_TRUE(ink(d).empty());
}

TEST(CanvasShapes, CircleOutlineIsSymmetric) {
  auto c = Canvas::create(21, 21);
  c.draw_circle(10, 10, 7, rgba(255, 255, 255));
  for (auto [x, y] : ink(c)) {
    EXPECT_TRUE(ink(c).contains({20 - x, y}));
    // Swapping x and y is a valid mirror only because the centre (10, 10) lies on the diagonal.
    EXPECT_TRUE(ink(c).contains({y, x}));
    const double r = std::hypot(x - 10, y - 10);
    EXPECT_NEAR(r, 7.0, 0.75);
  }
  EXPECT_TRUE(ink(c).contains({17, 10}));
  c.draw_circle(10, 10, -1, rgba(255, 0, 0));
  auto d = Canvas::create(21, 21);
  d.fill_circle(10, 10, 3, rgba(255, 255, 255));
  // The rows add up to 3 * 7 + 2 * 5 + 2 * 3 = 37. A plain distance test, dx * dx + dy * dy <= 9,
  // would give only 29.
  EXPECT_EQ(ink(d).size(), 37u);  // rows 7, 7, 7, 5, 5, 3, 3 wide
}

// A barb drawn alone on a fresh canvas.
std::vector<std::uint8_t> barb(double u, double v, std::int32_t thickness = 1) {
  // Station, staff length and colour are fixed, so two results are equal byte for byte when speed
  // and direction lead to the same elements. Other tests rely on the 80-pixel width and on the
  // station at (50, 40).
  auto c = Canvas::create(80, 80);
  c.draw_wind_barb(50.0, 40.0, u, v, 23.0, rgba(0, 220, 220), thickness);
  return c.pixels();
}

// Speeds are compared through their pictures: 47.5 to 52.4 must look like 50, while 47.4 falls to
// 45. The 2.5 case is the one that tells ties-up from ties-to-even, which would give 0 there but
// also 50 for 47.5 and 70 for 67.5.
TEST(CanvasBarb, SpeedsRoundToFivesWithTiesUp) {
  auto disc = Canvas::create(80, 80);
  disc.fill_circle(50, 40, 2, rgba(0, 220, 220));
  EXPECT_EQ(barb(2.49, 0.0), disc.pixels());
  EXPECT_EQ(barb(2.5, 0.0), barb(5.0, 0.0));
  EXPECT_EQ(barb(47.5, 0.0), barb(50.0, 0.0));
  EXPECT_EQ(barb(52.4, 0.0), barb(50.0, 0.0));
  EXPECT_NE(barb(47.4, 0.0), barb(50.0, 0.0));
  EXPECT_EQ(barb(67.5, 0.0), barb(70.0, 0.0));
  EXPECT_NE(barb(65.0, 0.0), barb(70.0, 0.0));
  // A non-finite component draws nothing at all, not even the calm disc.
  EXPECT_EQ(barb(kNaN, 0.0), Canvas::create(80, 80).pixels());
  EXPECT_EQ(barb(10.0, INFINITY), Canvas::create(80, 80).pixels());
}

TEST(CanvasBarb, ElementsStandWhereTheRulesPutThem) {
  // Wind blowing toward +x: the staff runs from (50, 40) left to the tip at x = 27, barbs on the
  // upper side (perp = (0, -1)).
  auto at = [](const std::vector<std::uint8_t>& px, int x, int y) {
    // The index uses the width 80 of the canvas in barb(); the two must change together.
    const std::size_t i = (static_cast<std::size_t>(y) * 80 + x) * 4;
    return rgba(px[i], px[i + 1], px[i + 2], px[i + 3]);
  };
  const auto half = barb(5.0, 0.0);
  // Staff.
  EXPECT_NE(at(half, 40, 40), kBg);
  EXPECT_EQ(at(half, 25, 40), kBg);
  // The half barb starts 1.5 spacings (5.52 px) inside the tip (x 32.5) and rises 4.6 px.
  bool near_half = false, at_tip = false;
  // Rows stop at 38 to keep clear of the staff on row 40, so ink found here can only come from the
  // barb.
  for (int y = 33; y <= 38; ++y) {
    for (int x = 29; x <= 34; ++x) near_half |= at(half, x, y) != kBg;
    for (int x = 26; x <= 28; ++x) at_tip |= at(half, x, y) != kBg;
  }
  EXPECT_TRUE(near_half);
  EXPECT_FALSE(at_tip);
  EXPECT_EQ(at(half, 40, 30), kBg);
  // A pennant fills the triangle at the tip: P (27, 40), Q (27 + 2.875, 30.8), R (32.75, 40).
  const auto pennant = barb(50.0, 0.0);
  // At the centre height 37.5 the pennant spans x from about 27.8 to 32.0, so pixel 29 is well
  // inside and has the full colour. Its mirror below the staff stays empty.
  EXPECT_EQ(at(pennant, 29, 37), rgba(0, 220, 220));
  EXPECT_EQ(at(pennant, 29, 43), kBg);
  // A southerly wind in screen axes (0, -10) puts the staff below the station.
  const auto south = barb(0.0, -10.0);
  EXPECT_NE(at(south, 50, 55), kBg);
  EXPECT_EQ(at(south, 50, 25), kBg);
}

// Extreme arguments must neither write outside the buffer nor keep a loop running for ages.
// Differences such as big - small do not fit in 32 bits. The checks cover buffer size and alpha,
// not what is drawn.
TEST(CanvasBadInput, HugeCoordinatesStayInside) {
  constexpr std::int32_t big = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t small = std::numeric_limits<std::int32_t>::min();
  auto c = Canvas::create(30, 20);
  c.draw_line(small, small, big, big, rgba(255, 255, 255));
  c.draw_rect(small, small, big, big, rgba(255, 255, 255));
  c.fill_rect(big, big, big, big, rgba(255, 255, 255));
  c.fill_rect(small, 0, big, 3, rgba(255, 0, 0));
  c.draw_circle(big, big, big, rgba(255, 255, 255));
  c.fill_circle(small, small, 5, rgba(255, 255, 255));
  c.fill_triangle(-1e300, -1e300, 1e300, 0.0, 0.0, 1e300, rgba(0, 0, 255, 100));
  c.draw_line_aa(-1e300, 3.0, 1e300, 4.0, rgba(255, 255, 255));
  // Unbounded, each offset line would have about 7e11 dashes, and the thickness asks for billions
  // of lines.
  c.draw_thick_dashed_line(0.0, 0.0, 1e12, 1e12, rgba(255, 255, 255), big, 1.0, 1.0);
  c.draw_wind_barb(1e300, -1e300, 1e300, 1.0, 1e300, rgba(255, 255, 255), big);
  c.draw_wind_barb(10.0, 10.0, 500.0, 0.0, 23.0, rgba(255, 255, 255), 1);
  c.draw_wind_barb(10.0, 10.0, 1e300, 0.0, 23.0, rgba(255, 255, 255), 3);
  c.draw_text_scaled("EDGE", big, small, rgba(255, 255, 255), big);
  c.draw_text_scaled("EDGE", -5, 2, rgba(255, 255, 255), small);
  c.draw_char(U'A', big, big, rgba(255, 255, 255));
  EXPECT_EQ(c.pixels().size(), 30u * 20u * 4u);
  EXPECT_TRUE(all_opaque(c));
  auto empty = Canvas::create(0, 0);
  empty.fill_rect(0, 0, 5, 5, rgba(1, 2, 3));
  empty.fill_triangle(0, 0, 5, 0, 0, 5, rgba(1, 2, 3));
  empty.draw_text_scaled("x", 0, 0, rgba(1, 2, 3), 1);
  EXPECT_TRUE(empty.pixels().empty());
}

TEST(CanvasBitmapFont, TableAndCaseFolding) {
  EXPECT_EQ(cv::char_bitmap(U'a'), cv::char_bitmap(U'A'));
  EXPECT_EQ(cv::char_bitmap(U'z'), cv::char_bitmap(U'Z'));
  const std::array<std::uint16_t, 10> none{};
  for (char32_t c : {U'@', U'\\', U'{', U'\u00e9', U'"', U'$', U'&', U'\'', U';', U'`', U'|', U'}', U'\x1f',
                     U'\x7f'}) {
    EXPECT_EQ(cv::char_bitmap(c), none) << static_cast<int>(c);
  }
  EXPECT_EQ(cv::char_bitmap(U'0'),
            (std::array<std::uint16_t, 10>{0x1c, 0x22, 0x41, 0x45, 0x49, 0x51, 0x41, 0x22, 0x1c, 0x00}));
  EXPECT_EQ(cv::char_bitmap(U'~'),
            (std::array<std::uint16_t, 10>{0x00, 0x00, 0x30, 0x49, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00}));
  int glyphs = 0;
  for (char32_t c = 32; c < 127; ++c) glyphs += cv::char_bitmap(c) != none ? 1 : 0;
  // This agrees with the list above: 95 printable characters, less the space and the 11 printable
  // ones listed as blank, leave 83.
  EXPECT_EQ(glyphs, 57 + 26);  // 58 table rows minus the blank space, plus the lower-case letters
  auto c = Canvas::create(10, 12);
  c.draw_char(U'T', 1, 1, rgba(255, 255, 255));
  EXPECT_EQ(ink(c).size(), 7u + 8u);
  EXPECT_TRUE(ink(c).contains({1, 1}));
  EXPECT_TRUE(ink(c).contains({4, 8}));
}

// Eight threads ask for the font at once, and all must get the same object from a single parse.
// The count is per process, so it stays 1 even if another test used the font earlier.
TEST(CanvasText, FontParsedOnceAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<const cv::TrueTypeFont*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] {
      (void)Canvas::text_width_scaled("ABC", 1);
      // Each thread writes its own slot of a vector sized beforehand, so no lock is needed; the
      // slots are read only after the joins.
      seen[static_cast<std::size_t>(i)] = cv::TEXT_FONT();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cv::detail::text_font_parse_count(), 1u);
  ASSERT_NE(seen[0], nullptr);
  for (const auto* f : seen) EXPECT_EQ(f, seen[0]);
}

// Rows and columns holding ink of a text drawn at (10, 10).
struct Extent {
  // The start values lie beyond any canvas used here, so the first pixel replaces all four.
  // Without ink they remain, with right below left.
  int top = 1 << 30, bottom = -1, left = 1 << 30, right = -1;
};
Extent text_extent(std::string_view text, int scale) {
  // The canvas must be large enough for the longest text at the largest scale, since clipped ink
  // would falsify the bounds.
  auto c = Canvas::create(700, 200);
  c.draw_text_scaled(text, 10, 10, rgba(255, 255, 255), scale);
  Extent e;
  for (auto [x, y] : ink(c)) {
    e.top = std::min(e.top, y);
    e.bottom = std::max(e.bottom, y);
    e.left = std::min(e.left, x);
    e.right = std::max(e.right, x);
  }
  return e;
}

TEST(CanvasText, TrueTypeLineBoxSpansTwentySPlusTwoPixels) {
  ASSERT_NE(cv::TEXT_FONT(), nullptr);
  EXPECT_EQ(cv::TEXT_FONT()->ascender(), 1000);
  EXPECT_EQ(cv::TEXT_FONT()->descender(), -326);
  EXPECT_FALSE(cv::TEXT_FONT()->has_kerning());  // the carried file has no legacy kern table
  for (int s : {1, 2, 3}) {
    const int px = 20 * s + 2;
    // The font's line height is 1000 + 326 = 1326 units. At s = 1 it maps to 22 pixels, so k is
    // about 0.0166, the baseline is near row 26.6 and the capitals are about 11 pixels tall.
    const double k = px / 1326.0;
    // "H" stands on the baseline (y + 1000 k); its cap height is 660 units in Source Sans 3.
    const auto h = text_extent("H", s);
    EXPECT_NEAR(h.bottom + 1, 10 + 1000 * k, 1.0) << s;
    EXPECT_NEAR(h.bottom + 1 - h.top, 660 * k, 1.5) << s;
    // "g" descends below the baseline but stays inside the line box.
    const auto g = text_extent("Hg", s);
    EXPECT_GT(g.bottom, h.bottom);
    EXPECT_LE(g.bottom, 10 + px);
    EXPECT_GE(g.top, 10);
  }
  EXPECT_EQ(Canvas::text_width_scaled("", 1), 0u);
  EXPECT_EQ(Canvas::text_width_scaled("", 3), 0u);
  // Blank glyphs have no box: the width is the pen's end, rounded up.
  EXPECT_GT(Canvas::text_width_scaled("  ", 1), Canvas::text_width_scaled(" ", 1));
  // Scales below 1 count as 1.
  EXPECT_EQ(Canvas::text_width_scaled("HODOGRAPH", 0), Canvas::text_width_scaled("HODOGRAPH", 1));
}

TEST(CanvasText, WidthIsTheLastBoxRightEdge) {
  for (int s : {1, 2}) {
    for (std::string_view text : {"225/14 KT", "1000", "Hodograph (kts)", "A", "EFF"}) {
      const auto e = text_extent(text, s);
      const auto w = static_cast<int>(Canvas::text_width_scaled(text, s));
      // Ink ends inside the last box, whose right edge is at most one pixel past the ink.
      EXPECT_LE(e.right - 10, w - 1) << text;
      // With the pen at x = 10 a box of width w ends at column 10 + w - 1. The last ink may be in
      // that column or the one before it.
      EXPECT_GE(e.right - 10, w - 2) << text;
    }
  }
  // Trailing blanks add nothing: the last glyph with a box decides.
  EXPECT_EQ(Canvas::text_width_scaled("AB  ", 1), Canvas::text_width_scaled("AB", 1));
  EXPECT_GT(Canvas::text_width_scaled("AB", 2), Canvas::text_width_scaled("AB", 1));
}

TEST(CanvasText, TranslucentTextBlendsAndDrawIsRepeatable) {
  auto a = Canvas::create(200, 40);
  auto b = Canvas::create(200, 40);
  a.draw_text_scaled("LCL 850", 3, 3, rgba(0, 255, 0, 255), 1);
  b.draw_text_scaled("LCL 850", 3, 3, rgba(0, 255, 0, 255), 1);
  EXPECT_EQ(a.pixels(), b.pixels());
  EXPECT_TRUE(all_opaque(a));
  bool full = false;
  for (auto [x, y] : ink(a)) full |= a.pixel(x, y) == rgba(0, 255, 0);
  EXPECT_TRUE(full);
  auto t = Canvas::create(200, 40);
  t.draw_text_scaled("LCL 850", 3, 3, rgba(0, 255, 0, 100), 1);
  // One blend at alpha 100 gives green at most 106 over the background's 10. A second blend of the
  // same pixel would reach about 164, so the limit also catches glyph pixels painted twice.
  for (auto [x, y] : ink(t)) EXPECT_LT((t.pixel(x, y) >> 8) & 0xff, 120u);
}

}  // namespace
