#pragma once
// A pressure-family GRIB2 file to `PressureFields`: the isobaric levels that temperature, moisture,
// both wind components and height share (matched within 0.25 Pa, stored in hPa, highest pressure
// first), their level-major volumes (temperature in degrees Celsius, moisture as mixing ratio) and
// up to seven optional volumes. Level messages are unpacked in parallel on the shared pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "products/runtime/bundle_messages.hpp"
#include "products/runtime/field_records.hpp"
#include "products/runtime/grid_crop.hpp"
#include "products/runtime/runtime_error.hpp"
#include "products/runtime/surface_decode.hpp"

namespace corvane_products {

// (level value in Pa, values), highest pressure first.
using LevelList = std::vector<std::pair<double, std::vector<double>>>;

// A crop applied right after each unpack: the source nx and the window.
using LevelCrop = std::optional<std::pair<std::uint64_t, GridCropWindow>>;

std::expected<LevelList, RuntimeError> collect_levels(std::span<const Grib2Message> messages,
                                                      std::uint8_t discipline, std::uint8_t category,
                                                      std::uint8_t number, RowAligner& aligner,
                                                      const LevelCrop& crop = std::nullopt);

std::expected<LevelList, RuntimeError> decode_height_levels(std::span<const Grib2Message> messages,
                                                            RowAligner& aligner,
                                                            const LevelCrop& crop = std::nullopt);

std::expected<LevelList, RuntimeError> decode_pressure_mixing_ratio_levels(
    std::span<const Grib2Message> messages, const LevelList& temperature, RowAligner& aligner,
    const LevelCrop& crop = std::nullopt);

std::vector<double> common_isobaric_levels(const LevelList& temperature, const LevelList& moisture,
                                           const LevelList& u, const LevelList& v, const LevelList& height);

struct DecodedPressure {
  PressureFields fields;
  std::uint64_t nx = 0;
  std::uint64_t ny = 0;
};

// `optional_fields` (LaneSettings::pressure_optional_fields): the optional volumes are decoded where
// the file has them.
std::expected<DecodedPressure, RuntimeError> decode_pressure_with_shape(std::span<const std::uint8_t> bytes,
                                                                        bool optional_fields = true);
std::expected<DecodedPressure, RuntimeError> decode_pressure_cropped_with_shape(
    std::span<const std::uint8_t> bytes, const GridCropWindow& window, bool optional_fields = true);

// Estimated record size used to decide whether a decode is stored.
std::uint64_t pressure_store_estimate(const PressureFields& fields);

// `source_sha256` binds the record to the fetched file as load_or_decode_surface's does.
std::expected<CachedDecode<PressureFields>, RuntimeError> load_or_decode_pressure_with_shape(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, bool use_cache,
    bool optional_fields = true, std::string_view source_sha256 = {});
// An archive run's pressure file: the archive reader, from the image or, with none, by the path.
std::expected<CachedDecode<PressureFields>, RuntimeError> load_or_decode_pressure_archive(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes,
    const std::optional<std::filesystem::path>& archive_path, bool use_cache);
// The decode cropped to the window, its record bound to `source_sha256` as the surface crop's is
// (load_or_decode_surface_cropped); a record whose volumes do not fit the window is set aside.
std::expected<CachedDecode<PressureFields>, RuntimeError> load_or_decode_pressure_cropped_with_shape(
    const std::filesystem::path& cache_path, std::span<const std::uint8_t> bytes, std::string_view source_sha256,
    bool use_cache, const GridCropWindow& window, bool optional_fields = true);

// Checks a pressure decode against the surface grid it is paired with (the shape only when known).
std::expected<void, RuntimeError> validate_pressure_decode_against_surface(
    const PressureFields& fields, std::optional<std::pair<std::uint64_t, std::uint64_t>> decoded_shape,
    std::uint64_t surface_nx, std::uint64_t surface_ny);

}  // namespace corvane_products
