/*
 * Turns GRIB2 messages into two-dimensional fields laid out north row first and west to east, one
 * for each selector that a message answers. Each selector is matched against the messages, the
 * matches are ranked (a lower rank is better), and the best one is unpacked and reordered. A point
 * placement, computed once per distinct grid and shared by the fields on it, holds both the
 * coordinates and the reordering, so values and coordinates stay paired. Once all fields are
 * built, grid-relative winds are turned to earth-relative ones, which needs both components in
 * their unturned state. Selectors without a message are reported as missing, while a failed decode
 * ends the whole extraction with an error.
 */
#include "io/extract.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/grid_axes.hpp"
#include "grib/grid.hpp"
#include "grib/unpack.hpp"
#include "io/earth2_decode.hpp"
#include "io/earth2_extract.hpp"
#include "io/signature.hpp"

namespace corvane_io {
namespace {

using corvane_core::CanonicalField;
using corvane_core::CorvaneError;
using corvane_core::FieldProduct;
using corvane_core::FieldSelector;
using corvane_core::LatLonGrid;
using corvane_core::ModelId;
using corvane_core::NativeProjection;
using corvane_core::SelectedField2D;
using fieldcodec::grib2::Grib2File;
using fieldcodec::grib2::Grib2Message;
using fieldcodec::grib2::ProductDefinition;
using fieldcodec::grib2::grid::GridDefinition;

constexpr std::string_view kWrfText = "WRF/GDEX NetCDF support is not compiled; rebuild with --features wrf";

// Scanning-mode flags (flag table 3.4).
constexpr std::uint8_t kScanNegativeI = 0x80;
// When set, the file's first row is the southern one, so rows must be reversed to come out
// north-up.
constexpr std::uint8_t kScanPositiveJ = 0x40;
// When set, neighbouring points in the file run along j, so one run of the file is a grid column
// of nj points.
constexpr std::uint8_t kScanJConsecutive = 0x20;
// When set, every second run of the file goes backwards.
constexpr std::uint8_t kScanAlternate = 0x10;

// Rows per task when reordering; small grids stay on the calling thread.
constexpr std::size_t kRowGrain = 64;

IoError core_error(CorvaneError e) {
  return IoError(IoError::Core{std::move(e)});
}

bool is_template(const ProductDefinition& p, std::initializer_list<std::uint16_t> numbers) {
  return std::find(numbers.begin(), numbers.end(), p.template_number) != numbers.end();
}

// Local derived-forecast codes of the percentiles some producers write instead of template 4.6.
std::optional<std::uint8_t> percentile_code(std::uint8_t q) {
  // These codes lie in the range the standard leaves to local use, so they mean percentiles only
  // by convention. A percentile outside this list, such as 33, has no code and can then be matched
  // only by a percentile template.
  switch (q) {
    case 5:
      return 201;
    case 10:
      return 193;
    case 25:
      return 202;
    case 50:
      return 194;
    case 75:
      return 203;
    case 90:
      return 195;
    case 95:
      return 204;
    default:
      return std::nullopt;
  }
}

// round(limit * 1000), halves away from zero, saturated to the signed 64-bit range, NaN as 0.
std::int64_t milli(double limit) {
  const double x = std::round(limit * 1000.0);
  // Converting NaN to an integer is undefined, so it has to be caught before the cast.
  if (std::isnan(x)) return 0;
  // The largest signed 64-bit value has no exact double; the literal becomes 2^63, one past the
  // range, so the test must be >= rather than >.
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Compares in whole thousandths, so that a decoded limit such as 0.254, which is inexact in
// binary, still equals a threshold of 254. An absent limit equals no threshold.
bool limit_equals(const std::optional<double>& limit, std::int64_t threshold) {
  return limit.has_value() && milli(*limit) == threshold;
}

// The probability type decides which of the message's two limits carries the threshold. The
// selector speaks of greater-than and less-than thresholds, so each case maps those to the right
// limit and refuses a threshold of the opposite sense.
bool probability_matches(const ProductDefinition& p, const corvane_core::ProbabilitySelection& sel) {
  if (sel.probability_type && (!p.probability_type || *p.probability_type != *sel.probability_type))
    return false;
  const auto& g = sel.lower_limit_milli;  // greater-than threshold
  const auto& l = sel.upper_limit_milli;  // less-than threshold
  // A message without a type becomes -1 and so falls to the default case.
  const int type = p.probability_type ? *p.probability_type : -1;
  const auto check = [](const std::optional<std::int64_t>& t, const std::optional<double>& limit) {
    // A threshold the selector leaves unset puts no condition on the message.
    return !t || limit_equals(limit, *t);
  };
  switch (type) {
    // Below the lower limit: a less-than threshold of 273150 matches a lower limit of 273.15, and
    // a selector that also sets a greater-than threshold is refused.
    case 0:
      return !g && check(l, p.lower_limit);
    // Above the upper limit, so here the greater-than threshold is compared with the upper limit.
    case 1:
      return check(g, p.upper_limit) && !l;
    case 3:
      return check(g, p.lower_limit) && !l;
    case 4:
      return !g && check(l, p.upper_limit);
    default:
      // Type 2, a range between both limits, lands here together with absent and other types; each
      // threshold the selector sets must agree with its own limit.
      return check(g, p.lower_limit) && check(l, p.upper_limit);
  }
}

// Ranks how well a message's product answers the selector: 0 is best, larger numbers are
// fallbacks, and no value rules the message out. Only the order of the ranks matters, but
// message_rank may add 1, so neighbouring ranks can meet after that step.
std::optional<std::uint8_t> product_rank(const ProductDefinition& p, const FieldSelector& selector) {
  using Kind = FieldProduct::Kind;
  const auto derived = p.derived_forecast;
  // Templates 4.8, 4.11 and 4.12 describe a value over a time interval: for a plain forecast, an
  // ensemble member and a derived ensemble product.
  const bool statistical = is_template(p, {8, 11, 12});
  switch (selector.product.kind) {
    case Kind::Default: {
      // Precipitation prefers an accumulation (0), then a point-in-time product (10), then an
      // ensemble mean over an interval (20). Other derived products, such as a spread, are
      // refused.
      if (selector.field == CanonicalField::TotalPrecipitation) {
        if (statistical && !derived) return 0;
        // The line above has already returned for an interval product with no derived code, so the
        // dereference here has a value. Codes 0 and 1 are the unweighted and weighted means.
        if (statistical && (*derived == 0 || *derived == 1)) return 20;
        if (is_template(p, {0, 1})) return 10;
        return std::nullopt;
      }
      if (selector.field == CanonicalField::ProbabilityOfPrecipitation)
        return is_template(p, {5, 9}) ? std::optional<std::uint8_t>(0) : std::nullopt;
      // Probabilities and percentiles can share the parameter of the plain field, so without this
      // a default request could return a percentile in place of the forecast itself.
      if (is_template(p, {5, 6, 9, 10})) return std::nullopt;
      // Tested before the template number, so that an ensemble mean ranks behind a plain forecast
      // and any other derived product is refused.
      if (derived) return (*derived == 0 || *derived == 1) ? std::optional<std::uint8_t>(20) : std::nullopt;
      // For these fields each template that got this far ranks equally, point-in-time or interval,
      // so the first such message in the file wins unless the forecast hour separates them.
      switch (selector.field) {
        case CanonicalField::CategoricalRain:
        case CanonicalField::CategoricalFreezingRain:
        case CanonicalField::CategoricalIcePellets:
        case CanonicalField::CategoricalSnow:
        case CanonicalField::WindGust:
          return 0;
        default:
          break;
      }
      // A plain forecast comes before a single ensemble member, and both before an interval
      // statistic such as a mean or maximum.
      if (p.template_number == 0) return 0;
      if (p.template_number == 1) return 1;
      if (statistical) return 10;
      return std::nullopt;
    }
    case Kind::EnsembleMean:
      return derived && (*derived == 0 || *derived == 1) ? std::optional<std::uint8_t>(0) : std::nullopt;
    case Kind::EnsembleStandardDeviation:
      // Codes 2 and 3 are two forms of standard deviation; spread has its own code, 4, and is not
      // accepted in their place.
      return derived && (*derived == 2 || *derived == 3) ? std::optional<std::uint8_t>(0) : std::nullopt;
    case Kind::EnsembleSpread:
      return derived && *derived == 4 ? std::optional<std::uint8_t>(0) : std::nullopt;
    case Kind::EnsembleMinimum:
      return derived && *derived == 8 ? std::optional<std::uint8_t>(0) : std::nullopt;
    case Kind::EnsembleMaximum:
      return derived && *derived == 9 ? std::optional<std::uint8_t>(0) : std::nullopt;
    case Kind::Percentile: {
      const std::uint8_t q = selector.product.percentile;
      // A message that states its percentile outright beats one that only implies it through a
      // local code (rank 5), so a file holding both yields the former.
      if (is_template(p, {6, 10}) && p.percentile && *p.percentile == q) return 0;
      const auto code = percentile_code(q);
      if (code && derived && *derived == *code) return 5;
      return std::nullopt;
    }
    case Kind::Probability:
      if (is_template(p, {5, 9}) && probability_matches(p, selector.product.probability)) return 0;
      return std::nullopt;
  }
  return std::nullopt;
}

// The message's forecast time in hours, or none for units that do not convert (and overflow).
std::optional<std::uint32_t> forecast_hours(const ProductDefinition& p) {
  // Widened to 64 bits so that the multiplications below cannot wrap for a 32-bit count; the range
  // is checked once at the end.
  const std::uint64_t t = p.forecast_time;
  std::uint64_t hours = 0;
  switch (p.time_unit) {
    case 0:
      // Minutes count only when they make whole hours: 120 gives 2, while 90 gives none instead of
      // being rounded.
      if (t % 60 != 0) return std::nullopt;
      hours = t / 60;
      break;
    case 1:
      hours = t;
      break;
    case 2:
      hours = t * 24;
      break;
    case 10:
      hours = t * 3;
      break;
    case 11:
      // Units 10, 11 and 12 are blocks of 3, 6 and 12 hours, so a time of 3 in unit 11 is hour 18.
      hours = t * 6;
      break;
    case 12:
      hours = t * 12;
      break;
    default:
      return std::nullopt;
  }
  if (hours > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(hours);
}

// ---------------------------------------------------------------------------------------------
// Placement of a grid's points in the extracted (north-up, west-to-east) order.

struct PointPlacement {
  // A placement is kept even when it fails, because the error needs the selector, which is known
  // only when a field is built. NoCoordinates and BadShape lead to different errors there.
  enum class Status : std::uint8_t { Ok, NoCoordinates, BadShape };
  Status status = Status::Ok;
  std::size_t count = 0;            // ni * nj
  std::vector<std::uint32_t> from;  // extracted index -> file index; empty = identity or rows_reversed
  bool rows_reversed = false;       // the file's rows run south to north, each west to east
  LatLonGrid grid;

  // The file index of extracted point d (of row `row`, ni points a row).
  std::size_t source(std::size_t d, std::size_t row, std::size_t ni) const {
    // Mirrors the row and keeps the column. With ni = 4 and count = 12, point 1 of row 0 reads
    // file index (3 - 1 - 0) * 4 + 1 = 9. ni must not be zero.
    if (rows_reversed) return (count / ni - 1 - row) * ni + (d - row * ni);
    return from.empty() ? d : from[d];
  }
};

// A regular latitude/longitude grid going once around the globe: the one kind whose rows can be
// rotated to start at the west edge without tearing the grid apart (every row has the same
// longitudes, so one shift serves all rows).
bool is_regular_global(const GridDefinition& g) {
  // Reduced grids are excluded since their rows differ in length, and at least two columns are
  // needed for the division by ni - 1 below.
  if (g.is_reduced || !(g.template_number == 0 || g.template_number == 40) || g.ni < 2) return false;
  double step = std::fabs(g.dx);
  // Written as a negation so that a NaN step also takes this branch, where the step is derived
  // from the first and last longitudes.
  if (!(step > 0.0)) {
    double span = std::fabs(g.lo2 - g.lo1);
    // Equal end longitudes are read as a full turn, not as a grid of no width.
    if (span == 0.0) span = 360.0;
    step = span / static_cast<double>(g.ni - 1);
  }
  // Half a step of tolerance absorbs rounded steps. With a step of 0.25, 1440 columns span 360 and
  // pass the limit of 359.875, while 1439 span 359.75 and do not.
  return static_cast<double>(g.ni) * step >= 360.0 - 0.5 * step;
}

// Calls body with half-open row ranges that together cover [0, rows) once. Ranges may run at the
// same time on several threads, so a body may write only what belongs to its own rows.
template <class F>
void for_rows(std::size_t rows, F&& body) {
  if (rows <= kRowGrain) {
    body(std::size_t{0}, rows);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows, kRowGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// A Lambert grid placed straight from its steps: each extracted point's coordinates computed where
// they go, in 32 bits, with no file-order coordinate arrays (twice the size) in between. The values'
// order is the general path's: the file's rows reversed when they run northwards, else a table.
// Null when the grid is not one this places (the general path then decides).
std::shared_ptr<const PointPlacement> make_lambert_placement(const GridDefinition& g) {
  const auto inverse = fieldcodec::grib2::grid::LambertInverse::of(g);
  if (!inverse) return nullptr;
  const std::uint8_t mode = g.scanning_mode;
  const bool negative_i = mode & kScanNegativeI, positive_j = mode & kScanPositiveJ;
  // Column-wise or alternating files need a full permutation, which only the general path builds.
  if ((mode & kScanJConsecutive) || (mode & kScanAlternate)) return nullptr;
  const std::size_t ni = g.ni, nj = g.nj, n = ni * nj;
  auto out = std::make_shared<PointPlacement>();
  out->count = n;
  // Files running northwards and eastwards need only their rows mirrored, which source() computes
  // without a table. Files running westwards get a table, and the remaining case is already in
  // extracted order.
  out->rows_reversed = positive_j && !negative_i;
  std::vector<float> lat, lon;
  try {
    lat.resize(n);
    lon.resize(n);
    if (negative_i) out->from.resize(n);
  } catch (const std::bad_alloc&) {
    out->status = PointPlacement::Status::NoCoordinates;  // as a grid whose coordinates cannot be held
    return out;
  }
  // Longitudes folded into (-180, 180] as corvane_core::fold_longitude_deg folds them.
  for_rows(nj, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t row = r0; row < r1; ++row) {
      // The extracted row counted in the file's j steps: with nj = 3 and northward rows, extracted
      // row 0 is step 2, the last in the file.
      const std::size_t j_step = positive_j ? nj - 1 - row : row;
      // For a westward grid the row starts at its last i step and walks back, so coordinates are
      // still written west to east.
      inverse->row_f32(static_cast<std::uint32_t>(j_step), static_cast<std::uint32_t>(negative_i ? ni - 1 : 0),
                       negative_i ? -1 : 1, ni, lat.data() + row * ni, lon.data() + row * ni);
      // The table must mirror the same walk, or values would part from their coordinates: with ni
      // = 4, column 0 of file row 0 reads index 3.
      if (negative_i)
        for (std::size_t col = 0, d = row * ni; col < ni; ++col, ++d)
          out->from[d] = static_cast<std::uint32_t>(j_step * ni + (ni - 1 - col));
    }
  });
  auto grid = LatLonGrid::create(ni, nj, std::move(lat), std::move(lon));
  if (!grid) {
    out->status = PointPlacement::Status::BadShape;
    return out;
  }
  out->grid = std::move(*grid);
  return out;
}

// Computes coordinates and order for any grid, trying the shorter Lambert path first. Failure is
// recorded in the status and the result is never null, so callers may dereference it. Both
// dimensions should be checked for zero beforehand.
std::shared_ptr<const PointPlacement> make_placement(const GridDefinition& g) {
  if (auto lambert = make_lambert_placement(g)) return lambert;
  auto out = std::make_shared<PointPlacement>();
  const std::size_t ni = g.ni, nj = g.nj;
  const fieldcodec::grib2::grid::LatLon coords = fieldcodec::grib2::grid::grid_latlon(g);
  if (coords.lat.empty() || coords.lon.empty()) {
    out->status = PointPlacement::Status::NoCoordinates;
    return out;
  }
  const std::size_t n = ni * nj;  // both below 2^32 and the coordinates exist, so n fits
  out->count = n;
  // The loops below index the coordinates up to n, so a decoder result of another length has to
  // stop here.
  if (coords.lat.size() != n || coords.lon.size() != n) {
    out->status = PointPlacement::Status::BadShape;
    return out;
  }

  // Coordinates come in the file's order, so any permutation applied to both coordinates and
  // values keeps them paired; this one puts the northern row first and each row west to east.
  const std::uint8_t mode = g.scanning_mode;
  const bool negative_i = mode & kScanNegativeI, positive_j = mode & kScanPositiveJ;
  const bool j_consecutive = mode & kScanJConsecutive, alternate = mode & kScanAlternate;
  const bool rotate = is_regular_global(g);
  const bool identity_order = !negative_i && !positive_j && !j_consecutive && !alternate;

  std::vector<std::uint32_t> from;
  // A global grid needs the table even in the plain order, because its rows may still have to be
  // rotated.
  if (!identity_order || rotate) {
    from.resize(n);
    // A run of the file is a row, or a column when j is consecutive; r and c below count runs and
    // positions within a run.
    const std::size_t file_rows = j_consecutive ? ni : nj;
    const std::size_t row_len = j_consecutive ? nj : ni;
    for_rows(file_rows, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        // Alternation depends on the position in the file, so it is undone before the i and j
        // directions are applied.
        const bool reversed = alternate && (r % 2 == 1);
        for (std::size_t c = 0; c < row_len; ++c) {
          const std::size_t step = reversed ? row_len - 1 - c : c;
          const std::size_t i_step = j_consecutive ? r : step;
          const std::size_t j_step = j_consecutive ? step : r;
          const std::size_t col = negative_i ? ni - 1 - i_step : i_step;
          const std::size_t row = positive_j ? nj - 1 - j_step : j_step;
          // Each file position maps to one distinct slot, so parallel tasks never write the same
          // element. Example with ni = 4, nj = 2 and only alternation set: r = 1, c = 0 gives step
          // 3, so from[7] = 4.
          from[row * ni + col] = static_cast<std::uint32_t>(r * row_len + c);
        }
      }
    });
    // Finds the seam where folded longitudes drop, looking at the first row only. Longitudes 0,
    // 90, 180, 270 fold to 0, 90, 180, -90, so k = 3 and each row becomes -90, 0, 90, 180.
    if (rotate) {
      std::size_t k = 0;
      for (std::size_t c = 1; c < ni; ++c) {
        if (corvane_core::fold_longitude_deg(coords.lon[from[c]]) <
            corvane_core::fold_longitude_deg(coords.lon[from[c - 1]])) {
          k = c;
          break;
        }
      }
      // No drop means the row already starts at its west edge.
      if (k != 0) {
        // Only the index table is rotated; coordinates and values follow because both are read
        // through it.
        for_rows(nj, [&](std::size_t r0, std::size_t r1) {
          for (std::size_t r = r0; r < r1; ++r)
            std::rotate(from.begin() + r * ni, from.begin() + r * ni + k, from.begin() + (r + 1) * ni);
        });
      }
    }
  }

  // Coordinates are fetched through the same table that build_with_placement later uses for the
  // values, which is what keeps each value at its point.
  std::vector<float> lat(n), lon(n);
  for_rows(nj, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t d = r0 * ni; d < r1 * ni; ++d) {
      const std::size_t s = from.empty() ? d : from[d];
      lat[d] = static_cast<float>(coords.lat[s]);
      lon[d] = static_cast<float>(corvane_core::fold_longitude_deg(coords.lon[s]));
    }
  });
  auto grid = LatLonGrid::create(ni, nj, std::move(lat), std::move(lon));
  if (!grid) {
    out->status = PointPlacement::Status::BadShape;
    return out;
  }
  out->grid = std::move(*grid);
  out->from = std::move(from);
  return out;
}

