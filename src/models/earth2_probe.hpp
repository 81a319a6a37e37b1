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

// The archive file serving a request (need not exist), or the error display text.
std::expected<std::filesystem::path, std::string> archive_path_for_request(
    const corvane_core::ModelRunRequest& request, std::optional<corvane_core::SourceId> source_override,
    std::optional<std::uint16_t> member);

// The member number carried by a product name ("m05", "member3", "ens/m7/"), or none.
std::optional<std::uint16_t> parse_member_product(std::string_view product);

}  // namespace corvane_models
