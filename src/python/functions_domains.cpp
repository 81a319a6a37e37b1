#include "python/functions.hpp"

namespace corvane_python {

PyResult<std::string> list_domains_json(const std::optional<std::string>& /*kind*/,
                                        std::optional<std::uint64_t> /*limit*/) {
  return std::unexpected(PyError::not_available());
}

}  // namespace corvane_python
