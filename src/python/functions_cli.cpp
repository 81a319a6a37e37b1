#include "python/functions.hpp"

namespace corvane_python {

PyResult<int> cli_main(const std::vector<std::string>& /*argv*/) {
  return std::unexpected(PyError::not_available());
}

}  // namespace corvane_python
