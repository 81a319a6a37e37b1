// Hostile inputs: the files of tests/data/varfile/crashers (written by make_crashers.py) end with the
// error their manifest names, and byte-wise truncation and corruption sweeps over real classic
// headers give errors or values, never a crash or a runaway allocation (run under ASan/UBSan, whose
// allocator refuses the sizes a header could claim).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "varfile/nc_file.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

fs::path data_dir() {
  return fs::path(CORVANE_TEST_DATA_DIR) / "varfile";
}

Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The first error of opening the image and reading every variable whole, then a corner hyperslab
// of each; empty when everything succeeds.
std::string exercise(const Bytes& bytes) {
  auto file = varfile::NcFile::from_bytes_with_options(bytes, {});
  if (!file) return file.error().message();
  std::string first;
  for (const auto& v : file->root_group().value()->variables) {
    auto whole = file->read_variable_as_f64(v.name);
    if (!whole && first.empty()) first = whole.error().message();
    varfile::Selection sel;
    for (std::size_t i = 0; i < v.dimensions.size(); ++i)
      sel.push_back(varfile::SelectionElem::slice(0, 2, 1));
    (void)file->read_variable_slice_as_f64(v.name, sel);
  }
  return first;
}

std::vector<nlohmann::json> crashers() {
  std::ifstream in(data_dir() / "crashers" / "crashers.json");
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (manifest.is_discarded()) return {};
  return std::vector<nlohmann::json>(manifest["crashers"].begin(), manifest["crashers"].end());
}

// End of the header: the smallest data offset any variable names (bounded by the image).
std::size_t header_end(const Bytes& bytes) {
  auto file = varfile::NcFile::from_bytes_with_options(bytes, {});
  std::size_t end = bytes.size();
  if (!file) return end;
  for (const auto& v : file->root_group().value()->variables) end = std::min<std::size_t>(end, v.data_offset);
  return end;
}

std::vector<fs::path> real_files() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data_dir() / "real")) {
    if (e.path().extension() == ".nc" || e.path().extension() == ".cdf") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

class VarfileCrashers : public testing::TestWithParam<nlohmann::json> {};

TEST_P(VarfileCrashers, EndWithTheirError) {
  const auto& c = GetParam();
  const Bytes bytes = read_file(data_dir() / "crashers" / c["file"].get<std::string>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_LE(bytes.size(), 16u * 1024);
  EXPECT_EQ(exercise(bytes), c["error"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Files, VarfileCrashers, testing::ValuesIn(crashers()),
                         [](const testing::TestParamInfo<nlohmann::json>& info) {
                           return info.param["name"].get<std::string>();
                         });

namespace {

// Every group path of a built tree, depth first ("/", "/g", "/g/h", ...).
void group_paths(const varfile::NcGroup& g, const std::string& path, std::vector<std::string>& out) {
  out.push_back(path);
  for (const auto& c : g.groups) group_paths(c, (path == "/" ? "/" : path + "/") + c.name, out);
}

struct GroupLinkCase {
  const char* file;
  std::size_t groups;      // groups in the built tree, the root included (0: the build fails)
  const char* last_group;  // the last group path depth first, or the error of a failed build
};

// Files of tests/data/varfile/group_links (make_group_links.py): links back to a group being built
// are left out, and a tree whose links fan out past the group limit is refused.
const GroupLinkCase kGroupLinkCases[] = {
    {"to_root_1.nc", 2, "/g"},
    {"to_root_2.nc", 2, "/g"},
    {"to_root_3.nc", 2, "/g"},
    {"chain_40.nc", 33,
     "/c1/c2/c3/c4/c5/c6/c7/c8/c9/c10/c11/c12/c13/c14/c15/c16/c17/c18/c19/c20/c21/c22/c23/c24/c25/c26/c27/"
     "c28/c29/c30/c31/c32"},
    {"fan_20.nc", 0, "invalid data: the group tree holds more than 10000 groups"},
};

}  // namespace

TEST(VarfileGroupLinks, LoopsAreLeftOutAndFanOutIsBounded) {
  for (const auto& c : kGroupLinkCases) {
    SCOPED_TRACE(c.file);
    const Bytes bytes = read_file(data_dir() / "group_links" / c.file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_LE(bytes.size(), 8u * 1024);
    auto file = varfile::NcFile::from_bytes_with_options(bytes, {});
    ASSERT_TRUE(file) << file.error().message();
    auto root = file->root_group();
    if (c.groups == 0) {
      ASSERT_FALSE(root);
      EXPECT_EQ(root.error().message(), c.last_group);
      continue;
    }
    ASSERT_TRUE(root) << root.error().message();
    std::vector<std::string> paths;
    group_paths(**root, "/", paths);
    EXPECT_EQ(paths.size(), c.groups);
    EXPECT_EQ(paths.back(), c.last_group);
  }
}

TEST(VarfileSweeps, TruncatedHeadersAreErrors) {
  for (const auto& path : real_files()) {
    const Bytes full = read_file(path);
    const std::size_t end = std::min(header_end(full), full.size());
    for (std::size_t n = 0; n < end; ++n) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      auto file = varfile::NcFile::from_bytes_with_options(cut, {});
      // Data offsets point past a cut inside the header, so every cut is refused (or, for the
      // shortest, not recognised).
      EXPECT_FALSE(file.has_value()) << path.filename() << " cut at " << n;
    }
  }
}

TEST(VarfileSweeps, TruncatedDataIsAnErrorNotZeros) {
  for (const auto& path : real_files()) {
    const Bytes full = read_file(path);
    const std::size_t end = header_end(full);
    // A handful of cuts through the data: a read of a variable whose bytes were cut off fails.
    for (std::size_t n = end; n < full.size(); n += std::max<std::size_t>(1, (full.size() - end) / 7)) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      auto file = varfile::NcFile::from_bytes_with_options(cut, {});
      ASSERT_TRUE(file) << path.filename() << ": " << file.error().message();
      for (const auto& v : file->root_group().value()->variables) {
        if (!v.dtype.is_numeric()) continue;
        auto r = file->read_variable_as_f64(v.name);
        const bool fits =
            !v.is_record && v.data_offset + v.checked_num_elements().value_or(0) * v.dtype.size() <= n;
        if (!v.is_record) {
          EXPECT_EQ(r.has_value(), fits) << path.filename() << " " << v.name << " cut at " << n;
        }
      }
    }
  }
}

TEST(VarfileSweeps, CorruptedHeadersGiveErrorsOrValues) {
  // Header bytes (about 400 positions per file) set to 0x00, 0x80 and 0xFF in turn, over the header
  // and a little data.
  std::size_t opened = 0, refused = 0;
  for (const auto& path : real_files()) {
    const Bytes full = read_file(path);
    const std::size_t end = std::min(header_end(full), full.size());
    const Bytes image(full.begin(),
                      full.begin() + static_cast<std::ptrdiff_t>(std::min(full.size(), end + 512)));
    const std::size_t step = std::max<std::size_t>(1, end / 400);
    for (std::size_t at = 4; at < end; at += step) {
      for (std::uint8_t value : {0x00, 0x80, 0xFF}) {
        Bytes bad = image;
        bad[at] = value;
        auto file = varfile::NcFile::from_bytes_with_options(bad, {});
        file ? ++opened : ++refused;
        (void)exercise(bad);
      }
    }
  }
  EXPECT_GT(opened, 0u);
  EXPECT_GT(refused, 0u);
}