std::expected<SelectedField2D, IoError> build_with_placement(const Grib2Message& message,
                                                             const FieldSelector& selector,
                                                             std::string_view units,
                                                             const PointPlacement& placement) {
  const GridDefinition& g = message.grid;
  // Missing coordinates are reported before the costly unpacking, whereas a bad shape is reported
  // only after it, so a decoding error takes precedence over a shape error.
  if (placement.status == PointPlacement::Status::NoCoordinates)
    return std::unexpected(IoError(IoError::MissingGridCoordinates{selector}));
  auto values = fieldcodec::grib2::unpack::unpack_message(message);
  if (!values) return std::unexpected(IoError::grib(values.error().message()));
  if (placement.status == PointPlacement::Status::BadShape)
    return std::unexpected(core_error(CorvaneError::invalid_grid_shape(g.ni, g.nj)));
  const std::size_t n = placement.count;
  // source() yields indices below n, so the length must match before any value is read through it.
  if (values->size() != n)
    return std::unexpected(core_error(CorvaneError::invalid_field_data_length(n, values->size())));

  std::vector<float> out;
  const std::size_t ni = g.ni;
  if (!placement.rows_reversed && placement.from.empty()) {
    // The file's own order: converted in one pass as the array is first written (not zeroed first).
    out.assign(values->begin(), values->end());
  } else {
    out.resize(n);
    for_rows(g.nj, [&](std::size_t r0, std::size_t r1) {
      // Output rows are disjoint between tasks and the unpacked values are only read, so no
      // locking is needed.
      for (std::size_t row = r0; row < r1; ++row)
        for (std::size_t d = row * ni; d < (row + 1) * ni; ++d)
          out[d] = static_cast<float>((*values)[placement.source(d, row, ni)]);
    });
  }
  auto field = SelectedField2D::create(selector, units, placement.grid, std::move(out));
  if (!field) return std::unexpected(core_error(field.error()));
  // Set after creation, since the coordinates alone do not tell which projection the grid came
  // from.
  field->native_projection = native_projection_of(g);
  return std::move(*field);
}

