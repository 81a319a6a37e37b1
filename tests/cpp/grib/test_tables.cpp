// Code-table names.
#include <gtest/gtest.h>

#include <string_view>

#include "grib/tables.hpp"

using fieldcodec::grib2::tables::level_name;
using fieldcodec::grib2::tables::parameter_name;

// Lookups go by the whole triple and give a name for every input tried, with "Unknown" where the
// table has none.
TEST(GribTables, ParameterNames) {
  struct Case {
    std::uint8_t d, c, n;
    std::string_view name;
  };
  // Named entries sit beside unnamed neighbours to pin where a run stops: 0/0/204 has a name,
  // 0/0/205 does not. Names are not unique, since 0/0/16 and 0/0/192 share one.
  const Case cases[] = {
      {0, 0, 0, "Temperature"},
      {0, 0, 16, "Snow Phase Change Heat Flux"},
      {0, 0, 192, "Snow Phase Change Heat Flux"},
      {0, 0, 200, "Standard Dev. of IR Temp. over 1x1 deg. area"},
      {0, 0, 202, "Vertical Diffusion Heating rate"},
      {0, 0, 204, "Tropical Cyclone Heat Potential"},
      {0, 0, 205, "Unknown"},
      {0, 1, 8, "Total Precipitation"},
      {0, 1, 192, "Categorical Rain (yes=1; no=0)"},
      {0, 1, 193, "Unknown"},
      {0, 2, 22, "Wind Speed (Gust)"},
      {0, 3, 18, "Planetary Boundary Layer Height"},
      {0, 17, 192, "Lightning"},
      {2, 0, 0, "Land Cover (0=sea, 1=land)"},
      {3, 192, 7, "Simulated Brightness Temperature for GOES 11, Channel 3"},
      {3, 192, 8, "Unknown"},
      {10, 0, 3, "Significant Height of Combined Wind Waves and Swell"},
      {1, 0, 0, "Unknown"},
      {255, 255, 255, "Unknown"},
  };
  // The int casts make a failure print numbers; a std::uint8_t would be streamed as a character.
  for (const auto& c : cases)
    EXPECT_EQ(parameter_name(c.d, c.c, c.n), c.name) << int(c.d) << "/" << int(c.c) << "/" << int(c.n);
}

TEST(GribTables, LevelNames) {
  EXPECT_EQ(level_name(1), "Ground or Water Surface");
  // The literal is split because a hex escape takes every hex digit after it, so "\xB0C" would
  // read as one escape.
  EXPECT_EQ(level_name(4),
            "Level of 0\xC2\xB0"
            "C Isotherm");  // UTF-8 degree sign
  EXPECT_EQ(level_name(10), "Entire Atmosphere");
  EXPECT_EQ(level_name(200), "Entire Atmosphere (as single layer)");
  EXPECT_EQ(level_name(243), "Convective Cloud Top Level");
  // The fallback text differs from the one for parameters; 0 and 255 are the ends of the code's
  // range.
  for (std::uint8_t code : {0, 13, 110, 255}) EXPECT_EQ(level_name(code), "Unknown Level Type") << int(code);
}
