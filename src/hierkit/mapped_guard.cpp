#include "hierkit/mapped_guard.hpp"

#include <signal.h>

#include <cstring>
#include <mutex>

namespace hierkit::mapped {

namespace {

struct sigaction g_previous {};

void on_fault(int signal, siginfo_t* info, void* context) {
  if (FaultGuard* guard = current_fault_guard()) siglongjmp(guard->resume, 1);
  // Not a guarded read: what would have happened without us.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN &&
      g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
    return;
  }
  // The faulting access runs again on return and now ends the process as the default action does.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
}

}  // namespace

FaultGuard*& current_fault_guard() {
  thread_local FaultGuard* guard = nullptr;
  return guard;
}

void install_fault_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    // No deferral: the jump out of the handler leaves SIGBUS unblocked without restoring a mask.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
  });
}

bool copy(void* destination, const void* source, std::size_t n) {
  if (n == 0) return true;
  return run_guarded([&] { std::memcpy(destination, source, n); });
}

}  // namespace hierkit::mapped