std::optional<IoError> zero_dimension_error(const GridDefinition& g, const FieldSelector& selector) {
  if (g.ni != 0 && g.nj != 0) return std::nullopt;
  // Templates the decoder cannot place carry no shape it reads, so their zero dimensions say
  // nothing about the grid: they are reported as grids without coordinates.
  if (!fieldcodec::grib2::grid::places_points(g)) return IoError(IoError::MissingGridCoordinates{selector});
  return core_error(CorvaneError::invalid_grid_shape(g.ni, g.nj));
}

// Checks for zero dimensions before touching the placement: the caller leaves the pointer null for
// such grids, so the order of these two steps matters.
std::expected<SelectedField2D, IoError> build_checked(const Grib2Message& message,
                                                      const FieldSelector& selector, std::string_view units,
                                                      const std::shared_ptr<const PointPlacement>& placement) {
  if (auto e = zero_dimension_error(message.grid, selector)) return std::unexpected(std::move(*e));
  return build_with_placement(message, selector, units, *placement);
}

// A probability is a percentage whatever the unit of the underlying quantity.
std::string_view selector_units(const FieldSelector& selector, const StructuredMessageSelector& structured) {
  return selector.product.kind == FieldProduct::Kind::Probability ? std::string_view("%")
                                                                  : structured.units();
}

