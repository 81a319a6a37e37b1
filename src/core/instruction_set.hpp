#pragma once
// The widest vector instructions the kernels may choose. A kernel that has paths for several
// instruction sets asks the processor once (__builtin_cpu_supports) and then, on every call, whether
// the ceiling allows its path: in a program the ceiling is the widest set, so the processor alone
// decides. Tests lower it to run the paths a machine without the newer instructions takes, on a
// machine that has them, and compare their bytes with the wider paths'.

#include <atomic>
#include <cstdint>

namespace corvane_core {

// Each set includes those before it: Portable is what every x86-64 (or other) processor runs,
// Avx2 the AVX2 generation (with FMA, BMI1/2 and POPCNT), Avx512 the AVX-512 kernels.
enum class InstructionSet : std::uint8_t { Portable, Avx2, Avx512 };

namespace instruction_set_detail {
inline std::atomic<InstructionSet> g_ceiling{InstructionSet::Avx512};
}  // namespace instruction_set_detail

// Whether kernels may use `set` (the processor must still have it).
inline bool instruction_set_allowed(InstructionSet set) noexcept {
  return set <= instruction_set_detail::g_ceiling.load(std::memory_order_relaxed);
}

inline InstructionSet instruction_set_ceiling() noexcept {
  return instruction_set_detail::g_ceiling.load(std::memory_order_relaxed);
}

// For tests: the kernels chosen from now on use no set above `ceiling`.
inline void set_instruction_set_ceiling(InstructionSet ceiling) noexcept {
  instruction_set_detail::g_ceiling.store(ceiling, std::memory_order_relaxed);
}

}  // namespace corvane_core
