// The fast modes' deflate: every input must come back from zlib byte for byte, whatever its shape;
// its prefix codes must stay within deflate's code-length limits.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "render/row_deflate.hpp"

namespace {

using corvane_render::png_detail::deflate_rows;
using corvane_render::png_detail::limited_code_lengths;

// Raw inflate with zlib; fails the test when the stream is not complete and exactly `size` bytes.
std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& z, std::size_t size) {
  std::vector<std::uint8_t> out(size + 16);
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
  s.next_in = const_cast<Bytef*>(z.data());
  s.avail_in = uInt(z.size());
  s.next_out = out.data();
  s.avail_out = uInt(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u);  // nothing after the final block
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

std::uint32_t g_seed = 99;
std::uint8_t rnd() { return g_seed = g_seed * 1664525u + 1013904223u, std::uint8_t(g_seed >> 24); }

struct Input {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::size_t row_bytes;
};

std::vector<Input> inputs() {
  std::vector<Input> v;
  v.push_back({"empty", {}, 5});
  v.push_back({"one byte", {7}, 1});
  v.push_back({"shorter than a match", {0, 0, 0}, 3});
  v.push_back({"run past the longest match", std::vector<std::uint8_t>(1000, 0), 41});
  v.push_back({"rows of no length", std::vector<std::uint8_t>(100, 9), 0});
  std::vector<std::uint8_t> noise(70000);
  for (auto& b : noise) b = rnd();
  v.push_back({"noise", noise, 401});
  // Rows that repeat the row above shifted by a pixel, and a block that comes back from exactly
  // the window's end and from just beyond it.
  std::vector<std::uint8_t> shifted;
  const std::size_t row = 1 + 4 * 50;
  std::vector<std::uint8_t> first(row);
  for (auto& b : first) b = rnd();
  for (int y = 0; y < 40; ++y) {
    shifted.push_back(2);
    for (std::size_t i = 1; i < row; ++i) shifted.push_back(first[1 + (i - 1 + 4 * std::size_t(y)) % (row - 1)]);
  }
  v.push_back({"shifted rows", shifted, row});
  std::vector<std::uint8_t> far(40000);
  for (auto& b : far) b = rnd();
  for (std::size_t d : {std::size_t(32768), std::size_t(32769)}) {
    std::vector<std::uint8_t> block = far;
    std::copy(block.begin(), block.begin() + 300, block.begin() + std::ptrdiff_t(d));
    v.push_back({"repeat at distance " + std::to_string(d), block, 1000});
  }
  // Short periods in rows of three bytes: matches at distances 2, 3, 5 and 6 (the first distance
  // symbols, found through the last place of the same bytes), between the near ones.
  std::vector<std::uint8_t> periods;
  for (const std::size_t period : {2u, 3u, 5u, 6u}) {
    std::uint8_t cycle[6];
    for (auto& c : cycle) c = rnd();
    for (std::size_t i = 0; i < 40; ++i) periods.push_back(cycle[i % period]);
  }
  v.push_back({"short periods", periods, 3});
  // Rows wider than the window: the distances of the row above are out of reach.
  std::vector<std::uint8_t> wide(3 * 40001);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::uint8_t(i % 40001 < 20 ? rnd() : (i / 7) & 3);
  v.push_back({"rows wider than the window", wide, 40001});
  // Symbol counts in a Fibonacci series: an unlimited optimal code would need more than 15 bits.
  std::vector<std::uint8_t> skewed;
  std::uint64_t a = 1, b = 1;
  for (int s = 0; s < 26; ++s) {
    for (std::uint64_t k = 0; k < a; ++k) skewed.push_back(std::uint8_t(s * 9 + 1));
    a = std::exchange(b, a + b);
  }
  for (std::size_t i = 1; i < skewed.size(); ++i) std::swap(skewed[i], skewed[rnd() % (i + 1)]);  // no runs
  v.push_back({"skewed symbol counts", skewed, 13});
  return v;
}

TEST(RowDeflate, EveryInputInflatesBack) {
  for (const auto& in : inputs()) {
    std::vector<std::uint8_t> z;
    deflate_rows(in.bytes, in.row_bytes, true, z);
    EXPECT_EQ(inflate_raw(z, in.bytes.size()), in.bytes) << in.name;
    std::vector<std::uint8_t> portable;
    corvane_render::png_detail::deflate_rows_portable(in.bytes, in.row_bytes, true, portable);
    EXPECT_EQ(portable, z) << in.name << ": the build for any processor writes the same bytes";
    if (in.name == "noise") {
      EXPECT_LT(z.size(), in.bytes.size() + in.bytes.size() / 50) << "noise costs its Huffman header at most";
    }
  }
}

// Slices that are not the last end byte-aligned in an empty stored block: appended one after
// another they are one stream, for slices of every shape above.
TEST(RowDeflate, SlicesJoinAsOneStream) {
  std::vector<std::uint8_t> z, all;
  const auto v = inputs();
  for (std::size_t i = 0; i < v.size(); ++i) {
    deflate_rows(v[i].bytes, v[i].row_bytes, i + 1 == v.size(), z);
    all.insert(all.end(), v[i].bytes.begin(), v[i].bytes.end());
  }
  EXPECT_EQ(inflate_raw(z, all.size()), all);
}

TEST(RowDeflate, CodeLengthsAreCompleteAndLimited) {
  std::vector<std::uint32_t> fib(30);
  fib[0] = fib[1] = 1;
  for (std::size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
  struct Case {
    const char* name;
    std::vector<std::uint32_t> freq;
    int limit;
  };
  const std::vector<Case> cases = {
      {"fibonacci, 15 bits", fib, 15},
      {"fibonacci, 7 bits", std::vector<std::uint32_t>(fib.begin(), fib.begin() + 19), 7},
      {"two symbols", {0, 5, 0, 1}, 15},
      {"equal counts", std::vector<std::uint32_t>(286, 3), 15},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> len(c.freq.size());
    limited_code_lengths(c.freq, c.limit, len);
    double kraft = 0;
    for (std::size_t s = 0; s < len.size(); ++s) {
      EXPECT_EQ(len[s] == 0, c.freq[s] == 0) << c.name << " symbol " << s;
      EXPECT_LE(len[s], c.limit) << c.name;
      if (len[s] != 0) kraft += std::ldexp(1.0, -len[s]);
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0) << c.name;
  }
  // Under a limit they do not reach, the Fibonacci counts are coded optimally: depths step by one.
  std::vector<std::uint8_t> len(20);
  limited_code_lengths(std::span(fib).first(20), 19, len);
  EXPECT_EQ(len[0], 19);
  EXPECT_EQ(len[19], 1);
  std::vector<std::uint8_t> one(3);
  limited_code_lengths(std::vector<std::uint32_t>{0, 4, 0}, 15, one);
  EXPECT_EQ(one, (std::vector<std::uint8_t>{0, 1, 0}));
}

}  // namespace
