#pragma once
// Field extraction: from the image of one fetched model file, the fields asked for by canonical
// selectors come out as `SelectedField2D` values (32-bit values with their latitude/longitude grid,
// units and the projection of the source grid); what the file does not hold is listed as missing,
// never guessed.
//
// Every extracted grid is north-up (row 0 is the northernmost row) and runs west to east within a
// row; coordinates always travel with their values, whatever the file's scanning mode. Regular
// global latitude/longitude grids are rotated so that each row starts at its westernmost point
// after longitudes are folded into (-180, 180]; every other grid keeps its point order and only has
// its longitudes folded once, so that grid neighbours stay neighbours (a projected grid crossing
// 180 degrees keeps its shape).
//
// When several messages answer one selector, a fixed ranking picks one (instantaneous over
// accumulated, deterministic over ensemble members, the selector's ensemble statistic,
// percentile or probability limits; see `message_rank`). The file is parsed once and each chosen
// message is unpacked once; coordinates are computed once per distinct grid.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/grid.hpp"
#include "core/ids.hpp"
#include "core/selector.hpp"
#include "grib/message.hpp"
#include "io/earth2_selector.hpp"
#include "io/io_error.hpp"

namespace corvane_io {

struct PartialExtraction {
  std::vector<corvane_core::SelectedField2D> fields;  // in selector order
  std::vector<corvane_core::FieldSelector> missing;   // selectors no message answered, in order
};

// The model's file image (and its path when known) to the selected fields. Model aifs hands
// archive files (by content or an ".nc" path) to the archive reader; model wrf is refused; every
// other file is parsed as GRIB2. The forecast hour, when given, restricts GRIB2 messages to those
// valid at it (or whose statistical range ends at it). For model nbm, 10 m u/v missing from the
// file are derived from 10 m wind speed and direction.
std::expected<PartialExtraction, IoError>
extract_fields_partial_from_model_bytes_with_earth2_selector_at_forecast_hour(
    corvane_core::ModelId model, std::span<const std::uint8_t> bytes, std::optional<std::string_view> path,
    std::span<const corvane_core::FieldSelector> selectors,
    std::optional<earth2_archive::Earth2EnsembleSelector> ensemble,
    std::optional<std::uint16_t> forecast_hour);

// Translation, ranking and building over already parsed messages. The first selector without a
// translation fails the whole call; so does the first field that cannot be built.
std::expected<PartialExtraction, IoError> extract_fields_from_grib2_partial_inner(
    std::span<const fieldcodec::grib2::Grib2Message> messages,
    std::span<const corvane_core::FieldSelector> selectors, std::optional<std::uint16_t> forecast_hour);

// Which rule picks the message answering the selector among those of the same rank: 1, the first
// in the file; 2 (accumulated precipitation, default product), the one accumulated from the
// earliest hour (the run's total rather than the last bucket). Extracted fields kept on disk carry
// it, so that a field picked under another rule is not served again (the number changes whenever
// the picking of a selector's message does).
std::uint32_t message_selection_rule(const corvane_core::FieldSelector& selector);

// The forecast hours an accumulated field covers, from its first to its last hour (0 and 120 for
// the run's total at hour 120, 114 and 120 for its last bucket).
struct AccumulationHours {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const AccumulationHours&, const AccumulationHours&) = default;
};
// The hours covered by the message that extraction picks for the selector (same ranking); none
// when no message answers it or the one that does is not a statistic over whole hours.
std::expected<std::optional<AccumulationHours>, IoError> selected_accumulation_hours(
    std::span<const std::uint8_t> bytes, const corvane_core::FieldSelector& selector,
    std::optional<std::uint16_t> forecast_hour);

// Decodes one message into a north-up selected field with the given units and the native
// projection of its grid.
std::expected<corvane_core::SelectedField2D, IoError> build_selected_field(
    const fieldcodec::grib2::Grib2Message& message, const corvane_core::FieldSelector& selector,
    std::string_view units);

// Rank of a message for a selector's product (lower is better), or none when the message cannot
// answer it. The signature and level are not looked at here.
std::optional<std::uint8_t> message_rank(const fieldcodec::grib2::Grib2Message& message,
                                         const corvane_core::FieldSelector& selector,
                                         std::optional<std::uint16_t> forecast_hour);

// For a grid whose u and v run along its own axes (flag table 3.3 bit 5) and whose axes turn with
// longitude (Lambert conformal: the cone constant of its parallels; polar stereographic: 1, or -1
// about the south pole), the factor of the turn; none for every other grid. The extracted u and v
// of such a grid are turned to east and north (`rotate_grid_relative_winds`) when both are in the
// file.
std::optional<double> grid_relative_wind_cone(const fieldcodec::grib2::grid::GridDefinition& grid);
// Turns grid-relative u and v in place to east and north: at longitude lon the angle is
// cone * (lon - LoV), u_e = cos a u + sin a v and v_e = -sin a u + cos a v.
void rotate_grid_relative_winds(double cone, double lov_deg, std::span<const float> lon_deg,
                                std::span<float> u, std::span<float> v);
void rotate_grid_relative_winds(double cone, double lov_deg, std::span<const double> lon_deg,
                                std::span<double> u, std::span<double> v);
// The projection of a GRIB2 grid as recorded on extracted fields.
corvane_core::NativeProjection native_projection_of(const fieldcodec::grib2::grid::GridDefinition& grid);

// True when the buffer starts like an HDF5 or classic NetCDF file and holds the names an AIFS
// archive file carries ("lat", "lon" and one of "t2m", "t1000", "member").
bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes);

}  // namespace corvane_io
