// forwarder.cpp - the asynchronous forwarder: one thread with an epoll loop
// that serves every upstream query in flight, so that no serving thread and
// no other connection ever waits on an upstream.
//
// A forward is a slot of a fixed pool (kMaxForwardsInFlight, or half the
// descriptor limit when that is lower); nothing is allocated per query and
// nothing queues beyond the pool. Serving threads claim a slot and queue its
// number under one small mutex and wake the loop through an eventfd. The
// loop owns a slot from then on: it asks the upstreams in order, each over a
// connected UDP socket of its own (a fresh random source port and ID per
// attempt, RFC 5452), reads the datagrams that arrive, and gives each attempt
// one fixed deadline. A list of the attempts in the order they were sent is
// also their order of expiry, since every deadline is the same time after its
// send: the loop sleeps until the first.
#include "dns_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr int32_t kNone = -1;
constexpr uint64_t kWakeToken = ~uint64_t{0};
constexpr int kEventBatch = 64;
// Datagrams read from one socket per readiness event. A flood of junk on
// one attempt then cannot starve the others; epoll reports the rest again.
constexpr int kReadsPerEvent = 32;

// The bytes of a forward. Trivially constructible, so the pool takes no
// memory until a slot is first used.
struct forward_payload {
    uint8_t query[kMessageCap];  // the client's query; bytes 0-1 hold the ID sent
    int32_t query_len;
    dns_question question;       // for the query log
    wire_question key;           // for the reply check and the cache
};

// The state of a forward that the loop works with.
struct forward_control {
    forward_origin origin;
    unique_fd sock;           // the attempt's connected socket
    int64_t deadline_ms = 0;  // of the attempt, CLOCK_MONOTONIC
    int32_t prev = kNone;     // neighbours in the deadline list
    int32_t next = kNone;
    uint32_t generation = 0;  // changes with every attempt: stale events are ignored
    int32_t upstream = 0;     // index of the upstream being asked
    uint16_t client_id = 0;
    uint16_t sent_id = 0;
};

std::array<forward_payload, kMaxForwardsInFlight> g_payload;

// The control blocks and the loop's descriptors live in one object made by
// the first start and never destroyed: a host may exit with the server
// running, and the loop must not meet destroyed state on the way out.
struct loop_state {
    std::array<forward_control, kMaxForwardsInFlight> control;
    unique_fd epoll;
    unique_fd wake;
};
loop_state *g_state = nullptr;  // set once, by the first start

forward_control &control(int32_t slot) { return g_state->control[static_cast<size_t>(slot)]; }

// Shared with the serving threads, under g_queue_mutex.
std::mutex g_queue_mutex;
bool g_accepting = false;
std::array<int32_t, kMaxForwardsInFlight> g_free;  // a stack of free slots
int32_t g_free_count = 0;
std::array<int32_t, kMaxForwardsInFlight> g_pending;  // submitted, not yet taken
int32_t g_pending_count = 0;
int g_wake_fd = -1;

// Start and stop, under g_control_mutex. The loop reads the descriptors of
// g_state and g_stop; start sets them up before the thread exists.
std::mutex g_control_mutex;
pthread_t g_thread;
bool g_thread_valid = false;
std::atomic<bool> g_stop{false};

// The loop thread's own: the deadline list and the receive buffer.
int32_t g_first = kNone;
int32_t g_last = kNone;
uint8_t g_reply[kMessageCap];

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void link_last(int32_t slot) {
    forward_control &c = control(slot);
    c.prev = g_last;
    c.next = kNone;
    if (g_last != kNone) {
        control(g_last).next = slot;
    } else {
        g_first = slot;
    }
    g_last = slot;
}

void unlink(int32_t slot) {
    forward_control &c = control(slot);
    if (c.prev == kNone && g_first != slot) return;  // not on the list
    if (c.prev != kNone) {
        control(c.prev).next = c.next;
    } else {
        g_first = c.next;
    }
    if (c.next != kNone) {
        control(c.next).prev = c.prev;
    } else {
        g_last = c.prev;
    }
    c.prev = c.next = kNone;
}

// Ends the current attempt of a slot: off the list, out of the event set,
// socket closed.
void end_attempt(int32_t slot) {
    forward_control &c = control(slot);
    unlink(slot);
    if (c.sock.valid()) {
        // Removed explicitly: a copy of the descriptor in a forked child would
        // otherwise keep the registration alive after the close.
        epoll_ctl(g_state->epoll.get(), EPOLL_CTL_DEL, c.sock.get(), nullptr);
        c.sock.reset();
    }
    ++c.generation;
}

