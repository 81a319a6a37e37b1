/*
 * Pins the two text forms of IoError: message() through a table of variants, and debug() through a
 * few nested payloads. Both tests take their selector from one helper and build the expected text
 * from its own display() or debug(), so a change in selector wording does not break them.
 */
#include <gtest/gtest.h>

#include "io/io_error.hpp"

namespace {

using corvane_core::CanonicalField;
using corvane_core::CorvaneError;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::ModelId;
using corvane_core::VerticalSelector;
using corvane_io::IoError;

FieldSelector two_metre_temperature() {
  return FieldSelector{CanonicalField::Temperature, VerticalSelector::height_above_ground_meters(2),
                       FieldProduct::default_product()};
}

TEST(IoError, DisplayTextsOfEveryVariant) {
  const FieldSelector selector = two_metre_temperature();
  const std::string shown = selector.display();
  // Row order matters: the loop compares each row's index with the numeric value of kind(). The
  // earth2_archive row is at index 5, so its kind must be 5, and a new variant's row has to go at
  // its enumerator's position.
  const struct {
    IoError error;
    std::string text;
  } cases[] = {
      {IoError::Core{CorvaneError::invalid_cycle_hour(24)}, "invalid cycle hour 24, expected 0..23"},
      {IoError::Model{corvane_models::ModelError::NoAvailableRun{ModelId::Gfs}},
       "no working source found for model 'gfs' while probing latest availability"},
      {IoError::download("all sources failed for hrrr f006: "),
       "download client error: all sources failed for hrrr f006: "},
      {IoError::cache("No space left on device (os error 28)"),
       "cache error: No space left on device (os error 28)"},
      {IoError::grib("bad section"), "grib error: bad section"},
      {IoError::earth2_archive("archive file is missing: /x"),
       "earth2 archive error: archive file is missing: /x"},
      {IoError::FieldNotFound{selector}, "field '" + shown + "' was not found in GRIB data"},
      {IoError::UnsupportedStructuredSelector{selector},
       "selector '" + shown + "' is not supported by structured GRIB extraction"},
      {IoError::MissingGridCoordinates{selector},
       "grid coordinates could not be derived for selector '" + shown + "'"},
      {IoError::wrf("no XLAT"), "wrf error: no XLAT"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].error.kind()), i);
    // Core and Model rows expect the inner error's text without a prefix, while rows such as cache
    // expect "cache error: " in front.
    EXPECT_EQ(cases[i].error.message(), cases[i].text);
  }
}

TEST(IoError, DebugFormNamesTheVariantAndPayload) {
  // String payloads are quoted and their inner quotes escaped, so a "b" prints as "a \"b\"".
  EXPECT_EQ(IoError::download("a \"b\"").debug(), "Download(\"a \\\"b\\\"\")");
  EXPECT_EQ(IoError(IoError::Core{CorvaneError::invalid_cycle_hour(24)}).debug(),
            "Core(InvalidCycleHour(24))");
  const FieldSelector selector = two_metre_temperature();
  // Struct-like variants print the field name in braces, where Core above uses parentheses.
  EXPECT_EQ(IoError(IoError::FieldNotFound{selector}).debug(),
            "FieldNotFound { selector: " + selector.debug() + " }");
}

}  // namespace
