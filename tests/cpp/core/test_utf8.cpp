#include <gtest/gtest.h>

#include <string>

#include "core/utf8.hpp"

namespace corvane_core {
namespace {

// Each ill-formed subpart becomes one U+FFFD; well-formed text passes unchanged.
TEST(CoreUtf8Lossy, ReplacesEachIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xF0\x9F\x8C\xA7", "caf\xC3\xA9 \xF0\x9F\x8C\xA7"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                      // overlong lead: each byte on its own
      {"\xE2\x82" "A", r + "A"},                // truncated three-byte sequence: one subpart
      {"\xE0\x80\x80", r + r + r},              // overlong second byte ends the subpart at once
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"x\xF0\x9F\x8C", "x" + r},               // truncated at the end
      {"\x80\x80", r + r},                      // stray continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace corvane_core