// 10 m u and v from wind speed and direction (the direction the wind blows from), for files that
// carry only those.
std::expected<void, IoError> derive_nbm_winds(std::span<const Grib2Message> messages,
                                              PartialExtraction& result) {
  using corvane_core::VerticalSelector;
  const FieldSelector u{CanonicalField::UWind, VerticalSelector::height_above_ground_meters(10), {}};
  const FieldSelector v{CanonicalField::VWind, VerticalSelector::height_above_ground_meters(10), {}};
  // Only components that extraction reported as missing are derived; one that was decoded from the
  // file is never replaced.
  const auto is_missing = [&](const FieldSelector& s) {
    return std::find(result.missing.begin(), result.missing.end(), s) != result.missing.end();
  };
  const bool u_missing = is_missing(u), v_missing = is_missing(v);
  if (!u_missing && !v_missing) return {};

  const auto speed_sel = StructuredMessageSelector::nbm_wind_speed_10m();
  const auto dir_sel = StructuredMessageSelector::nbm_wind_direction_10m();
  const Grib2Message* speed_msg = nullptr;
  const Grib2Message* dir_msg = nullptr;
  // Takes the first speed and the first direction message in file order.
  for (const Grib2Message& m : messages) {
    if (!speed_msg && speed_sel.matches(m)) speed_msg = &m;
    if (!dir_msg && dir_sel.matches(m)) dir_msg = &m;
  }
  // Without both messages nothing can be derived; this is no error, and the selectors simply stay
  // in the missing list.
  if (!speed_msg || !dir_msg) return {};
  // The u and v selectors serve only as labels for these intermediate fields; the results are
  // created afresh under their own selector and unit below.
  auto speed = build_selected_field(*speed_msg, u, "m/s");
  if (!speed) return std::unexpected(speed.error());
  auto dir = build_selected_field(*dir_msg, v, "deg");
  if (!dir) return std::unexpected(dir.error());
  // The values are combined point by point, so both fields must have the same shape. If not, the
  // winds stay missing.
  if (speed->grid.nx() != dir->grid.nx() || speed->grid.ny() != dir->grid.ny() ||
      speed->values.size() != dir->values.size())
    return {};

  const std::size_t n = speed->values.size();
  std::vector<float> uu(n), vv(n);
  constexpr double kRad = std::numbers::pi / 180.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double s = speed->values[k], d = dir->values[k];
    // A gap in either input makes both components NaN, so no point ends up with only half a wind
    // vector.
    if (!std::isfinite(s) || !std::isfinite(d)) {
      uu[k] = vv[k] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    // The minus sign turns "blows from" into "blows towards": speed 10 from 270 degrees has sine
    // -1, giving u = 10 and v near 0, a wind towards the east.
    uu[k] = static_cast<float>(-s * std::sin(d * kRad));
    vv[k] = static_cast<float>(-s * std::cos(d * kRad));
  }
  const auto append = [&](const FieldSelector& sel,
                          std::vector<float> values) -> std::expected<void, IoError> {
    auto field = SelectedField2D::create(sel, "m/s", speed->grid, std::move(values));
    if (!field) return std::unexpected(core_error(field.error()));
    field->native_projection = speed->native_projection;
    result.fields.push_back(std::move(*field));
    return {};
  };
  // Each component is added only if it was asked for and missing, which avoids a second copy of
  // one already extracted.
  if (u_missing) {
    if (auto r = append(u, std::move(uu)); !r) return r;
  }
  if (v_missing) {
    if (auto r = append(v, std::move(vv)); !r) return r;
  }
  // Runs after both appends succeeded. Removing a component that was not in the list has no
  // effect.
  std::erase_if(result.missing, [&](const FieldSelector& s) { return s == u || s == v; });
  return {};
}

