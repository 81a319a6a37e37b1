#pragma once
// Surface and pressure-level field sets of an AIFS archive file for the product runtime, read
// without an ensemble selector (member 0 of an ensemble variable), on the archive grid.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "io/earth2_files.hpp"
#include "io/earth2_grid.hpp"
#include "io/io_error.hpp"

namespace corvane_io::earth2_archive {

struct Earth2SurfaceFields {
  std::vector<double> lat;
  std::vector<double> lon;
  std::vector<double> surface_pressure_pa;   // sp
  std::vector<double> orography_m;           // zeros: the archive has no terrain height
  std::vector<double> temperature_2m_k;      // t2m
  std::vector<double> specific_humidity_2m;  // from sp and d2m
  std::vector<double> u_10m_ms;
  std::vector<double> v_10m_ms;
  std::size_t nx = 0;
  std::size_t ny = 0;
};

struct Earth2PressureFields {
  std::vector<std::uint16_t> levels_hpa;  // kept levels, 1000 first
  std::vector<double> temperature_c;      // level-major volumes
  std::vector<double> specific_humidity;
  std::vector<double> u_ms;
  std::vector<double> v_ms;
  std::vector<double> geopotential_height_m;
  std::optional<std::vector<double>> vertical_velocity;  // only when every kept level has w
  std::size_t nx = 0;
  std::size_t ny = 0;
};

// Pressure levels tried, in order (hPa).
inline constexpr std::uint16_t kArchiveLevelsHpa[] = {1000, 925, 850, 700, 600, 500, 400,
                                                      300,  250, 200, 150, 100, 50};
inline constexpr double kInverseGravity = 0.10197162129779283;  // 1 / 9.80665 m/s^2

// An HDF5 or NetCDF classic (CDF 1, 2 or 5) image whose bytes name lat, lon and one of t2m, t1000
// or member.
bool looks_like_earth2_archive(std::span<const std::uint8_t> bytes);

// 2 m specific humidity from surface pressure (Pa) and 2 m dewpoint (K): Magnus vapour pressure,
// capped at 0.99 p, q clamped to [0, 0.1] (NaN stays NaN).
double specific_humidity_from_dewpoint(double surface_pressure_pa, double dewpoint_k);

// By path: the file memory-mapped and read by the HDF5 reader; a file that does not open as HDF5
// (a NetCDF classic archive) is read through the array-file layer by path instead.
std::expected<Earth2SurfaceFields, IoError> decode_surface_from_path(const std::filesystem::path& path);
std::expected<Earth2PressureFields, IoError> decode_pressure_from_path(const std::filesystem::path& path);
// From an image in memory, through the array-file layer.
std::expected<Earth2SurfaceFields, IoError> decode_surface_from_bytes(std::span<const std::uint8_t> bytes);
std::expected<Earth2PressureFields, IoError> decode_pressure_from_bytes(std::span<const std::uint8_t> bytes);

std::expected<Earth2SurfaceFields, IoError> decode_surface_from_file(const Earth2DataFile& file,
                                                                     const Earth2Grid& grid);
std::expected<Earth2PressureFields, IoError> decode_pressure_from_file(const Earth2DataFile& file,
                                                                       const Earth2Grid& grid);

}  // namespace corvane_io::earth2_archive
