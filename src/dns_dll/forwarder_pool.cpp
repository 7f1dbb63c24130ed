// forwarder_pool.cpp - the forwarder's pool of slots, its start and stop,
// and the hand-over of a query from a serving thread (see forwarder.cpp).
#include "forwarder_internal.h"
#include "io_result.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace forwarding {

std::array<forward_payload, kMaxForwardsInFlight> g_payload;
qv_mutex g_queue_mutex;
bool g_accepting GUARDED_BY(g_queue_mutex) = false;
std::array<int32_t, kMaxForwardsInFlight> g_free GUARDED_BY(g_queue_mutex);
int32_t g_free_count GUARDED_BY(g_queue_mutex) = 0;
std::array<int32_t, kMaxForwardsInFlight> g_pending GUARDED_BY(g_queue_mutex);
int32_t g_pending_count GUARDED_BY(g_queue_mutex) = 0;
int g_wake_fd GUARDED_BY(g_queue_mutex) = -1;
client_shares g_shares GUARDED_BY(g_queue_mutex);
std::atomic<bool> g_stop{false};

}  // namespace forwarding

using namespace forwarding;

namespace {

// Start and stop, under g_control_mutex. The loop reads the descriptors of
// g_state and g_stop; start sets them up before the thread exists.
qv_mutex g_control_mutex;
pthread_t g_thread GUARDED_BY(g_control_mutex);
bool g_thread_valid GUARDED_BY(g_control_mutex) = false;

// Each forward in flight holds a socket. The pool takes at most half of the
// descriptors the process may open, so a flood of outside names toward a
// silent upstream cannot starve the host, the TCP listener or a zone save.
int32_t slots_for_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur / 2 >= static_cast<rlim_t>(kMaxForwardsInFlight)) {
        return kMaxForwardsInFlight;
    }
    return std::max<int32_t>(1, static_cast<int32_t>(limit.rlim_cur / 2));
}

// Every slot free (the lowest numbers first, so light use touches few pages
// of the pool), nothing pending. Caller holds g_queue_mutex; the loop is not
// running.
void reset_pool(int32_t slots) REQUIRES(g_queue_mutex) {
    for (int32_t i = 0; i < slots; ++i) g_free[static_cast<size_t>(i)] = slots - 1 - i;
    g_free_count = slots;
    g_pending_count = 0;
    g_shares.reset(slots);
}

void *loop_entry(void *) {
    forward_loop_run();
    return nullptr;
}

bool start_locked() REQUIRES(g_control_mutex) {
    if (g_thread_valid) return true;
    if (g_state == nullptr) g_state = new loop_state;
    g_state->epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
    g_state->wake = unique_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!g_state->epoll.valid() || !g_state->wake.valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeToken;
    if (epoll_ctl(g_state->epoll.get(), EPOLL_CTL_ADD, g_state->wake.get(), &ev) != 0) return false;
    g_stop.store(false, std::memory_order_release);
    const int32_t slots = slots_for_descriptor_limit();
    forward_loop_reset();
    {
        exclusive_guard lock(g_queue_mutex);
        reset_pool(slots);
    }
    g_thread_valid = start_server_thread(&g_thread, loop_entry, nullptr);
    if (!g_thread_valid) return false;
    exclusive_guard lock(g_queue_mutex);
    g_wake_fd = g_state->wake.get();
    g_accepting = true;
    return true;
}

void stop_locked() REQUIRES(g_control_mutex) {
    if (!g_thread_valid) return;
    {
        // After this no submitter touches the pool or the eventfd: they do
        // both under this lock.
        exclusive_guard lock(g_queue_mutex);
        g_accepting = false;
        g_wake_fd = -1;
    }
    g_stop.store(true, std::memory_order_release);
    const uint64_t one = 1;
    ignore_result(write(g_state->wake.get(), &one, sizeof one));
    pthread_join(g_thread, nullptr);
    g_thread_valid = false;
    {
        exclusive_guard lock(g_queue_mutex);
        reset_pool(0);
    }
    g_state->epoll.reset();
    g_state->wake.reset();
}

}  // namespace

bool forwarder_start() {
    try {
        exclusive_guard lock(g_control_mutex);
        if (start_locked()) return true;
        if (g_state != nullptr) {
            g_state->epoll.reset();
            g_state->wake.reset();
        }
        return false;
    } catch (...) {
        return false;
    }
}

void forwarder_stop() {
    try {
        exclusive_guard lock(g_control_mutex);
        stop_locked();
    } catch (...) {
        // Locking the mutex is the only step that can throw.
    }
}

bool forwarder_submit(const uint8_t *query, int32_t query_len, const dns_question &q,
                      const forward_origin &origin) {
    wire_question key;
    if (query_len < 12 || query_len > kMessageCap ||
        dns_parse_wire_question(query, query_len, &key) != 0) {
        return false;
    }
    exclusive_guard lock(g_queue_mutex);
    if (!g_accepting || g_free_count == 0) return false;
    const int32_t bucket = g_shares.charge(origin);
    if (bucket == -2) return false;  // this client network holds its share
    const int32_t slot = g_free[static_cast<size_t>(--g_free_count)];
    forward_payload &p = payload(slot);
    std::memcpy(p.query, query, static_cast<size_t>(query_len));
    p.query_len = query_len;
    p.question = q;
    p.key = key;
    if (!read_client_view(p.query, query_len, &p.client)) {
        g_shares.release(bucket);
        g_free[static_cast<size_t>(g_free_count++)] = slot;
        return false;
    }
    forward_control &c = control(slot);
    c.origin = origin;
    c.share_bucket = bucket;
    // The loop takes every pending slot each time it wakes: only the first
    // of a burst needs to wake it. Written under the lock so that stop,
    // which closes the eventfd, never races with it.
    if (g_pending_count++ == 0) {
        const uint64_t one = 1;
        ignore_result(write(g_wake_fd, &one, sizeof one));
    }
    g_pending[static_cast<size_t>(g_pending_count - 1)] = slot;
    return true;
}
