#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "arrayfile/error.hpp"
#include "hierkit/dataset.hpp"
#include "hierkit/file.hpp"
#include "hierkit/read.hpp"
#include "varfile/nc_file.hpp"
#include "varfile/types.hpp"

namespace arrayfile {

// Lengths found for root dimensions stored with length zero, by dimension name.
using DimensionOverrides = std::unordered_map<std::string, std::uint64_t>;

// Never fails: a dimension whose length cannot be found simply gets no entry.
DimensionOverrides infer_dimension_overrides(const varfile::NcFile& file);

// Values of a variable as 64-bit floats, row-major; `shape` is empty for a scalar.
struct DataArray {
  std::vector<std::uint64_t> shape;
  std::vector<double> data;

  static DataArray from_array(varfile::NdArrayF64 array);
};

namespace attrv = varfile::attr;

// The values of one attribute, variant for variant the reader's attribute value.
struct AttributeValue {
  varfile::NcAttrValue value;

  std::optional<double> as_f64() const;
  std::optional<std::vector<double>> as_f64_vec() const;
};

struct Attribute {
  std::string name;
  AttributeValue value;

  // The text of a char attribute, or of a string attribute with exactly one element.
  std::optional<std::string_view> as_string() const;
};

struct Dimension {
  std::string name;
  std::uint64_t size = 0;
  bool unlimited = false;

  static std::expected<Dimension, Error> try_from(const varfile::NcDimension& dimension,
                                                  const DimensionOverrides& overrides);
};

struct Variable {
  std::shared_ptr<const varfile::NcFile> reader;
  std::string name;
  std::vector<Dimension> dimensions;
  std::vector<Attribute> attributes;
  varfile::NcType::Kind dtype = varfile::NcType::Kind::Byte;
  // The text the variable was looked up by. Reads go through it: the bare name of a variable in a
  // child group would read a root variable of the same name, or nothing.
  std::string path;

  static std::expected<Variable, Error> try_from_reader(std::shared_ptr<const varfile::NcFile> reader,
                                                        std::shared_ptr<const DimensionOverrides> overrides,
                                                        const varfile::NcVariable& variable);

  const Attribute* attribute(std::string_view name) const;
  // The values as stored, converted to 64-bit floats, row-major; no fallback.
  std::expected<std::vector<double>, Error> values_f64() const;
};

// Reads a dataset as 64-bit floats, whole (no selection) or selected. Integer datasets are read with
// the signedness their datatype declares.
std::expected<DataArray, Error> read_hdf5_dataset_as_f64(const hierkit::Dataset& dataset,
                                                         const hierkit::Selection* selection);

class File {
 public:
  static std::expected<File, Error> open_with_options(const std::string& path,
                                                      varfile::NcOpenOptions options);
  static std::expected<File, Error> from_bytes_with_options(std::span<const std::uint8_t> bytes,
                                                            varfile::NcOpenOptions options);

  std::optional<Variable> variable(std::string_view name) const;
  std::optional<Attribute> attribute(std::string_view name) const;
  std::optional<Dimension> dimension(std::string_view name) const;

  // The whole variable; when the NetCDF read fails, the HDF5 dataset of that name.
  std::expected<DataArray, Error> read_array_f64(std::string_view name) const;
  // Rank three or more: the values at index 0 of the first dimension, that dimension dropped.
  std::expected<DataArray, Error> read_array_f64_first_record_or_all(std::string_view name) const;

  varfile::NcFormat format() const { return reader_->format; }
  const std::shared_ptr<const varfile::NcFile>& reader() const { return reader_; }
  const std::shared_ptr<const hierkit::Hdf5File>& hdf5_fallback() const { return hdf5_fallback_; }
  const std::optional<std::string>& path() const { return path_; }
  const std::shared_ptr<const DimensionOverrides>& dimension_overrides() const {
    return dimension_overrides_;
  }

 private:
  File(std::shared_ptr<const varfile::NcFile> reader, std::shared_ptr<const hierkit::Hdf5File> fallback,
       std::optional<std::string> path, std::shared_ptr<const DimensionOverrides> overrides)
      : reader_(std::move(reader)),
        hdf5_fallback_(std::move(fallback)),
        path_(std::move(path)),
        dimension_overrides_(std::move(overrides)) {}

  std::shared_ptr<const varfile::NcFile> reader_;
  std::shared_ptr<const hierkit::Hdf5File> hdf5_fallback_;
  std::optional<std::string> path_;
  std::shared_ptr<const DimensionOverrides> dimension_overrides_;
};

}  // namespace arrayfile