void release_slot(int32_t slot) {
    std::lock_guard lock(g_queue_mutex);
    g_free[static_cast<size_t>(g_free_count++)] = slot;
}

// The reply goes where the query came from. A UDP query is logged first, as
// the serving threads do, so its entry is in the log once the client has
// the reply.
void deliver(int32_t slot, uint8_t *reply, int32_t len, query_outcome outcome) {
    const forward_control &c = control(slot);
    if (c.origin.tcp) {
        tcp_forward_done(c.origin, reply, len);
        return;
    }
    qlog_write_client(g_payload[static_cast<size_t>(slot)].question, c.origin.client, outcome);
    if (len >= 1) send_udp_reply(c.origin.udp_fd, reply, len, c.origin.client, c.origin.client_len);
}

void finish_answered(int32_t slot, int32_t len) {
    end_attempt(slot);
    const forward_control &c = control(slot);
    take_upstream_reply(g_reply, len, c.client_id, g_payload[static_cast<size_t>(slot)].key);
    deliver(slot, g_reply, len, query_outcome::forwarded);
    release_slot(slot);
}

// No upstream answered: the client gets SERVFAIL for its own query.
void finish_unanswered(int32_t slot) {
    forward_payload &p = g_payload[static_cast<size_t>(slot)];
    write_u16(p.query, control(slot).client_id);
    const int32_t len = forward_servfail(p.query, p.query_len, g_reply, kMessageCap);
    deliver(slot, g_reply, len, query_outcome::servfail);
    release_slot(slot);
}

// Sends the query to upstream c.upstream or, when that cannot even be
// tried, to the next ones. false when no upstream is left.
bool start_attempt(int32_t slot) {
    forward_control &c = control(slot);
    forward_payload &p = g_payload[static_cast<size_t>(slot)];
    // The count is read again for every attempt; acquire order pairs with
    // the release store that published the addresses below it.
    for (; c.upstream < std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams);
         ++c.upstream) {
        const uint32_t address =
            g_upstreams[static_cast<size_t>(c.upstream)].load(std::memory_order_relaxed);
        unique_fd sock = open_upstream_socket(address);
        if (!sock.valid()) continue;
        c.sent_id = new_query_id();
        write_u16(p.query, c.sent_id);
        if (send(sock.get(), p.query, static_cast<size_t>(p.query_len), MSG_NOSIGNAL) < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (static_cast<uint64_t>(c.generation) << 32) | static_cast<uint32_t>(slot);
        if (epoll_ctl(g_state->epoll.get(), EPOLL_CTL_ADD, sock.get(), &ev) != 0) continue;
        c.sock = std::move(sock);
        c.deadline_ms = monotonic_ms() + kUpstreamTimeoutMs;
        link_last(slot);
        return true;
    }
    return false;
}

void next_upstream(int32_t slot) {
    end_attempt(slot);
    ++control(slot).upstream;
    if (!start_attempt(slot)) finish_unanswered(slot);
}

void begin_forward(int32_t slot) {
    control(slot).upstream = 0;
    if (!start_attempt(slot)) finish_unanswered(slot);
}

// Datagrams on an attempt's socket. The connected socket only delivers the
// upstream's address and port; the rest of the check is the engine's. An
// error on the socket (ECONNREFUSED from an ICMP port unreachable, and the
// like) gives the upstream up at once.
void on_readable(int32_t slot) {
    forward_control &c = control(slot);
    const wire_question &key = g_payload[static_cast<size_t>(slot)].key;
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const ssize_t got = recv(c.sock.get(), g_reply, sizeof g_reply, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            next_upstream(slot);
            return;
        }
        const auto len = static_cast<int32_t>(got);
        if (upstream_reply_acceptable(g_reply, len, c.sent_id, key.name, key.name_len, key.qtype,
                                      key.qclass)) {
            finish_answered(slot, len);
            return;
        }
    }
}

// Attempts whose deadline has come: the list is in deadline order.
void expire_attempts() {
    const int64_t now = monotonic_ms();
    while (g_first != kNone && control(g_first).deadline_ms <= now) {
        next_upstream(g_first);
    }
}

