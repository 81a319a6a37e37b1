#pragma once
// One forecast hour's fetched surface subset to the windowed decode records, by the kind rules:
//
//   APCP        discipline 0, 1/8, surface type 1; a field per accumulation length, the first
//               message of a length kept (later ones are not unpacked).
//   UH          category 7, number 15 or 199 (any discipline), surface type 103 or 118 at
//               5000 m (within 0.25); a message without an hourly window length fails the hour.
//   10 m wind   discipline 0, 2/1, surface type 103 at 10 m; a message without an hourly window
//               length is skipped.
//   2 m         discipline 0, surface type 103 at 2 m: 0/0 temperature, 1/1 relative humidity,
//               0/6 dewpoint; the last message of each quantity wins.
//
// An APCP accumulation stated in another time unit (minutes, days, 3/6/12 hours, seconds) is
// converted to hours when that gives a whole number, and skipped otherwise: labelling it with the
// decoded hour would make a wrong window total. Only an accumulation without any stated length
// takes the decoded hour as its window.
//
// Fields leave here north-up, each row starting at the grid's wrap point (a global grid stored from
// 0 degrees east starts at the date line), the layout of the lanes' grids. Failures are the hour's failure texts: the GRIB2 decoder's display text, the kind's
// "no fields" text or the UH metadata text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "products/windowed/windowed_records.hpp"

namespace corvane_products::windowed {

inline constexpr std::string_view kNoApcpFields = "no APCP surface accumulation fields were found in subset";
inline constexpr std::string_view kNoUhFields = "no native 2-5 km UH max fields were found in subset";
inline constexpr std::string_view kNoWindFields = "no native 10 m wind max fields were found in subset";
inline constexpr std::string_view kNoSnapshotFields =
    "no native 2 m temperature/RH/dewpoint fields were found in subset";
inline constexpr std::string_view kUhMissingWindow = "native UH message missing hourly max-window metadata";

// `hour` is the forecast hour the bytes belong to (the window of an accumulation without a length).
std::expected<HrrrApcpDecode, std::string> decode_apcp_hour(std::span<const std::uint8_t> bytes,
                                                            std::uint16_t hour);
std::expected<HrrrUhDecode, std::string> decode_uh_hour(std::span<const std::uint8_t> bytes);
std::expected<HrrrWind10mMaxDecode, std::string> decode_wind10m_hour(std::span<const std::uint8_t> bytes);
std::expected<HrrrSurfaceSnapshotDecode, std::string> decode_surface_snapshot_hour(
    std::span<const std::uint8_t> bytes);

// The grid a decode of the bytes would record, read from the grid definitions of the messages it
// would take without unpacking any: what a record kept for these bytes must state. Nothing when the
// bytes are no GRIB2 file or the decode would take no message (it fails then, or its grid cannot be
// known without it).
std::optional<WindowedGrid> apcp_hour_grid(std::span<const std::uint8_t> bytes, std::uint16_t hour);
std::optional<WindowedGrid> uh_hour_grid(std::span<const std::uint8_t> bytes);
std::optional<WindowedGrid> wind10m_hour_grid(std::span<const std::uint8_t> bytes);
std::optional<WindowedGrid> surface_snapshot_hour_grid(std::span<const std::uint8_t> bytes);

}  // namespace corvane_products::windowed
