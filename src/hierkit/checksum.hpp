// Bob Jenkins' lookup3 (hashlittle, initial value 0): the metadata checksum of HDF5 superblocks v2/v3,
// v2 object header chunks, fractal heaps, v2 B-trees and fixed/extensible array blocks.
#pragma once

#include <cstdint>
#include <span>

namespace hierkit {

std::uint32_t jenkins_lookup3(std::span<const std::uint8_t> bytes);

}  // namespace hierkit