// u (2) or v (3) wind of meteorological momentum (discipline 0, category 2).
std::optional<bool> wind_component(const Grib2Message& m) {
  if (m.discipline != 0 || m.product.parameter_category != 2) return std::nullopt;
  if (m.product.parameter_number == 2) return true;
  if (m.product.parameter_number == 3) return false;
  return std::nullopt;
}

// The other component of a wind message: the same product (level, time, member, statistic) on the
// same grid, only the parameter number differing.
bool is_partner(const Grib2Message& wind, bool wind_is_u, const Grib2Message& m) {
  const auto c = wind_component(m);
  if (!c || *c == wind_is_u || m.grid.template_number != wind.grid.template_number) return false;
  // Overwriting the parameter number in a copy lets the whole product be compared at once, so any
  // other difference, such as level or time, rules the partner out.
  ProductDefinition p = m.product;
  p.parameter_number = wind.product.parameter_number;
  return p == wind.product && m.grid == wind.grid;
}

}  // namespace

// The cone constant that sets how fast the grid's axes turn with longitude, or no value when the
// winds need no turning or the projection is not handled. Polar stereographic grids use 1, or -1
// for a southern projection centre.
std::optional<double> grid_relative_wind_cone(const GridDefinition& g) {
  // Flag table 3.3, bit 5: u and v resolved along the grid's x and y axes.
  if ((g.resolution_flags & 0x08) == 0) return std::nullopt;
  const bool south = (g.projection_centre & 0x80) != 0;
  if (g.template_number == 20) return south ? -1.0 : 1.0;
  if (g.template_number != 30) return std::nullopt;
  // A second standard parallel of 0 is taken as absent, so the cone touches at the first one;
  // native_projection_of applies the same reading.
  return corvane_core::lambert_cone_constant(g.latin1, g.latin2 == 0.0 ? g.latin1 : g.latin2);
}

