#pragma once
// How a long call learns that its user asked it to stop (Ctrl-C at the Python prompt or on the
// command line). The entry layer installs a poll that can tell; work that may wait long on the
// outside world (a transfer, a pause between attempts, another holder's lock) asks
// `interrupt_requested()` as it goes and ends with an error when told to stop.

#include <chrono>

namespace corvane_core {

// Answers whether the user asked to stop. Called from any thread: a poll that can only answer on
// some threads answers false on the others.
using InterruptPoll = bool (*)() noexcept;

// Installs the process's poll (nullptr removes it).
void set_interrupt_poll(InterruptPoll poll) noexcept;

// True once the poll has said so, until `clear_interrupt()`: every later step of the interrupted
// call, on every thread, stops too.
bool interrupt_requested() noexcept;

void clear_interrupt() noexcept;

// How long a wait sleeps between two looks at `interrupt_requested()`: a Ctrl-C ends it within
// about this time.
inline constexpr std::chrono::milliseconds kInterruptLookEvery{100};

// Sleeps `pause` on the steady clock in steps of at most `kInterruptLookEvery`, asking
// `interrupt_requested()` before each step. True once the whole pause has passed; false as soon as a
// stop is asked for (the rest of the pause is not slept). A pause of zero or less only asks; one
// beyond the clock's range lasts until a stop is asked for.
bool sleep_unless_interrupted(std::chrono::milliseconds pause) noexcept;

}  // namespace corvane_core
