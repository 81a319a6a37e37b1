#pragma once
// Canonical field signatures: the fixed translation from a `FieldSelector` (what the system calls
// a quantity) to the numbers a GRIB2 message carries for it (discipline, parameter category and
// number, and the first fixed surface). The table is closed: a selector outside it cannot be read
// from GRIB2 data, and the translation says so by naming the selector.
//
// The product part of a selector (ensemble statistic, percentile, probability) is not translated
// here; the extraction ranks messages by it.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/selector.hpp"
#include "grib/message.hpp"
#include "io/io_error.hpp"

namespace corvane_io {

// A (discipline, parameter category, parameter number) triple.
struct GribSignature {
  std::uint8_t discipline = 0;
  std::uint8_t category = 0;
  std::uint8_t number = 0;
  friend bool operator==(const GribSignature&, const GribSignature&) = default;
};

// The level test, judged on the message's first fixed surface alone.
struct LevelTest {
  enum class Kind : std::uint8_t {
    Ground,                     // surface type 1
    MeanSeaLevel,               // surface type 101
    IsobaricHpa,                // type 100, |pascals / 100 - value| < 0.25
    HybridLevel,                // type 105, |level - value| < 0.25
    EntireAtmosphere,           // type 10 or 200
    NominalTop,                 // type 8
    SurfaceType,                // type == code, value not looked at
    HeightAboveGround,          // type 103 or 118, |metres - value| < 0.25
    GroundOrHeightAboveGround,  // type 1, or as HeightAboveGround
  };
  Kind kind = Kind::Ground;
  std::uint8_t code = 0;    // SurfaceType
  std::uint16_t value = 0;  // IsobaricHpa, HybridLevel, HeightAboveGround, GroundOrHeightAboveGround

  bool passes(std::uint8_t surface_type, double surface_value) const;
  friend bool operator==(const LevelTest&, const LevelTest&) = default;
};

class StructuredMessageSelector {
 public:
  // The table row of the selector (its product ignored), or UnsupportedStructuredSelector
  // carrying the whole selector.
  static std::expected<StructuredMessageSelector, IoError> try_from(
      const corvane_core::FieldSelector& selector);

  // The two NBM wind signatures (speed (0, 2, 1), direction (0, 2, 0)) at 10 m above ground, which
  // have no canonical selector of their own.
  static StructuredMessageSelector nbm_wind_speed_10m();
  static StructuredMessageSelector nbm_wind_direction_10m();

  // Signature among the listed ones and the level test passes on the first fixed surface. Nothing
  // else of the message is looked at.
  bool matches(const fieldcodec::grib2::Grib2Message& message) const;

  std::span<const GribSignature> signatures() const { return signatures_; }
  std::string_view units() const { return units_; }
  const LevelTest& level() const { return level_; }

 private:
  StructuredMessageSelector(std::span<const GribSignature> signatures, std::string_view units,
                            LevelTest level)
      : signatures_(signatures), units_(units), level_(level) {}

  std::span<const GribSignature> signatures_;  // constant tables
  std::string_view units_;                     // constant text
  LevelTest level_;
};

}  // namespace corvane_io