namespace {

// Rotates each wind vector in place by the local angle between grid and earth axes. Only the
// length common to all three spans is processed, and any excess elements keep their values.
template <class T>
void rotate_winds(double cone, double lov_deg, std::span<const T> lon_deg, std::span<T> u, std::span<T> v) {
  const std::size_t n = std::min({lon_deg.size(), u.size(), v.size()});
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = corvane_core::grid_axis_turn_rad(cone, lov_deg, double(lon_deg[k]));
    const double c = std::cos(angle), s = std::sin(angle);
    // Both inputs are read before either is written, since the second line still needs the
    // unturned u.
    const double ug = u[k], vg = v[k];
    // For an angle of 90 degrees, a grid vector (10, 0) becomes (0, -10); the speed is unchanged.
    u[k] = static_cast<T>(c * ug + s * vg);
    v[k] = static_cast<T>(-s * ug + c * vg);
  }
}

}  // namespace

// Works in place and must run only once per pair of components, as a second call would turn them
// again.
void rotate_grid_relative_winds(double cone, double lov_deg, std::span<const float> lon_deg, std::span<float> u,
                                std::span<float> v) {
  rotate_winds(cone, lov_deg, lon_deg, u, v);
}

void rotate_grid_relative_winds(double cone, double lov_deg, std::span<const double> lon_deg,
                                std::span<double> u, std::span<double> v) {
  rotate_winds(cone, lov_deg, lon_deg, u, v);
}

namespace {

// Turns the grid-relative winds among the extracted fields (Lambert and polar-stereographic grids
// that say so) to earth-relative east and north, so that every u and v handed on means the same
// whatever the grid. Each needs its other component: taken from the extracted fields when chosen
// there, else decoded from the file. A component whose partner the file lacks stays as it is.
std::expected<void, IoError> turn_grid_relative_winds(std::span<const Grib2Message> messages,
                                                      std::span<const Grib2Message* const> chosen,
                                                      std::span<const FieldSelector> selectors,
                                                      std::vector<std::optional<std::expected<SelectedField2D, IoError>>>& built) {
  struct Turn {
    std::size_t field;
    std::vector<float> u, v;  // grid-relative, before any field is turned
  };
  // Copies of every pair are gathered before anything is turned. If u were turned first, v would
  // later pick up an already turned partner and come out wrong.
  std::vector<Turn> turns;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // Selectors without a message and failed builds are skipped here; the caller reports both
    // afterwards.
    if (!chosen[i] || !built[i] || !*built[i]) continue;
    const Grib2Message& m = *chosen[i];
    const auto is_u = wind_component(m);
    if (!is_u || !grid_relative_wind_cone(m.grid)) continue;
    std::optional<std::vector<float>> other;
    // Prefers a partner that is already decoded, which saves unpacking it twice when both
    // components were requested.
    for (std::size_t j = 0; j < chosen.size() && !other; ++j) {
      if (chosen[j] && built[j] && *built[j] && is_partner(m, *is_u, *chosen[j])) other = (*built[j])->values;
    }
    for (std::size_t j = 0; j < messages.size() && !other; ++j) {
      if (!is_partner(m, *is_u, messages[j])) continue;
      // The partner is built under this component's selector with no unit because only its values
      // are kept. Going through the same build puts them in the same point order. A failure to
      // decode it fails the extraction.
      auto decoded = build_selected_field(messages[j], selectors[i], "");
      if (!decoded) return std::unexpected(decoded.error());
      other = std::move(decoded->values);
    }
    const auto& own = (*built[i])->values;
    if (!other || other->size() != own.size()) continue;
    turns.push_back(*is_u ? Turn{i, own, std::move(*other)} : Turn{i, std::move(*other), own});
  }
  for (Turn& t : turns) {
    SelectedField2D& f = *(*built[t.field]);
    const GridDefinition& g = chosen[t.field]->grid;
    // Uses the longitudes of the extracted grid, which are in the order of the values, and not
    // those of the file.
    rotate_grid_relative_winds(*grid_relative_wind_cone(g), g.lov, f.grid.lon_deg(), t.u, t.v);
    // Both components were rotated, but each turn stores only its own; the partner, if also
    // selected, has a turn of its own.
    f.values = *wind_component(*chosen[t.field]) ? std::move(t.u) : std::move(t.v);
  }
  return {};
}

// An archive file by name: the last path component has the extension "nc" in any letter case.
bool has_nc_extension(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  // Only the last path component counts, so a dot in a directory name does not matter.
  const std::string name = p.filename().string();
  if (name.empty() || name == "..") return false;
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".nc" is refused while "run.NC" is
  // accepted.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  // tolower is undefined for negative values, hence the casts for bytes above 127.
  return ext.size() == 2 && std::tolower(static_cast<unsigned char>(ext[0])) == 'n' &&
         std::tolower(static_cast<unsigned char>(ext[1])) == 'c';
}

}  // namespace

