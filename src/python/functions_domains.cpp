#include "products/places/domains.hpp"
#include "python/functions.hpp"

namespace corvane_python {

// Refused kinds are ValueError with the domain helpers' own text.
PyResult<std::string> list_domains_json(const std::optional<std::string>& kind,
                                        std::optional<std::uint64_t> limit) {
  return or_value_error(corvane_products::list_domains_json(kind, limit));
}

}  // namespace corvane_python
