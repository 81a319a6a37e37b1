#pragma once
// The messages of a fetched model file that a reader of known fields needs, cut out of the file
// image so the rest of it (hundreds of megabytes of a global file, most of it levels and fields no
// map draws) can be let go as soon as it has arrived.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/selector.hpp"

namespace corvane_products {

// The file's messages that answer any of the selectors, whole and in file order, plus the other
// component of every grid-relative wind among them (the extraction turns such a wind with its
// partner). Reading the kept bytes gives what reading the file gives for those selectors.
//
// None when the file has to be kept whole: no selector, a selector outside the GRIB2 table (the
// extraction reports it), a file the parser refuses (its error is reported where the file is read,
// with the offsets of the whole file), or one with more fields than the parser takes.
std::optional<std::vector<std::uint8_t>> kept_messages(std::span<const std::uint8_t> file,
                                                       std::span<const corvane_core::FieldSelector> selectors);

}  // namespace corvane_products
