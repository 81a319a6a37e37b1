#pragma once
// Canonical fields out of an AIFS archive file for the direct lane and the point series: each
// selector maps to the archive variables that hold it, read under the request's ensemble selector,
// with units converted and relative humidity or isobaric dewpoint derived where the archive stores
// other moisture variables. What the archive does not hold is listed as missing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/selector.hpp"
#include "io/earth2_files.hpp"
#include "io/earth2_grid.hpp"
#include "io/earth2_selector.hpp"
#include "io/extract.hpp"
#include "io/io_error.hpp"

namespace corvane_io::earth2_archive {

enum class ValueTransform : std::uint8_t { None, Percent, GeopotentialToGpm, MetresToKgM2 };

// The file by path (memory-mapped HDF5, else the array-file layer), or the image in memory.
std::expected<PartialExtraction, IoError> extract_fields_partial_from_bytes_with_selector(
    std::span<const std::uint8_t> bytes, const std::optional<std::filesystem::path>& path,
    std::span<const corvane_core::FieldSelector> selectors, const Earth2EnsembleSelector& ensemble);

std::expected<PartialExtraction, IoError> extract_fields_partial_from_data_file(
    const Earth2DataFile& file, std::span<const corvane_core::FieldSelector> selectors,
    const Earth2EnsembleSelector& ensemble);

// Absent when the variable does not exist; otherwise the selected field, transformed.
std::expected<std::optional<std::vector<double>>, IoError> read_optional_transformed(
    const Earth2DataFile& file, const Earth2Grid& grid, std::string_view name, ValueTransform transform,
    const Earth2EnsembleSelector& ensemble);

// Relative humidity (%) from temperature and dewpoint (K), capped at 100; as many values as the
// shorter input.
std::vector<double> relative_humidity_from_dewpoint(const std::vector<double>& t_k,
                                                    const std::vector<double>& td_k);
// Dewpoint (K) at `level_hpa` from specific humidity (kg/kg).
double dewpoint_from_specific_humidity(double q, double level_hpa);

}  // namespace corvane_io::earth2_archive
