#pragma once
// Availability probe of the local AIFS archives (sources aifs-inference and earth2-archive):
// where the archive file of a run request lives and whether it is there. Reads the archive root
// from the environment on every call; opens no file and writes nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"

namespace corvane_models {

struct ArchiveProbeResult {
  corvane_core::SourceId source;
  bool available;        // the archive file exists as a regular file
  std::string grib_url;  // "file://{path}"
};

// Errors are the full display text, "earth2 archive error: {}".
using ArchiveResult = std::expected<ArchiveProbeResult, std::string>;

// Source check (an archive source override is required), archive root, then the path of the
// file holding the request's run and forecast hour (the member, if any, comes from the product
// name). A missing file is not an error: it is reported as unavailable.
ArchiveResult probe_archive(const corvane_core::ModelRunRequest& request,
                            std::optional<corvane_core::SourceId> source_override);

// The archive root of an archive source: aifs-inference reads CORVANE_AIFS_INFERENCE_ARCHIVE, then
// CORVANE_EARTH2_ARCHIVE; earth2-archive reads CORVANE_EARTH2_ARCHIVE. Errors are display texts.
std::expected<std::filesystem::path, std::string> archive_root_for_source(corvane_core::SourceId source);

// root/<model>/<date>T<HH>Z/lead<FFF>.nc; never fails.
std::filesystem::path canonical_archive_path(const std::filesystem::path& root,
                                             const corvane_core::ModelRunRequest& request);

// The archive file serving a request (need not exist), or the error display text. The one resolver
// of archive files: the fetch, the fetch cache, the probes and the availability checks all use it.
std::expected<std::filesystem::path, std::string> archive_path_for_request(
    const corvane_core::ModelRunRequest& request, std::optional<corvane_core::SourceId> source_override,
    std::optional<std::uint16_t> member);

// A decimal unsigned 16-bit number of ASCII digits only ("007" is 7); none when empty, when another
// character appears or when the value exceeds 65535.
std::optional<std::uint16_t> parse_u16_digits(std::string_view text);

// The member number carried by a product name ("m05", "member3", "ens/m7/"), or none.
std::optional<std::uint16_t> parse_member_product(std::string_view product);

// What a flat member file name ("aifs_long_20240101T060000Z_m03_lead00012.nc", any prefix before
// the date-time block) carries.
struct FlatMemberFileName {
  corvane_core::CycleSpec cycle;
  std::uint16_t member = 0;
  std::uint16_t lead = 0;
  friend bool operator==(const FlatMemberFileName&, const FlatMemberFileName&) = default;
};
std::optional<FlatMemberFileName> parse_flat_member_file_name(std::string_view name);

// Lead hours of the lead files in one folder ("lead012.nc", "..._lead00012.nc"; at least three
// digits), ascending without repeats. Regular files only (a symbolic link is not one); a folder that
// cannot be listed has none.
std::vector<std::uint16_t> available_leads_in_dir(const std::filesystem::path& dir);

// The forecast hour a render request without one starts from: the earliest lead of the newest run
// under CORVANE_EARTH2_ARCHIVE whose date is `date` or the day before (and whose hour is
// `cycle_hour` when given). None when no run qualifies; the only error is the unset variable,
// "earth2 archive error: CORVANE_EARTH2_ARCHIVE is not set".
std::expected<std::optional<std::uint16_t>, std::string> default_forecast_hour_for_archive(
    corvane_core::ModelId model, std::string_view date, std::optional<std::uint8_t> cycle_hour);

}  // namespace corvane_models
