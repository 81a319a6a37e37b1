// The canvas text without its TrueType font (built with the font forced absent): the bitmap font
// path and its width rule.

#include <gtest/gtest.h>

#include "soundkit/render/canvas.hpp"

namespace {

using soundkit::render::canvas::Canvas;
using soundkit::render::canvas::rgba;
namespace cv = soundkit::render::canvas;

TEST(CanvasBitmapText, FallbackWidthAndPen) {
  EXPECT_EQ(cv::TEXT_FONT(), nullptr);
  EXPECT_EQ(Canvas::text_width_scaled("ABC", 2), 46u);
  EXPECT_EQ(Canvas::text_width_scaled("ABC", 1), 23u);
  EXPECT_EQ(Canvas::text_width_scaled("ABC", -4), 23u);
  EXPECT_EQ(Canvas::text_width_scaled("", 2), 0u);
  EXPECT_EQ(Canvas::text_width_scaled("\xc3\xa9", 1), 15u);  // counted in UTF-8 bytes

  // "a@b" at scale 1: glyphs at pens 0, 8 and 16, the blank '@' still advancing.
  auto c = Canvas::create(40, 12);
  c.draw_text_scaled("a@b", 0, 0, rgba(255, 255, 255), 1);
  auto ref = Canvas::create(40, 12);
  ref.draw_char(U'A', 0, 0, rgba(255, 255, 255));
  ref.draw_char(U'B', 16, 0, rgba(255, 255, 255));
  EXPECT_EQ(c.pixels(), ref.pixels());
  // At scale 2 the pitch doubles but the glyphs stay 7 x 10.
  auto s2 = Canvas::create(40, 12);
  s2.draw_text_scaled("AB", 0, 0, rgba(255, 255, 255), 2);
  auto ref2 = Canvas::create(40, 12);
  ref2.draw_char(U'A', 0, 0, rgba(255, 255, 255));
  ref2.draw_char(U'B', 16, 0, rgba(255, 255, 255));
  EXPECT_EQ(s2.pixels(), ref2.pixels());
  // Non-ASCII characters draw nothing but advance.
  auto e = Canvas::create(40, 12);
  e.draw_text_scaled("\xc3\xa9" "A", 0, 0, rgba(255, 255, 255), 1);
  auto ref3 = Canvas::create(40, 12);
  ref3.draw_char(U'A', 8, 0, rgba(255, 255, 255));
  EXPECT_EQ(e.pixels(), ref3.pixels());
}

}  // namespace
