#pragma once
// One discovered ABI scan, and the filter that keeps GLM flashes inside a map's bounds.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "products/goes/abi.hpp"
#include "products/goes/glm_flash.hpp"
#include "products/goes/goes.hpp"

namespace corvane_products::satellite::batch {

struct S3Object {
  std::string key;
  std::string last_modified;
  std::uint64_t size = 0;
  friend bool operator==(const S3Object&, const S3Object&) = default;
};

// A complete scan: the listed object of every channel present. Copies are deep (plain values).
struct AbiScan {
  std::string scan_id;
  std::map<std::uint8_t, S3Object> channels;
  goes::UtcTime scan_time{};
  goes::UtcTime scan_end_time{};
  friend bool operator==(const AbiScan&, const AbiScan&) = default;
};

// Whether a flash lies inside west/east/south/north (degrees, both ends inclusive). Non-finite
// coordinates are outside; a box whose east lies 359 degrees or more past its west (measured before
// the longitudes are reduced, so -180..180 counts) is the whole circle.
bool flash_in_bounds(double lat, double lon, const abi::Bounds& bounds);

// Removes, in place and keeping the order of the rest, every flash outside the bounds.
void retain_flashes_in_bounds(std::vector<lightning::GlmFlash>& flashes, const abi::Bounds& bounds);

}  // namespace corvane_products::satellite::batch
