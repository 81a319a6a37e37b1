#pragma once
// The satellite batch request as the request functions build it from a read document: every
// default filled, the domain chosen (a custom box, the automatic full-disk or mesoscale domain of
// the sector, the built-in fallback, or any bounded built-in domain) and the paired switches
// combined. Reads CORVANE_CACHE_DIR when the document names no cache folder and the renderer's
// CORVANE_* settings; touches nothing else.

#include "agent/requests.hpp"
#include "products/satellite/batch.hpp"
#include "python/errors.hpp"

namespace corvane_python {

// ValueError with the domain helpers' text for bounds or a domain name they refuse.
PyResult<corvane_products::satellite::batch::GoesSatelliteBatchRequest> goes_satellite_batch_request(
    const corvane_agent::RenderGoesSatelliteRequestJson& document);

}  // namespace corvane_python
