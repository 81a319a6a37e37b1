/*
 * Opens a NetCDF file image and sends each request to the reader that fits its format. The first
 * bytes decide between the classic reader and the HDF5-based one, and the choice is held in a
 * variant that later calls visit. Lookups go through the root group, while data reads go directly
 * to the chosen reader.
 */
#include "varfile/nc_file.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/overloaded.hpp"

namespace varfile {

using corvane_core::Overloaded;
using error::Error;

namespace {
constexpr std::array<std::uint8_t, 8> kHdf5Signature = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
}

// Looks only at the start of the image. It answers Nc4 for any HDF5 signature;
// from_bytes_with_options later narrows that to Nc4Classic where it applies.
std::expected<NcFormat, Error> detect_format(std::span<const std::uint8_t> head) {
  if (head.size() < 4) return std::unexpected(Error(Error::InvalidMagic{}));
  if (head[0] == 'C' && head[1] == 'D' && head[2] == 'F') {
    switch (head[3]) {
      case 1:
        return NcFormat::Classic;
      case 2:
        return NcFormat::Offset64;
      case 5:
        return NcFormat::Cdf5;
      default:
        // The three letters matched, so this is reported as an unknown version and not as a
        // foreign file: "CDF" followed by 3 gives UnsupportedVersion with 3.
        return std::unexpected(Error(Error::UnsupportedVersion{head[3]}));
    }
  }
  // The size test must come first, because std::equal reads eight bytes from `head` without
  // knowing where it ends.
  if (head.size() >= 8 && std::equal(kHdf5Signature.begin(), kHdf5Signature.end(), head.begin())) {
    return NcFormat::Nc4;
  }
  return std::unexpected(Error(Error::InvalidMagic{}));
}

std::expected<NcFile, Error> NcFile::from_bytes_with_options(std::span<const std::uint8_t> bytes,
                                                             NcOpenOptions options) {
  auto format = detect_format(bytes);
  if (!format) return std::unexpected(format.error());
  if (*format == NcFormat::Nc4) {
    hierkit::Hdf5OpenOptions hdf5;
    hdf5.chunk_cache_bytes = static_cast<std::size_t>(options.chunk_cache_bytes);
    hdf5.chunk_cache_slots = static_cast<std::size_t>(options.chunk_cache_slots);
    // The HDF5 reader receives its own copy of the bytes, so this branch does not depend on the
    // caller's buffer afterwards.
    auto h =
        hierkit::Hdf5File::from_vec_with_options(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), hdf5);
    if (!h) return std::unexpected(Error(Error::Hdf5{h.error().message(), h.error().debug()}));
    // Nc4File contains a mutex and so can be neither copied nor moved. The shared pointer lets
    // NcFile be both, with copies sharing one cached tree.
    auto file = std::make_shared<const nc4::Nc4File>(std::move(*h), options.metadata_mode);
    // Has to be settled before `file` is moved into the variant on the next step.
    const NcFormat kind = file->is_classic_model() ? NcFormat::Nc4Classic : NcFormat::Nc4;
    return NcFile(Inner(std::move(file)), kind);
  }
  auto file = classic::ClassicFile::from_bytes(bytes, *format);
  if (!file) return std::unexpected(file.error());
  return NcFile(Inner(std::move(*file)), *format);
}

// For NetCDF-4 the first call may build the tree, so errors in the metadata can appear here rather
// than on opening. The first lambda spells out its return type because std::visit needs the same
// type from both.
std::expected<const NcGroup*, Error> NcFile::root_group() const {
  return std::visit(
      Overloaded{
          [](const classic::ClassicFile& f) -> std::expected<const NcGroup*, Error> { return &f.root(); },
          [](const std::shared_ptr<const nc4::Nc4File>& f) { return f->root_group(); },
      },
      inner);
}

// A tree that cannot be built returns its own error; VariableNotFound means the tree exists but
// lacks this path. The dimension and attribute lookups below follow the same pattern.
std::expected<const NcVariable*, Error> NcFile::variable(std::string_view path) const {
  auto root = root_group();
  if (!root) return std::unexpected(root.error());
  if (const auto* v = (*root)->variable(path)) return v;
  return std::unexpected(Error(Error::VariableNotFound{std::string(path)}));
}

std::expected<const NcDimension*, Error> NcFile::dimension(std::string_view path) const {
  auto root = root_group();
  if (!root) return std::unexpected(root.error());
  if (const auto* d = (*root)->dimension(path)) return d;
  return std::unexpected(Error(Error::DimensionNotFound{std::string(path)}));
}

std::expected<const NcAttribute*, Error> NcFile::global_attribute(std::string_view path) const {
  auto root = root_group();
  if (!root) return std::unexpected(root.error());
  if (const auto* a = (*root)->attribute(path)) return a;
  return std::unexpected(Error(Error::AttributeNotFound{std::string(path)}));
}

// The name is passed on unchanged, so each reader applies its own path rules.
std::expected<NdArrayF64, Error> NcFile::read_variable_as_f64(std::string_view name) const {
  return std::visit(
      Overloaded{
          [&](const classic::ClassicFile& f) { return f.read_variable_as_f64(name); },
          [&](const std::shared_ptr<const nc4::Nc4File>& f) { return f->read_variable_as_f64(name); },
      },
      inner);
}

std::expected<NdArrayF64, Error> NcFile::read_variable_slice_as_f64(std::string_view name,
                                                                    const Selection& selection) const {
  return std::visit(
      Overloaded{
          [&](const classic::ClassicFile& f) { return f.read_variable_slice_as_f64(name, selection); },
          [&](const std::shared_ptr<const nc4::Nc4File>& f) {
            return f->read_variable_slice_as_f64(name, selection);
          },
      },
      inner);
}

}  // namespace varfile
