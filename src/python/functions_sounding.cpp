#include "python/functions.hpp"

namespace corvane_python {

PyResult<std::string> render_sounding_column_json(const std::string& /*column_json*/,
                                                  const std::string& /*output_path*/) {
  return std::unexpected(PyError::not_available());
}

}  // namespace corvane_python
