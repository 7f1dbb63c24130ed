// forwarder_internal.h - the state that the forwarder's loop
// (forwarder.cpp) and its pool, start and stop (forwarder_pool.cpp) share.
#pragma once

#include "event_loop.h"
#include "front_end.h"
#include "forward_policy.h"
#include "keyed_hash.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace forwarding {

inline constexpr int32_t kNone = -1;
// Buckets of the table of leading forwards by question.
inline constexpr int32_t kFlightBuckets = 1024;
// Truncated upstream replies asked again over TCP at once, each with a
// buffer for the largest DNS message.
inline constexpr int32_t kTcpFetches = 16;
inline constexpr int32_t kTcpBufferCap = 2 + 65535;
// Attempts of one forward that may be answered at once: the first one,
// whose late reply is taken to the end, and the current one.
inline constexpr int32_t kLiveAttempts = 2;
// Event tags of the probes of down upstreams: kProbeTagBase + upstream.
inline constexpr int32_t kProbeTagBase = kMaxForwardsInFlight;

// The bytes of a forward. Trivially constructible, so the pool takes no
// memory until a slot is first used.
struct forward_payload {
    uint8_t query[kMessageCap];  // the client's query, as it came
    int32_t query_len;
    dns_question question;       // for the query log
    wire_question key;           // the question shared by identical queries
    client_view client;          // points into query (and chain)
    uint8_t chain[kForwardChainCap];  // the zone's CNAME records before the answer, if any
    // The leader's query of each live attempt (its own ID and letter case).
    uint8_t sent[kLiveAttempts][kUpstreamQueryCap];
    int32_t sent_len[kLiveAttempts];
};

// One attempt with one upstream: its connected socket, over UDP or, after
// a TC reply, TCP.
struct attempt_state {
    unique_fd sock;
    uint32_t generation = 0;  // changes with every attempt: stale events are ignored
    int32_t upstream = 0;     // index of the upstream asked
    uint32_t address = 0;     // its address (network order), whose cookie the query carries
    int64_t sent_ms = 0;      // when its query went out
    bool over_tcp = false;    // asks over TCP (after a TC reply)
    bool tcp_sent = false;    // its query has been written
    int32_t tcp_buffer = -1;  // its buffer in loop_state::tcp
    int32_t tcp_have = 0;     // bytes of the framed reply read so far
};

// The state of a forward that the loop works with.
struct forward_control {
    forward_origin origin;
    std::array<attempt_state, kLiveAttempts> attempts;  // leaders only
    int32_t current = kNone;  // the attempt whose wait runs, or kNone
    int64_t deadline_ms = 0;  // of the current attempt, or the budget's end, CLOCK_MONOTONIC
    int64_t budget_end_ms = 0;
    int32_t prev = kNone;     // neighbours in the deadline list
    int32_t next = kNone;
    std::array<int8_t, kMaxUpstreams> order{};  // the upstreams, best first
    int32_t order_len = 0;
    int32_t asked = 0;        // attempts started (order[asked % order_len] is next)
    int32_t share_bucket = client_shares::kNoBucket;
    uint32_t key_hash = 0;
    int32_t flight_next = kNone;  // leaders: the next leader in the bucket
    int32_t waiter_next = kNone;  // the next query waiting on the same forward
    int32_t waiter_last = kNone;  // leaders: the last query waiting on it
};

// The probe of a down upstream: one question on the side, whose reply says
// the upstream answers again. No client waits on it.
struct probe_state {
    unique_fd sock;
    uint32_t generation = 0;
    uint32_t address = 0;  // the upstream's (network order), for its cookie
    int64_t sent_ms = 0;
    int64_t deadline_ms = 0;
    uint8_t sent[kUpstreamQueryCap];
    int32_t sent_len = 0;
};

extern std::array<forward_payload, kMaxForwardsInFlight> g_payload;

// The loop's state, in static storage and never destroyed (sync.h): a host
// may exit with the server running, and the loop must not meet destroyed
// state on the way out; and a start takes no memory, so it cannot fail or
// throw for want of it. Its large buffers stay untouched until used.
struct loop_state {
    std::array<forward_control, kMaxForwardsInFlight> control;
    std::array<int32_t, kFlightBuckets> flights;  // leading slot per bucket, or kNone
    event_loop epoll;    // an attempt's socket is watched with attempt_tag
    loop_thread thread;  // start and stop's own, under their control mutex
    upstream_selection upstreams;
    name_backoff names;
    std::array<probe_state, kMaxUpstreams> probes;
    uint32_t next_generation = 0;
    sip_key hash_key;  // of the question hash (flights and name back-off)
    stored_answer answer;         // the answer being handed out
    uint8_t reply[kMessageCap];   // the datagram received
    uint8_t out[kMessageCap];     // the reply being sent
    std::array<std::array<uint8_t, kTcpBufferCap>, kTcpFetches> tcp;
    std::array<int32_t, kTcpFetches> tcp_free;  // a stack of free TCP buffers
    int32_t tcp_free_count = 0;
};
extern loop_state &g_loop;

inline forward_control &control(int32_t slot) noexcept {
    return g_loop.control[static_cast<size_t>(slot)];
}
inline forward_payload &payload(int32_t slot) noexcept {
    return g_payload[static_cast<size_t>(slot)];
}

// Shared with the serving threads, under g_queue_mutex.
extern qv_mutex g_queue_mutex;
extern bool g_accepting GUARDED_BY(g_queue_mutex);
// a stack of free slots
extern std::array<int32_t, kMaxForwardsInFlight> g_free GUARDED_BY(g_queue_mutex);
extern int32_t g_free_count GUARDED_BY(g_queue_mutex);
// submitted, not yet taken
extern std::array<int32_t, kMaxForwardsInFlight> g_pending GUARDED_BY(g_queue_mutex);
extern int32_t g_pending_count GUARDED_BY(g_queue_mutex);
extern client_shares g_shares GUARDED_BY(g_queue_mutex);

// Serving threads may wake the loop (g_loop.epoll.wake()) only while they
// hold g_queue_mutex and find g_accepting set: stop clears it first, so no
// wake-up is written once the loop's descriptors are closed.

// The loop (forwarder.cpp). reset: the loop's own state back to empty (no
// attempt, no forward in flight), while it is not running. run: until stop;
// nothing in it throws (it allocates nothing: its buffers are g_loop's).
void forward_loop_reset() noexcept;
void forward_loop_run() noexcept;

}  // namespace forwarding