// Combines the product rank with the forecast hour. Without a requested hour the product rank
// stands alone; with one, a message must be at that hour or be an interval ending there.
std::optional<std::uint8_t> message_rank(const Grib2Message& message, const FieldSelector& selector,
                                         std::optional<std::uint16_t> forecast_hour) {
  const auto base = product_rank(message.product, selector);
  if (!base || !forecast_hour) return base;
  const auto hours = forecast_hours(message.product);
  // A time that cannot be expressed in whole hours cannot be shown to match, so the message is
  // ruled out.
  if (!hours) return std::nullopt;
  if (*hours == *forecast_hour) return base;
  // An accumulation or other statistic whose range ends at the requested hour still answers it,
  // one rank behind an instantaneous message at that hour.
  const ProductDefinition& p = message.product;
  // The interval length may have its own unit; without one, the unit of the forecast time applies.
  const std::uint8_t unit = p.statistical_time_unit.value_or(p.time_unit);
  if (unit == 1 && p.statistical_time_length && *p.statistical_time_length <= 65535) {
    std::uint32_t end = 0;
    // On overflow the end is pinned to the largest 32-bit value, which no 16-bit forecast hour can
    // equal, instead of wrapping to a small hour that might match.
    if (__builtin_add_overflow(*hours, *p.statistical_time_length, &end)) end = 4294967295u;
    // For hour 120, an accumulation starting at 114 and lasting 6 hours ends at 120; with a base
    // rank of 0 it gets 1.
    if (end == *forecast_hour) return static_cast<std::uint8_t>(*base + 1);
  }
  return std::nullopt;
}

// Names the tie-break between equal ranks: 1 keeps the first message in the file, 2 prefers the
// interval that starts earliest.
std::uint32_t message_selection_rule(const FieldSelector& selector) {
  return selector.field == CanonicalField::TotalPrecipitation &&
                 selector.product.kind == corvane_core::FieldProduct::Kind::Default
             ? 2
             : 1;
}

namespace {

// Whether `m` (ranked `rank`) answers the selector better than the best so far. Equal ranks keep the
// first message, except for accumulated precipitation: a forecast file holds the last bucket
// (114-120 h) and the run's total (0-120 h), both ending at the hour, and the total, the
// accumulation from the earliest hour, is what the field stands for.
bool better_answer(const Grib2Message& m, std::uint8_t rank, const Grib2Message* best, std::uint8_t best_rank,
                   const FieldSelector& selector) {
  if (best == nullptr || rank < best_rank) return true;
  if (rank != best_rank || message_selection_rule(selector) != 2) return false;
  const auto start = forecast_hours(m.product);
  const auto best_start = forecast_hours(best->product);
  // If either start does not convert to hours, the current best stays.
  return start && best_start && *start < *best_start;
}

// The message answering one selector, or none.
const Grib2Message* chosen_message(std::span<const Grib2Message> messages, const FieldSelector& selector,
                                   const StructuredMessageSelector& structured,
                                   std::optional<std::uint16_t> forecast_hour) {
  // The result points into the messages passed in and is valid only as long as they are. The
  // selection must stay in step with the loop in extract_fields_from_grib2_partial_inner, or the
  // reported hours would describe another message than the extracted one.
  const Grib2Message* best = nullptr;
  std::uint8_t best_rank = 0;
  for (const Grib2Message& m : messages) {
    if (!structured.matches(m)) continue;
    const auto rank = message_rank(m, selector, forecast_hour);
    if (!rank) continue;
    if (better_answer(m, *rank, best, best_rank, selector)) best = &m, best_rank = *rank;
  }
  return best;
}

}  // namespace

// Tells which hours the selected message accumulates over, using the selection rules of the
// extraction. An empty result, unlike an error, means that no message matched or that the match
// has no interval counted in hours.
std::expected<std::optional<AccumulationHours>, IoError> selected_accumulation_hours(
    std::span<const std::uint8_t> bytes, const FieldSelector& selector, std::optional<std::uint16_t> forecast_hour) {
  auto structured = StructuredMessageSelector::try_from(selector);
  if (!structured) return std::unexpected(structured.error());
  auto file = Grib2File::from_bytes_borrowed(bytes);
  if (!file) return std::unexpected(IoError::grib(file.error().message()));
  const Grib2Message* m = chosen_message(file->messages, selector, *structured, forecast_hour);
  if (m == nullptr) return std::optional<AccumulationHours>{};
  const ProductDefinition& p = m->product;
  const auto start = forecast_hours(p);
  if (!start || !p.statistical_time_length || p.statistical_time_unit.value_or(p.time_unit) != 1)
    return std::optional<AccumulationHours>{};
  // A start of 114 and a length of 6 give 114 to 120. The length is capped at 1048576 hours before
  // it is added.
  return std::optional<AccumulationHours>(
      AccumulationHours{*start, *start + std::min<std::uint32_t>(*p.statistical_time_length, 1u << 20)});
}

NativeProjection native_projection_of(const GridDefinition& g) {
  using corvane_core::fold_longitude_deg;
  NativeProjection out;
  switch (g.template_number) {
    case 0:
    case 1:
    case 40:
      out.value = NativeProjection::LatLon{};
      break;
    case 30:
      out.value = NativeProjection::LambertConformal{g.latin1, g.latin2 == 0.0 ? g.latin1 : g.latin2,
                                                     fold_longitude_deg(g.lov)};
      break;
    case 20:
      // The top bit of the projection centre flag marks the south pole, as in
      // grid_relative_wind_cone.
      out.value = NativeProjection::PolarStereographic{g.lad, fold_longitude_deg(g.lov),
                                                       (g.projection_centre & 0x80) != 0};
      break;
    case 10:
      out.value =
          NativeProjection::Mercator{g.lad, corvane_core::mercator_central_longitude_deg(g.lo1, g.lo2)};
      break;
    default:
      // Keeps the template number so that callers can still tell which unsupported grid it was.
      out.value = NativeProjection::Other{g.template_number};
      break;
  }
  return out;
}

