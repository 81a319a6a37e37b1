#pragma once
// NetCDF-4 files through the HDF5 reader: the group tree with its dimensions (dimension scales),
// variables (dimensions from DIMENSION_LIST, else matched by extent in Lossy mode) and attributes,
// and float64 reads of numeric variables.

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "hierkit/file.hpp"
#include "varfile/error.hpp"
#include "varfile/types.hpp"

namespace varfile::nc4 {

class Nc4File {
 public:
  Nc4File(hierkit::Hdf5File file, NcMetadataMode mode) : file_(std::move(file)), mode_(mode) {}

  // The whole group tree, built once on first use (thread-safe).
  std::expected<const NcGroup*, error::Error> root_group() const;
  // "_nc3_strict" on the root: a NetCDF-4 classic-model file.
  bool is_classic_model() const;
  std::expected<NdArrayF64, error::Error> read_variable_slice_as_f64(std::string_view path,
                                                                     const Selection& selection) const;
  std::expected<NdArrayF64, error::Error> read_variable_as_f64(std::string_view path) const;

 private:
  hierkit::Hdf5File file_;
  NcMetadataMode mode_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const NcGroup> tree_;
};

// The NetCDF type of an HDF5 datatype; InvalidData for types without one here.
std::expected<NcType, error::Error> hdf5_to_nc_type(const hierkit::Datatype& datatype);

}  // namespace varfile::nc4
