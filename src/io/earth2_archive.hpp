#pragma once
// The fetch side of the two local AIFS archive sources (aifs-inference, earth2-archive): where the
// archive file of a request lives, whether it is there, how many ensemble members it holds, whether a
// member request fits it, and the fetch result that points at it. The fetch reads no field values
// and nothing here touches the network.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "io/earth2_selector.hpp"
#include "io/fetch_types.hpp"
#include "io/io_error.hpp"
#include "models/earth2_probe.hpp"

namespace corvane_io::earth2_archive {

using corvane_models::FlatMemberFileName;
using corvane_models::parse_flat_member_file_name;
using corvane_models::parse_member_product;

// True for aifs-inference and earth2-archive.
bool is_archive_source(SourceId source);

// The archive root of an archive source, read from the environment at each call.
std::expected<std::filesystem::path, IoError> archive_root_for_source(SourceId source);

std::filesystem::path canonical_archive_path(const std::filesystem::path& root,
                                             const corvane_core::ModelRunRequest& request);

// The archive file that would serve the request (it need not exist). Requires an archive source
// override; a member selector takes precedence over a member named by the product.
std::expected<std::filesystem::path, IoError> archive_path_for_fetch(const FetchRequest& request);

// How many ensemble members the file says it holds: a `member` dataset, the leading dimension of a
// rank-3 t2m, u10m, v10m, sp or msl, a `member` dimension, or a finite positive `ensemble_size`
// attribute (nearest integer, halves away from zero). None when it says nothing.
std::expected<std::optional<std::uint64_t>, IoError> ensemble_member_count_for_path(
    const std::filesystem::path& path);

// Member selectors must fit the file: below its member count, or, when it states none, equal to the
// member its name (flat member name, "_m<NN>_lead", "m<NN>_lead<FFF>.nc") or its folder carries.
// Other selectors always pass.
std::expected<void, IoError> validate_ensemble_selector_for_path(const std::filesystem::path& path,
                                                                 const Earth2EnsembleSelector& selector);

// "file://{path}" with empty bytes and the override source, "archive file is missing: {path}", or a
// member selector the file cannot serve.
std::expected<FetchResult, IoError> fetch_archive_bytes(const FetchRequest& request);

// Whether the archive file exists as a regular file, with its "file://" location and no index. The
// file is not opened and the selector is not checked.
std::expected<ProbeResult, IoError> probe_archive(const FetchRequest& request);

// The forecast hour a render request without one starts from (see the catalogue's helper of the
// same name), as this layer's error.
std::expected<std::optional<std::uint16_t>, IoError> default_forecast_hour_for_archive(
    corvane_core::ModelId model, std::string_view date, std::optional<std::uint8_t> cycle_hour);

}  // namespace corvane_io::earth2_archive
