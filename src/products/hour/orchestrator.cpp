#include "products/hour/orchestrator.hpp"

#include <fmt/format.h>

namespace corvane_products::orchestrator {

HourError lane_error(std::string_view name, const HourError& error) {
  return HourError::text(fmt::format("{} lane failed: {}", name, error.message()));
}

std::string panic_message(std::exception_ptr payload) {
  if (!payload) return "unknown panic";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text ? std::string(text) : std::string("unknown panic");
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace corvane_products::orchestrator