void take_pending() {
    uint64_t count = 0;
    (void)!read(g_state->wake.get(), &count, sizeof count);
    std::array<int32_t, kMaxForwardsInFlight> taken;
    int32_t n = 0;
    {
        std::lock_guard lock(g_queue_mutex);
        n = g_pending_count;
        std::copy_n(g_pending.begin(), n, taken.begin());
        g_pending_count = 0;
    }
    for (int32_t i = 0; i < n; ++i) begin_forward(taken[static_cast<size_t>(i)]);
}

int wait_timeout_ms() {
    if (g_first == kNone) return -1;
    const int64_t left = control(g_first).deadline_ms - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Ends every forward in flight without a word to its client.
void abandon_all() {
    while (g_first != kNone) end_attempt(g_first);
}

void run_loop() {
    epoll_event events[kEventBatch];
    while (!g_stop.load(std::memory_order_acquire)) {
        const int n = epoll_wait(g_state->epoll.get(), events, kEventBatch, wait_timeout_ms());
        if (g_stop.load(std::memory_order_acquire)) break;
        for (int i = 0; i < n; ++i) {
            const uint64_t data = events[i].data.u64;
            if (data == kWakeToken) {
                take_pending();
                continue;
            }
            const auto slot = static_cast<int32_t>(data & 0xFFFFFFFFu);
            const auto generation = static_cast<uint32_t>(data >> 32);
            if (slot < 0 || slot >= kMaxForwardsInFlight) continue;
            const forward_control &c = control(slot);
            // An event of an attempt that has ended in this batch.
            if (c.generation != generation || !c.sock.valid()) continue;
            on_readable(slot);
        }
        expire_attempts();
    }
    abandon_all();
}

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
void reset_pool(int32_t slots) {
    for (int32_t i = 0; i < slots; ++i) g_free[static_cast<size_t>(i)] = slots - 1 - i;
    g_free_count = slots;
    g_pending_count = 0;
    g_first = g_last = kNone;
}

void *loop_entry(void *) {
    run_loop();
    return nullptr;
}

bool start_locked() {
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
    {
        std::lock_guard lock(g_queue_mutex);
        reset_pool(slots);
    }
    // Started with every signal blocked, like the server threads, so the
    // host's signals are always handled on its own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    g_thread_valid = pthread_create(&g_thread, nullptr, loop_entry, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!g_thread_valid) return false;
    std::lock_guard lock(g_queue_mutex);
    g_wake_fd = g_state->wake.get();
    g_accepting = true;
    return true;
}

void stop_locked() {
    if (!g_thread_valid) return;
    {
        // After this no submitter touches the pool or the eventfd: they do
        // both under this lock.
        std::lock_guard lock(g_queue_mutex);
        g_accepting = false;
        g_wake_fd = -1;
    }
    g_stop.store(true, std::memory_order_release);
    const uint64_t one = 1;
    (void)!write(g_state->wake.get(), &one, sizeof one);
    pthread_join(g_thread, nullptr);
    g_thread_valid = false;
    {
        std::lock_guard lock(g_queue_mutex);
        reset_pool(0);
    }
    g_state->epoll.reset();
    g_state->wake.reset();
}

}  // namespace

bool forwarder_start() {
    try {
        std::lock_guard lock(g_control_mutex);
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
        std::lock_guard lock(g_control_mutex);
        stop_locked();
    } catch (...) {
        // Locking a std::mutex is the only step that can throw.
    }
}

bool forwarder_submit(const uint8_t *query, int32_t query_len, const dns_question &q,
                      const forward_origin &origin) {
    wire_question key;
    if (query_len < 12 || query_len > kMessageCap ||
        dns_parse_wire_question(query, query_len, &key) != 0) {
        return false;
    }
    std::lock_guard lock(g_queue_mutex);
    if (!g_accepting || g_free_count == 0) return false;
    const int32_t slot = g_free[static_cast<size_t>(--g_free_count)];
    forward_payload &p = g_payload[static_cast<size_t>(slot)];
    std::memcpy(p.query, query, static_cast<size_t>(query_len));
    p.query_len = query_len;
    p.question = q;
    p.key = key;
    forward_control &c = control(slot);
    c.origin = origin;
    c.client_id = read_u16(query);
    // The loop takes every pending slot each time it wakes: only the first
    // of a burst needs to wake it. Written under the lock so that stop,
    // which closes the eventfd, never races with it.
    if (g_pending_count++ == 0) {
        const uint64_t one = 1;
        (void)!write(g_wake_fd, &one, sizeof one);
    }
    g_pending[static_cast<size_t>(g_pending_count - 1)] = slot;
    return true;
}
