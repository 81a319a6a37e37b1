#include "python/functions.hpp"

namespace corvane_python {

std::string workspace_name() {
  return "corvane";
}

// The capabilities document builder.
PyResult<std::string> agent_capabilities_json_impl() {
  return std::unexpected(PyError::not_available());
}

}  // namespace corvane_python
