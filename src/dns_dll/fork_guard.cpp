// fork_guard.cpp - marks a child forked while the library is initialised, so
// that every call there refuses instead of using the parent's state.
#include "front_end.h"

#include <pthread.h>

std::atomic<bool> g_forked_away{false};

namespace {

// Runs in the child right after fork, on its one thread.
void mark_child() {
    if (g_initialized.load(std::memory_order_relaxed)) g_forked_away.store(true);
}

// Registered when the library is loaded; glibc drops the handler again when
// the library is unloaded.
struct fork_handler_registration {
    fork_handler_registration() noexcept { pthread_atfork(nullptr, nullptr, mark_child); }
};
const fork_handler_registration g_registration;

}  // namespace

bool library_forked_away() noexcept { return g_forked_away.load(std::memory_order_relaxed); }
