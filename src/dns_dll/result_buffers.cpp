// result_buffers.cpp - every host thread's own JSON result buffers, and
// their release by dns_shutdown and at thread exit.
#include "front_end.h"
#include "metrics.h"

#include <cerrno>
#include <mutex>
#include <new>

namespace {

constexpr size_t kCaps[kResultKinds] = {kJsonListCap, kJsonFindCap, kJsonResolveCap,
                                        kJsonStatsCap, kJsonQlogCap, kMetricsCap};

constexpr bool freed_by_shutdown(int kind) {
    return kind == static_cast<int>(result_kind::list) ||
           kind == static_cast<int>(result_kind::find) ||
           kind == static_cast<int>(result_kind::resolve);
}

// One thread's buffers. Enrolled in a list on first use, so dns_shutdown
// can reach every thread's buffers; the thread's exit takes it out again.
// g_enrolled_mutex guards the links and orders a thread's exit against a
// dns_shutdown on another thread: whichever comes second finds the buffers
// already given back (null).
struct thread_buffers {
    char *buf[kResultKinds] = {};
    thread_buffers *prev = nullptr;
    thread_buffers *next = nullptr;
    bool enrolled = false;

    constexpr thread_buffers() noexcept = default;
    thread_buffers(const thread_buffers &) = delete;
    thread_buffers &operator=(const thread_buffers &) = delete;
    ~thread_buffers();
};

// qv_mutex has a trivial destructor: it is usable by thread exits
// that come after the library's static objects are gone.
qv_mutex g_enrolled_mutex;
thread_buffers *g_enrolled GUARDED_BY(g_enrolled_mutex) = nullptr;

void enroll(thread_buffers &t) {
    exclusive_guard lock(g_enrolled_mutex);
    t.next = g_enrolled;
    if (g_enrolled != nullptr) g_enrolled->prev = &t;
    g_enrolled = &t;
    t.enrolled = true;
}

thread_buffers::~thread_buffers() {
    // A child forked from a threaded parent may find the mutex held by a
    // thread it does not have: its buffers are left to the process's end.
    if (!enrolled || library_forked_away()) return;
    exclusive_guard lock(g_enrolled_mutex);
    if (prev != nullptr) prev->next = next;
    else g_enrolled = next;
    if (next != nullptr) next->prev = prev;
    for (char *&b : buf) {
        delete[] b;
        b = nullptr;
    }
    enrolled = false;
}

constinit thread_local thread_buffers t_buffers;

}  // namespace

char *thread_result_buffer(result_kind kind) {
    const auto k = static_cast<size_t>(kind);
    thread_buffers &t = t_buffers;
    if (!t.enrolled) enroll(t);
    // Only this thread and dns_shutdown (for list, find and resolve, kept
    // apart from the callers by g_api_lock) touch these pointers; the write
    // is under the mutex all the same, where dns_shutdown reads them.
    if (t.buf[k] == nullptr) {
        char *fresh = new (std::nothrow) char[kCaps[k]]();
        if (fresh == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        exclusive_guard lock(g_enrolled_mutex);
        t.buf[k] = fresh;
    }
    return t.buf[k];
}

bool thread_result_buffer_held(result_kind kind) {
    return t_buffers.buf[static_cast<size_t>(kind)] != nullptr;
}

void give_back_api_result_buffers() {
    exclusive_guard lock(g_enrolled_mutex);
    for (thread_buffers *t = g_enrolled; t != nullptr; t = t->next) {
        for (int k = 0; k < kResultKinds; ++k) {
            if (!freed_by_shutdown(k)) continue;
            delete[] t->buf[k];
            t->buf[k] = nullptr;
        }
    }
}
