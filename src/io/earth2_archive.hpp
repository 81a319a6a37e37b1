#pragma once
// The fetch side of the two local AIFS archive sources (aifs-inference, earth2-archive): where the
// archive file of a request lives, whether it is there, and the fetch result that points at it.
// Nothing here reads file contents or touches the network.

#include <expected>
#include <filesystem>

#include "io/fetch_types.hpp"
#include "io/io_error.hpp"

namespace corvane_io::earth2_archive {

// True for aifs-inference and earth2-archive.
bool is_archive_source(SourceId source);

// The archive file that would serve the request (it need not exist). Requires an archive source
// override; a member selector takes precedence over a member named by the product.
std::expected<std::filesystem::path, IoError> archive_path_for_fetch(const FetchRequest& request);

// "file://{path}" with empty bytes and the override source, or "archive file is missing: {path}".
std::expected<FetchResult, IoError> fetch_archive_bytes(const FetchRequest& request);

// Whether the archive file exists as a regular file, with its "file://" location and no index.
std::expected<ProbeResult, IoError> probe_archive(const FetchRequest& request);

}  // namespace corvane_io::earth2_archive
