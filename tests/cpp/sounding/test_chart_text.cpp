// Every text of the finished sounding chart (first drawing and what is painted over it) can be read:
// on real columns, no drawn text's inked box meets another's.
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "python/sounding_request.hpp"
#include "sounding/bridge.hpp"
#include "soundkit/render/canvas.hpp"

namespace {

using corvane_sounding::bridge::NativeSounding;
using soundkit::render::canvas::TextBox;
using soundkit::render::canvas::TextBoxLog;

std::vector<TextBox> chart_texts(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/sounding/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  auto column = corvane_python::parse_sounding_column_json(ss.str());
  EXPECT_TRUE(column) << name;
  auto sounding = NativeSounding::from_column(*column);
  EXPECT_TRUE(sounding) << name;
  TextBoxLog log;
  {
    const TextBoxLog::Scope recording(log);
    const auto png =
        sounding->render_full_png(corvane_render::BasemapFolders::from(corvane_core::process_settings()));
    EXPECT_TRUE(png) << name;
  }
  return log.boxes;
}

std::string describe(const TextBox& b) {
  return fmt::format("'{}' [{}, {}) x [{}, {})", b.text, b.x0, b.x1, b.y0, b.y1);
}

class ChartText : public testing::TestWithParam<const char*> {};

TEST_P(ChartText, NoTextOverprintsAnother) {
  const auto boxes = chart_texts(GetParam());
  // The chart's title, panels, table and labels are all there to be checked.
  ASSERT_GT(boxes.size(), 150u);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const TextBox& a = boxes[i];
    EXPECT_TRUE(a.x0 >= 0 && a.y0 >= 0 && a.x1 <= 2400 && a.y1 <= 1800) << describe(a);
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      const TextBox& b = boxes[j];
      const bool meet = a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
      EXPECT_FALSE(meet) << describe(a) << " meets " << describe(b);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealColumns, ChartText,
                         testing::Values("gfs_2p50_35N_97.5W.json", "gfs_2p50_40N_105W.json",
                                         "gfs_2p50_32.5N_97.5W.json"));

}  // namespace