// Builds one field from one message, computing its placement anew. Winds are left as the file
// gives them; turning them is a separate step of the full extraction.
std::expected<SelectedField2D, IoError> build_selected_field(const Grib2Message& message,
                                                             const FieldSelector& selector,
                                                             std::string_view units) {
  if (auto e = zero_dimension_error(message.grid, selector)) return std::unexpected(std::move(*e));
  return build_with_placement(message, selector, units, *make_placement(message.grid));
}

std::expected<PartialExtraction, IoError> extract_fields_from_grib2_partial_inner(
    std::span<const Grib2Message> messages, std::span<const FieldSelector> selectors,
    std::optional<std::uint16_t> forecast_hour) {
  PartialExtraction result;
  if (selectors.empty()) return result;

  // All selectors are translated before any message is read, so a single unsupported one fails the
  // call early.
  std::vector<StructuredMessageSelector> structured;
  structured.reserve(selectors.size());
  for (const FieldSelector& s : selectors) {
    auto t = StructuredMessageSelector::try_from(s);
    if (!t) return std::unexpected(t.error());
    structured.push_back(*t);
  }

  struct Best {
    const Grib2Message* message = nullptr;
    std::uint8_t rank = 0;
  };
  std::vector<Best> best(selectors.size());
  // Messages form the outer loop and are visited in file order, which is what makes the first of
  // equally ranked messages win.
  for (const Grib2Message& m : messages) {
    for (std::size_t i = 0; i < selectors.size(); ++i) {
      if (!structured[i].matches(m)) continue;
      const auto rank = message_rank(m, selectors[i], forecast_hour);
      if (!rank) continue;
      if (better_answer(m, *rank, best[i].message, best[i].rank, selectors[i])) best[i] = Best{&m, *rank};
    }
  }

  // One coordinate computation per distinct grid among the chosen messages.
  std::vector<std::pair<const GridDefinition*, std::shared_ptr<const PointPlacement>>> placements;
  // Indices are stored instead of pointers because the placement list can reallocate while it
  // grows. Entries of selectors without a message stay 0 and are not read.
  std::vector<std::size_t> placement_of(selectors.size(), 0);
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (!best[i].message) continue;
    const GridDefinition& g = best[i].message->grid;
    auto it =
        std::find_if(placements.begin(), placements.end(), [&](const auto& p) { return *p.first == g; });
    if (it == placements.end()) {
      // Entered without a placement at first; the loop below fills it in once all distinct grids
      // are known.
      placements.emplace_back(&g, nullptr);
      it = placements.end() - 1;
    }
    placement_of[i] = static_cast<std::size_t>(it - placements.begin());
  }
  // Grids with a zero dimension keep a null placement, and build_checked returns their error
  // before using it.
  for (auto& [g, placement] : placements)
    if (g->ni != 0 && g->nj != 0) placement = make_placement(*g);

  // Two layers: an empty optional means no message answered the selector, while a filled one holds
  // either the field or the error from building it.
  std::vector<std::optional<std::expected<SelectedField2D, IoError>>> built(selectors.size());
  // Each task writes only its own slot and otherwise reads shared data, so the result does not
  // depend on thread timing.
  tbb::parallel_for(std::size_t{0}, selectors.size(), [&](std::size_t i) {
    if (!best[i].message) return;
    built[i] = build_checked(*best[i].message, selectors[i], selector_units(selectors[i], structured[i]),
                             placements[placement_of[i]].second);
  });
  std::vector<const Grib2Message*> chosen(selectors.size());
  for (std::size_t i = 0; i < selectors.size(); ++i) chosen[i] = best[i].message;
  // Must follow the parallel loop, since turning one component needs the finished, unturned values
  // of the other.
  if (auto turned = turn_grid_relative_winds(messages, chosen, selectors, built); !turned)
    return std::unexpected(turned.error());
  // Walks in selector order, so fields and missing entries keep the order of the request and the
  // first failing selector decides the error.
  for (std::size_t i = 0; i < selectors.size(); ++i) {
    if (!built[i]) {
      result.missing.push_back(selectors[i]);
      continue;
    }
    if (!*built[i]) return std::unexpected(built[i]->error());
    result.fields.push_back(std::move(**built[i]));
  }
  return result;
}

std::expected<PartialExtraction, IoError>
extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
    ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    std::span<const FieldSelector> selectors, std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
    std::optional<std::uint16_t> forecast_hour) {
  // For this model the bytes may be an archive instead of GRIB2. Either the content or the file
  // name is enough to take that route, and the forecast hour plays no part in it.
  if (model == ModelId::Aifs && (looks_like_earth2_archive(bytes) || (path && has_nc_extension(*path)))) {
    std::optional<std::filesystem::path> archive_path;
    if (path) archive_path = std::filesystem::path(std::string(*path));
    return earth2_archive::extract_fields_partial_from_bytes_with_selector(
        bytes, archive_path, selectors, ensemble.value_or(earth2_archive::Earth2EnsembleSelector()));
  }
  if (model == ModelId::WrfGdex) return std::unexpected(IoError::wrf(std::string(kWrfText)));

  // The caller's image outlives this call and only decoded values leave it, so the data sections
  // are read where they lie instead of being copied per message.
  auto file = Grib2File::from_bytes_borrowed(bytes);
  if (!file) return std::unexpected(IoError::grib(file.error().message()));
  auto result = extract_fields_from_grib2_partial_inner(file->messages, selectors, forecast_hour);
  if (!result) return result;
  // Runs while the file is still in scope, because the derivation reads its messages, and after
  // the extraction, because it relies on the missing list.
  if (model == ModelId::Nbm) {
    if (auto r = derive_nbm_winds(file->messages, *result); !r) return std::unexpected(r.error());
  }
  return result;
}

bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes) {
  return earth2_archive::looks_like_earth2_archive(bytes);
}

}  // namespace corvane_io
