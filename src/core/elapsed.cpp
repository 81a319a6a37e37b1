/*
 * Turns a captured exception into readable text by rethrowing it and letting the first handler
 * that matches its type supply the words.
 */
#include "core/elapsed.hpp"

#include <stdexcept>

namespace corvane_core {

std::string fault_text(const std::exception_ptr& fault) {
  if (!fault) return "unknown panic";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // Constructing a std::string from a null pointer is undefined behaviour, so a thrown null gets
    // the fallback.
    return text ? std::string(text) : std::string("unknown panic");
  } catch (...) {
    return "unknown panic";
  }
}

}  // namespace corvane_core
