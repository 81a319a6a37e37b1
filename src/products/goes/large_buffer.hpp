#pragma once
// Zero-filled float lists of the size of whole satellite scenes (hundreds of megabytes).

#include <cstddef>
#include <vector>

namespace corvane_products::satellite {

// `count` zeros. The pages are asked for as huge pages before they are first touched: faulting a
// scene-sized list in 4 KiB pages costs more than the navigation or the scaling that fills it.
std::vector<float> zeroed_floats(std::size_t count);

}  // namespace corvane_products::satellite
