#pragma once
// One horizontal field of an archive variable on the archive grid: the deterministic field (member 0
// of an ensemble variable), one member, or an ensemble statistic, always in the grid's column order.
// Accepted layouts: [ny*nx], [ny, nx] and [member, ny, nx].

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/earth2_files.hpp"
#include "io/earth2_grid.hpp"
#include "io/earth2_selector.hpp"
#include "io/io_error.hpp"

namespace corvane_io::earth2_archive {

// A field, nothing (the dataset is missing or has none of the accepted layouts), or an error.
using OptionalField = std::expected<std::optional<std::vector<double>>, IoError>;

OptionalField read_hdf5_2d(const hierkit::Hdf5File& file, const Earth2Grid& grid, std::string_view name,
                           std::optional<std::uint16_t> member);
// The same through the calling thread's handle of the array file's path; nothing for a file opened
// from an image, and nothing when the path does not open as HDF5 (a NetCDF classic file), so that
// the array file's own reads follow.
OptionalField read_hdf5_path_2d(const arrayfile::File& file, const Earth2Grid& grid, std::string_view name,
                                std::optional<std::uint16_t> member);

std::expected<std::vector<double>, IoError> read_2d(const Earth2DataFile& file, const Earth2Grid& grid,
                                                    std::string_view name);
std::expected<std::vector<double>, IoError> read_member_2d_slice(const Earth2DataFile& file,
                                                                 const Earth2Grid& grid,
                                                                 std::string_view name, std::uint16_t member);

// Under an ensemble selector: a stored aggregate "<name>_<stat>" first, members by selection, else
// the whole [M, ny, nx] variable reduced at every point.
std::expected<std::vector<double>, IoError> read_2d_selected(const Earth2DataFile& file,
                                                             const Earth2Grid& grid, std::string_view name,
                                                             const Earth2EnsembleSelector& selector);

// Whole member-major values of a [M, ny, nx] variable to the selected field.
std::expected<std::vector<double>, IoError> read_member_shaped_values(std::string_view name,
                                                                      const std::vector<double>& values,
                                                                      std::size_t members, std::size_t count,
                                                                      const Earth2Grid& grid,
                                                                      const Earth2EnsembleSelector& selector);
std::expected<std::vector<double>, IoError> member_values(std::string_view name,
                                                          const std::vector<double>& values,
                                                          std::size_t member, std::size_t count,
                                                          const Earth2Grid& grid);

// One statistic over `members` fields of `count` values each, stored member-major, per point in file
// order. Mean and Std sum in member order (a NaN member gives NaN); Min and Max skip NaN members and
// give NaN when every member is NaN; percentiles take position round(q*(M-1)) of the column sorted
// by IEEE total order.
std::vector<double> member_statistic(const std::vector<double>& values, std::size_t members,
                                     std::size_t count, Earth2EnsembleStat stat);

// "[721, 1440]".
std::string shape_text(const std::vector<std::uint64_t>& shape);

}  // namespace corvane_io::earth2_archive
