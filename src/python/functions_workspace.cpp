/*
 * Supplies the fixed workspace name as a new string per call.
 */
#include "python/functions.hpp"

namespace corvane_python {

std::string workspace_name() {
  return "corvane";
}

}  // namespace corvane_python
