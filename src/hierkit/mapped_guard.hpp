// Reads of memory-mapped files that survive the file being cut short under the map. A page past the
// new end of a mapped file raises SIGBUS on access, which would kill the process (the Python
// interpreter with it); archive folders, caches and data folders are changed by other processes, so
// every read of mapped bytes goes through here and a fault becomes a `false` return instead.
#pragma once

#include <csetjmp>
#include <cstddef>

namespace hierkit::mapped {

struct FaultGuard {
  sigjmp_buf resume;
  FaultGuard* previous;
};

// The innermost guard of the calling thread (null outside `run_guarded`).
FaultGuard*& current_fault_guard();
// Installs the SIGBUS handler once per process; a fault outside a guard goes to the handler that was
// installed before (or ends the process as it would have).
void install_fault_handler();

// Runs `read`, which touches mapped bytes, and returns false when one of its accesses faulted. A
// fault leaves `read` by a jump, so it must hold nothing that needs destroying: plain loops over
// bytes and numbers only, with every container sized before the call.
template <class Read>
bool run_guarded(Read&& read) {
  install_fault_handler();
  FaultGuard guard;
  FaultGuard*& current = current_fault_guard();
  guard.previous = current;
  if (sigsetjmp(guard.resume, 0) != 0) {
    current_fault_guard() = guard.previous;
    return false;
  }
  current = &guard;
  read();
  current = guard.previous;
  return true;
}

// Copies `n` mapped bytes; false when the file no longer holds them.
bool copy(void* destination, const void* source, std::size_t n);

}  // namespace hierkit::mapped
