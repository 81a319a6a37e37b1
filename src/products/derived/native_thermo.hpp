#pragma once
// Native thermodynamic diagnostics: the fields some model files already publish that equal, or stand
// in for, a derived recipe (HRRR's surface CAPE, the 90-0 mb CAPE of GFS and HRRR, ECMWF's
// most-unstable CAPE, WRF's own diagnostics), the route plan that decides where each requested
// recipe's values come from, and the reading of such a field out of GRIB2 bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "grib/error.hpp"
#include "products/derived/derived_catalogue.hpp"

namespace corvane_products::derived {

// The eight quantities with native candidates, in their fixed order.
enum class NativeThermoKind : std::uint8_t {
  SurfaceCape,
  SurfaceCin,
  SurfaceLclHeight,
  MixedLayerCape,
  MixedLayerCin,
  MostUnstableCape,
  MostUnstableCin,
  SurfaceLiftedIndex,
};

// The recipe's kind: sbcape .. mucin and lifted_index have one, no other recipe does.
std::optional<NativeThermoKind> native_thermo_kind(DerivedRecipe recipe);

enum class NativeSemantics : std::uint8_t { ExactEquivalent, ProxyEquivalent };
std::string_view to_text(NativeSemantics semantics);  // "exact_equivalent", "proxy_equivalent"

// Where a native message is found: its GRIB2 signature and the file family holding it.
struct NativeThermoCandidateSpec {
  std::optional<double> level_value;  // first fixed-surface value (within 0.25); absent: any value
  std::uint8_t discipline = 0;
  std::uint8_t parameter_category = 0;
  std::uint8_t parameter_number = 0;
  std::uint8_t level_type = 0;  // code table 4.5
  std::string_view label;
  std::string_view description;
  NativeSemantics semantics = NativeSemantics::ExactEquivalent;
  bool auto_eligible = false;
  std::string_view fetch_product;
};

// The fixed catalogue of native candidates; absent for every combination it does not list.
std::optional<NativeThermoCandidateSpec> candidate_spec(corvane_core::ModelId model, NativeThermoKind kind);

// Where a native route's values come from.
struct NativeGribSource {
  NativeThermoKind kind = NativeThermoKind::SurfaceCape;
  friend bool operator==(const NativeGribSource&, const NativeGribSource&) = default;
};
struct NativeWrfVariable {
  std::string_view variable;
  friend bool operator==(const NativeWrfVariable&, const NativeWrfVariable&) = default;
};
struct NativeWrfVectorMagnitude {
  std::string_view u_variable;
  std::string_view v_variable;
  double scale = 1.0;
  friend bool operator==(const NativeWrfVectorMagnitude&, const NativeWrfVectorMagnitude&) = default;
};
using NativeThermoSource = std::variant<NativeGribSource, NativeWrfVariable, NativeWrfVectorMagnitude>;

struct PlannedNativeDerivedCandidate {
  std::string native_label;
  std::string native_detail;
  std::string native_fetch_product;
  NativeSemantics semantics = NativeSemantics::ExactEquivalent;
  bool auto_eligible = false;
  friend bool operator==(const PlannedNativeDerivedCandidate&, const PlannedNativeDerivedCandidate&) = default;
};

// A candidate with the source it is read from.
struct NativeCandidate {
  PlannedNativeDerivedCandidate candidate;
  NativeThermoSource source;
};

// Whether a WRF dataset name names a native-diagnostic output ("d612005-hist2d", "d612005_d01", ...):
// "_" read as "-" and ASCII lower-cased, then "d" and digits, a hyphen, and "hist2d", "future2d" or
// "d" and two digits.
bool is_wrf_native_diagnostic_dataset(std::string_view dataset);

// The WRF diagnostic of a recipe on a native-diagnostic dataset (the route carries `dataset` as
// written); absent for recipes WRF does not publish.
std::optional<NativeCandidate> wrf_native_candidate(DerivedRecipe recipe, std::string_view dataset);

// Whether a WRF native route can be read in this build. It cannot (there is no WRF NetCDF reader),
// so the planner sends the WRF diagnostics to the canonical compute (canonical mode) or blocks them
// (fastest mode) instead of planning routes that would fail the whole run.
inline constexpr bool kWrfNativeRoutesReadable = false;

// A native field read out of a model file: rows northernmost first, longitudes in [-180, 180]
// rising along each row; values as decoded (NaN where missing).
struct NativeThermoField {
  corvane_core::LatLonGrid grid;
  std::vector<double> values;
};

// The error of the native extraction: the GRIB2 reader's or the core's, unchanged.
class NativeExtractError
    : public corvane_core::ErrorVariant<NativeExtractError, fieldcodec::GribError,
                                        corvane_core::CorvaneError> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { Grib, Core };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
};

// The candidate's message of the file: the first whose discipline, category, number and level type
// match (and level value, within 0.25, when the candidate fixes one). Absent without reading the
// bytes when the model has no candidate for the kind, and when no message matches.
std::expected<std::optional<NativeThermoField>, NativeExtractError> extract_native_thermo_field(
    corvane_core::ModelId model, NativeThermoKind kind, std::span<const std::uint8_t> grib_bytes);

// The row work of the extraction on decoded lists (exposed for its tables): rows reversed when the
// scanning mode steps south to north (flag 0x40), longitudes above 180 folded by -360, and each row
// rotated left at its first strict decrease of longitude. Each list must hold exactly nx * ny
// values, else InvalidGridShape(nx, ny).
std::expected<NativeThermoField, corvane_core::CorvaneError> arrange_native_rows(
    std::size_t nx, std::size_t ny, bool south_to_north, std::vector<double> lat, std::vector<double> lon,
    std::vector<double> values);

}  // namespace corvane_products::derived
