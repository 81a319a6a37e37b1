// Linked into every test executable: CORVANE_TEST_INSTRUCTION_SET (portable, avx2 or avx512) lowers
// the kernels' instruction-set ceiling for the whole run, before any test starts, so the suites can
// be run as on a processor without AVX-512 or without AVX2 on one that has both. The wider kernels'
// own cases then skip as a missing system feature.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/instruction_set.hpp"

namespace {

const bool g_ceiling_read = [] {
  const char* text =
      std::getenv("CORVANE_TEST_INSTRUCTION_SET");  // NOLINT(concurrency-mt-unsafe): before main
  if (text == nullptr || *text == '\0') return false;
  using corvane_core::InstructionSet;
  const std::string_view word(text);
  if (word == "portable") {
    corvane_core::set_instruction_set_ceiling(InstructionSet::Portable);
  } else if (word == "avx2") {
    corvane_core::set_instruction_set_ceiling(InstructionSet::Avx2);
  } else if (word == "avx512") {
    corvane_core::set_instruction_set_ceiling(InstructionSet::Avx512);
  } else {
    std::fprintf(stderr, "CORVANE_TEST_INSTRUCTION_SET=%s: not one of portable, avx2, avx512\n", text);
    std::exit(2);
  }
  return true;
}();

}  // namespace
