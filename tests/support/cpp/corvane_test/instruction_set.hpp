#pragma once
// The kernels' instruction-set ceiling in tests: lowered for a scope, to run the portable paths on a
// machine whose processor takes wider ones, and whether the wider paths run here at all.

#include <algorithm>

#include "core/instruction_set.hpp"

namespace corvane_test {

// Lowers the ceiling for the scope; never raises it above what the run was started with
// (CORVANE_TEST_INSTRUCTION_SET).
class ScopedInstructionSet {
 public:
  explicit ScopedInstructionSet(corvane_core::InstructionSet ceiling)
      : saved_(corvane_core::instruction_set_ceiling()) {
    corvane_core::set_instruction_set_ceiling(std::min(ceiling, saved_));
  }
  ~ScopedInstructionSet() { corvane_core::set_instruction_set_ceiling(saved_); }
  ScopedInstructionSet(const ScopedInstructionSet&) = delete;
  ScopedInstructionSet& operator=(const ScopedInstructionSet&) = delete;

 private:
  corvane_core::InstructionSet saved_;
};

// Whether the AVX2 kernels (AVX2 with FMA, BMI1/2 and POPCNT, as every AVX2 processor has) run here:
// the processor has them and the run's ceiling allows them. Tests that compare them with the
// portable paths skip as "missing system feature: AVX2" otherwise.
inline bool avx2_kernels_run() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2") &&
         corvane_core::instruction_set_allowed(corvane_core::InstructionSet::Avx2);
#else
  return false;
#endif
}

}  // namespace corvane_test
