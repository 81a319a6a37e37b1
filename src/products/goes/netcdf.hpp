#pragma once
// Scaled reads of packed satellite variables: a GOES file opened through the NetCDF reader, a whole
// variable or a 2-D window read as physical 32-bit values (scale, offset, fill and valid range applied,
// NaN where masked), with a direct HDF5 read for datasets the NetCDF view cannot deliver. The ABI scene
// and field readers stand on these reads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_variant.hpp"
#include "hierkit/dataset.hpp"
#include "hierkit/error.hpp"
#include "hierkit/file.hpp"
#include "products/goes/abi.hpp"
#include "varfile/error.hpp"
#include "varfile/nc_file.hpp"

namespace corvane_products::satellite::netcdf {

namespace read_error {
// A NetCDF reader failure; displayed after "NetCDF read error: ".
struct NetCdf {
  varfile::error::Error error;
};
// An HDF5 reader failure of a direct read, displayed as the reader's own message.
struct Hdf5 {
  hierkit::Error error;
};
// A failure of these reads themselves, displayed as the text.
struct Message {
  std::string text;
};
}  // namespace read_error

class SatelliteReadError : public corvane_core::ErrorVariant<SatelliteReadError, read_error::NetCdf,
                                                             read_error::Hdf5, read_error::Message> {
 public:
  using ErrorVariant::ErrorVariant;
  enum class Kind : std::uint8_t { NetCdf, Hdf5, Message };
  Kind kind() const { return kind_as<Kind>(); }
  static SatelliteReadError message_error(std::string text) { return read_error::Message{std::move(text)}; }
  std::string message() const;
  std::string debug() const;
};

template <class T>
using ReadResult = std::expected<T, SatelliteReadError>;

struct ScaledVariable {
  std::string name;  // as the caller asked for it
  std::vector<std::size_t> shape;
  std::vector<float> values;  // row-major, NaN where missing or rejected
  std::optional<std::string> units;
};

struct ValidRange {
  double min = 0.0;
  double max = 0.0;
};

// The packing attributes of one variable, defaults applied.
struct Packing {
  double scale = 1.0;
  double offset = 0.0;
  std::optional<double> fill;
  std::optional<ValidRange> valid_range;
  std::optional<std::string> units;
};

// An opened satellite file; `path` is empty when it was opened from bytes (no HDF5 fallback then).
// `hdf5` is the HDF5 view of a NetCDF-4 file opened from a path (the same mapped bytes the NetCDF view
// reads), through which whole reads decode chunks in parallel straight into the scaled values.
struct GoesNetcdfFile {
  varfile::NcFile file;
  std::optional<std::string> path;
  std::optional<hierkit::Hdf5File> hdf5;
};

ReadResult<GoesNetcdfFile> open_goes_netcdf_lossy(const std::string& path);
ReadResult<GoesNetcdfFile> open_goes_netcdf_lossy_bytes(std::span<const std::uint8_t> bytes);

// Raw values (taken over) to physical 32-bit values: non-finite, fill (|r - f| < 0.5) and out-of-range
// raw values become NaN; the rest r * scale + offset in f64, rounded to f32.
std::vector<float> scale_values(std::vector<double> raw, double scale, double offset,
                                std::optional<double> fill, std::optional<ValidRange> valid_range);

// The packing of a variable of the NetCDF view. `_Unsigned = "true"` on a signed integer variable makes
// its integer fill and valid range read as the unsigned type of the same width.
Packing packing_of(const varfile::NcVariable& variable);

ReadResult<ScaledVariable> read_scaled_f32(const GoesNetcdfFile& file, std::string_view name);
ReadResult<ScaledVariable> read_scaled_f32_window(const GoesNetcdfFile& file, std::string_view name,
                                                  std::size_t y_start, std::size_t y_count,
                                                  std::size_t x_start, std::size_t x_count);

// Direct HDF5 reads of one dataset, each on its own handle.
std::optional<double> hdf5_attr_f64(const hierkit::Dataset& dataset, std::string_view name);
std::optional<std::vector<double>> hdf5_attr_f64_vec(const hierkit::Dataset& dataset);
ReadResult<std::vector<double>> hdf5_dataset_values_f64(const hierkit::Dataset& dataset);
ReadResult<ScaledVariable> read_scaled_f32_hdf5(const std::string& path, std::string_view name);
ReadResult<ScaledVariable> read_scaled_f32_hdf5_window(const std::string& path, std::string_view name,
                                                       std::size_t y_start, std::size_t y_count,
                                                       std::size_t x_start, std::size_t x_count);

}  // namespace corvane_products::satellite::netcdf

namespace corvane_products::satellite::abi {

struct GoesAbiField {
  GoesAbiScene scene;
  std::string variable;
  std::vector<float> values;  // height x width, row-major
  std::optional<std::string> units;
};

// Fails before opening when the file name does not parse.
netcdf::ReadResult<GoesAbiScene> read_goes_abi_scene(const std::string& path);
netcdf::ReadResult<GoesAbiField> read_goes_abi_field(const std::string& path, std::string_view variable);

}  // namespace corvane_products::satellite::abi
