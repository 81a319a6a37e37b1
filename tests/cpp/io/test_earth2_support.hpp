#pragma once
// The AIFS archive fixtures written by tests/support/make_aifs_archive.py (a ctest fixture step),
// and the numpy reference values it stores beside them in expected.json.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace earth2_test {

inline std::filesystem::path fixture_dir() {
  if (const char* dir = std::getenv("CORVANE_AIFS_FIXTURES")) return dir;
  return AIFS_FIXTURE_DIR;
}

inline std::filesystem::path fixture(const std::string& name) {
  return fixture_dir() / name;
}

inline bool fixtures_present() {
  return std::filesystem::exists(fixture("expected.json"));
}

inline const nlohmann::json& expected() {
  static const nlohmann::json doc = [] {
    std::ifstream in(fixture("expected.json"));
    return nlohmann::json::parse(in);
  }();
  return doc;
}

// A stored list of values; null stands for NaN.
inline std::vector<double> values(const nlohmann::json& list) {
  std::vector<double> out;
  out.reserve(list.size());
  for (const auto& v : list)
    out.push_back(v.is_null() ? std::numeric_limits<double>::quiet_NaN() : v.get<double>());
  return out;
}

// Equal lengths, NaN where the reference has NaN, and values within `tolerance`.
inline ::testing::AssertionResult near_all(const std::vector<double>& got, const std::vector<double>& want,
                                           double tolerance) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool both_nan = std::isnan(got[i]) && std::isnan(want[i]);
    if (both_nan) continue;
    if (std::isnan(got[i]) != std::isnan(want[i]) || !(std::fabs(got[i] - want[i]) <= tolerance))
      return ::testing::AssertionFailure() << "at " << i << ": " << got[i] << " vs " << want[i];
  }
  return ::testing::AssertionSuccess();
}

}  // namespace earth2_test

#define REQUIRE_AIFS_FIXTURES()                                                            \
  do {                                                                                     \
    if (!earth2_test::fixtures_present())                                                  \
      GTEST_SKIP() << "AIFS fixtures not written (ctest runs make_aifs_archive.py first)"; \
  } while (0)
