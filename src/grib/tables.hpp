// English names of GRIB2 parameters (code tables 0.0/4.1/4.2) and fixed-surface types (code
// table 4.5) for messages and labels.
#pragma once

#include <cstdint>
#include <string_view>

namespace fieldcodec::grib2::tables {

// "Unknown" for a triple not in the table.
std::string_view parameter_name(std::uint8_t discipline, std::uint8_t category, std::uint8_t number);
// "Unknown Level Type" for a code not in the table.
std::string_view level_name(std::uint8_t surface_type);

}  // namespace fieldcodec::grib2::tables
