// forwarder_pool.cpp - the forwarder's pool of slots, its start and stop,
// and the hand-over of a query from a serving thread (see forwarder.cpp).
#include "dns_cookie.h"
#include "forwarder_internal.h"
#include "io_result.h"

#include <sys/resource.h>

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
client_shares g_shares GUARDED_BY(g_queue_mutex);

}  // namespace forwarding

using namespace forwarding;

namespace {

// Serialises start and stop. The loop reads g_loop's descriptors; start
// opens them before the thread exists and stop closes them after the join.
qv_mutex g_control_mutex;

// Each forward in flight holds up to kLiveAttempts sockets. The pool takes
// at most half of the descriptors the process may open, so a flood of
// outside names toward a silent upstream cannot starve the host, the TCP
// listener or a zone save.
int32_t slots_for_descriptor_limit() noexcept {
    rlimit limit{};
    constexpr rlim_t kPerSlot = 2 * kLiveAttempts;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur / kPerSlot >= static_cast<rlim_t>(kMaxForwardsInFlight)) {
        return kMaxForwardsInFlight;
    }
    return std::max<int32_t>(1, static_cast<int32_t>(limit.rlim_cur / kPerSlot));
}

// Every slot free (the lowest numbers first, so light use touches few pages
// of the pool), nothing pending. Caller holds g_queue_mutex; the loop is not
// running.
void reset_pool(int32_t slots) noexcept REQUIRES(g_queue_mutex) {
    for (int32_t i = 0; i < slots; ++i) g_free[static_cast<size_t>(i)] = slots - 1 - i;
    g_free_count = slots;
    g_pending_count = 0;
    g_shares.reset(slots);
}

// The thread's entry. Nothing below it throws: the loop allocates nothing
// and every function on it is noexcept.
void *loop_entry(void *) {
    forward_loop_run();
    return nullptr;
}

bool start_locked() noexcept REQUIRES(g_control_mutex) {
    if (g_loop.thread.running()) return true;
    if (!g_loop.epoll.open()) return false;
    const int32_t slots = slots_for_descriptor_limit();
    forward_loop_reset();
    {
        exclusive_guard lock(g_queue_mutex);
        reset_pool(slots);
    }
    if (!g_loop.thread.start(loop_entry, nullptr)) {
        g_loop.epoll.close();
        return false;
    }
    exclusive_guard lock(g_queue_mutex);
    g_accepting = true;
    return true;
}

void stop_locked() noexcept REQUIRES(g_control_mutex) {
    if (!g_loop.thread.running()) return;
    {
        // After this no submitter touches the pool or wakes the loop: they
        // do both under this lock.
        exclusive_guard lock(g_queue_mutex);
        g_accepting = false;
    }
    g_loop.epoll.request_stop();
    g_loop.thread.join();
    {
        exclusive_guard lock(g_queue_mutex);
        reset_pool(0);
    }
    g_loop.epoll.close();
}

}  // namespace

bool forwarder_start() noexcept {
    exclusive_guard lock(g_control_mutex);
    return start_locked();
}

void forwarder_stop() noexcept {
    exclusive_guard lock(g_control_mutex);
    stop_locked();
}

namespace {

// The question the upstreams are asked: the query's own, or the target of
// the CNAME chain the query path follows.
bool forward_question(const uint8_t *query, int32_t query_len, const dns_question &q,
                      const query_result *result, const uint8_t *reply, wire_question *key) {
    if (result == nullptr || result->chain_len == 0) {
        return dns_parse_wire_question(query, query_len, key) == 0;
    }
    return reply != nullptr && result->chain_len <= kForwardChainCap &&
           read_chain_target(reply, q.end + result->chain_len, result->chain_target_at, q.qtype,
                             q.qclass, key);
}

}  // namespace

bool forwarder_submit(const uint8_t *query, int32_t query_len, const dns_question &q,
                      const forward_origin &origin, const query_result *result,
                      const uint8_t *reply) noexcept {
    wire_question key;
    if (query_len < 12 || query_len > kMessageCap ||
        !forward_question(query, query_len, q, result, reply, &key)) {
        return false;
    }
    exclusive_guard lock(g_queue_mutex);
    if (!g_accepting || g_free_count == 0) return false;
    const int32_t bucket = g_shares.charge(origin, g_free_count);
    if (bucket == client_shares::kOverShare) return false;  // this client network holds its share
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
    if (result != nullptr && result->chain_len > 0) {
        std::memcpy(p.chain, reply + q.end, static_cast<size_t>(result->chain_len));
        p.client.chain = p.chain;
        p.client.chain_len = result->chain_len;
        p.client.chain_records = result->chain_records;
    }
    settle_query_cookie(p.client.edns, &origin.client);  // the reply's server cookie
    forward_control &c = control(slot);
    c.origin = origin;
    c.share_bucket = bucket;
    // The loop takes every pending slot each time it wakes: only the first
    // of a burst needs to wake it. Woken under the lock so that stop,
    // which closes the loop's descriptors, never races with it.
    if (g_pending_count++ == 0) g_loop.epoll.wake();
    g_pending[static_cast<size_t>(g_pending_count - 1)] = slot;
    return true;
}
