// forwarder.cpp - the asynchronous forwarder: one thread with an epoll loop
// that serves every upstream query in flight, so that no serving thread and
// no other connection ever waits on an upstream.
//
// A client query is a slot of a fixed pool (kMaxForwardsInFlight, or half
// the descriptor limit when that is lower); nothing is allocated per query
// and nothing queues beyond the pool. Serving threads claim a slot and queue
// its number under one small mutex and wake the loop through an eventfd; one
// client network holds at most an eighth of the slots. The loop owns a slot
// from then on. A query whose question (name case folded, type, class) is
// already being asked joins that forward and waits for its end; otherwise
// it leads one: it asks the upstreams in order, each over a connected UDP
// socket of its own (a fresh random source port, ID and name case per
// attempt, RFC 5452), with a wait learnt from that upstream's round trips.
// When the forward ends every query that waited on it gets its own reply,
// rebuilt from the one answer. The attempts are kept in a list in the order
// of their deadlines; the loop sleeps until the first.
#include "dns_core.h"
#include "forward_policy.h"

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
// The upstream query: header, a name of at most 255 octets, QTYPE, QCLASS
// and an OPT record.
constexpr int32_t kUpstreamQueryCap = 12 + kWireNameCap + 4 + 11;
// Buckets of the table of leading forwards by question.
constexpr int32_t kFlightBuckets = 1024;

// The bytes of a forward. Trivially constructible, so the pool takes no
// memory until a slot is first used.
struct forward_payload {
    uint8_t query[kMessageCap];  // the client's query, as it came
    int32_t query_len;
    dns_question question;       // for the query log
    wire_question key;           // the question shared by identical queries
    client_view client;          // points into query
    uint8_t sent[kUpstreamQueryCap];  // the leader's query of the current attempt
    int32_t sent_len;
};

// The state of a forward that the loop works with.
struct forward_control {
    forward_origin origin;
    unique_fd sock;           // the attempt's connected socket (leaders only)
    int64_t sent_ms = 0;      // when the attempt's query went out
    int64_t deadline_ms = 0;  // of the attempt, CLOCK_MONOTONIC
    int32_t prev = kNone;     // neighbours in the deadline list
    int32_t next = kNone;
    uint32_t generation = 0;  // changes with every attempt: stale events are ignored
    int32_t upstream = 0;     // index of the upstream being asked
    int32_t share_bucket = client_shares::kNoBucket;
    uint32_t key_hash = 0;
    int32_t flight_next = kNone;  // leaders: the next leader in the bucket
    int32_t waiter_next = kNone;  // the next query waiting on the same forward
    int32_t waiter_last = kNone;  // leaders: the last query waiting on it
};

std::array<forward_payload, kMaxForwardsInFlight> g_payload;

// The control blocks and the loop's descriptors live in one object made by
// the first start and never destroyed: a host may exit with the server
// running, and the loop must not meet destroyed state on the way out.
struct loop_state {
    std::array<forward_control, kMaxForwardsInFlight> control;
    std::array<int32_t, kFlightBuckets> flights;  // leading slot per bucket, or kNone
    unique_fd epoll;
    unique_fd wake;
    upstream_timers timers;
    stored_answer answer;         // the answer being handed out
    uint8_t reply[kMessageCap];   // the datagram received
    uint8_t out[kMessageCap];     // the reply being sent
};
loop_state *g_state = nullptr;  // set once, by the first start

forward_control &control(int32_t slot) { return g_state->control[static_cast<size_t>(slot)]; }
forward_payload &payload(int32_t slot) { return g_payload[static_cast<size_t>(slot)]; }

// Shared with the serving threads, under g_queue_mutex.
std::mutex g_queue_mutex;
bool g_accepting = false;
std::array<int32_t, kMaxForwardsInFlight> g_free;  // a stack of free slots
int32_t g_free_count = 0;
std::array<int32_t, kMaxForwardsInFlight> g_pending;  // submitted, not yet taken
int32_t g_pending_count = 0;
int g_wake_fd = -1;
client_shares g_shares;

// Start and stop, under g_control_mutex. The loop reads the descriptors of
// g_state and g_stop; start sets them up before the thread exists.
std::mutex g_control_mutex;
pthread_t g_thread;
bool g_thread_valid = false;
std::atomic<bool> g_stop{false};

// The loop thread's own: the deadline list.
int32_t g_first = kNone;
int32_t g_last = kNone;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Deadlines differ by upstream, so an attempt goes in at its place; it is
// almost always at the end.
void link_by_deadline(int32_t slot) {
    forward_control &c = control(slot);
    int32_t after = g_last;
    while (after != kNone && control(after).deadline_ms > c.deadline_ms) after = control(after).prev;
    c.prev = after;
    c.next = after == kNone ? g_first : control(after).next;
    if (c.next != kNone) {
        control(c.next).prev = slot;
    } else {
        g_last = slot;
    }
    if (after != kNone) {
        control(after).next = slot;
    } else {
        g_first = slot;
    }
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
    g_shares.release(control(slot).share_bucket);
    g_free[static_cast<size_t>(g_free_count++)] = slot;
}

bool same_question(const wire_question &a, const wire_question &b) {
    return a.qtype == b.qtype && a.qclass == b.qclass && a.name_len == b.name_len &&
           std::memcmp(a.name, b.name, static_cast<size_t>(a.name_len)) == 0;
}

uint32_t question_hash(const wire_question &q) {
    uint32_t h = 2166136261u ^ (static_cast<uint32_t>(q.qtype) << 16 | q.qclass);
    for (int32_t i = 0; i < q.name_len; ++i) h = (h ^ q.name[i]) * 16777619u;
    return h;
}

int32_t &flight_bucket(uint32_t hash) {
    return g_state->flights[static_cast<size_t>(hash % kFlightBuckets)];
}

// The leader asking the same question as slot, or kNone.
int32_t find_flight(int32_t slot) {
    const forward_control &c = control(slot);
    for (int32_t at = flight_bucket(c.key_hash); at != kNone; at = control(at).flight_next) {
        if (control(at).key_hash == c.key_hash && same_question(payload(at).key, payload(slot).key))
            return at;
    }
    return kNone;
}

void remove_flight(int32_t leader) {
    int32_t *link = &flight_bucket(control(leader).key_hash);
    while (*link != kNone && *link != leader) link = &control(*link).flight_next;
    if (*link == leader) *link = control(leader).flight_next;
    control(leader).flight_next = kNone;
}

// The reply goes where the query came from. A UDP query is logged first, as
// the serving threads do, so its entry is in the log once the client has
// the reply.
void deliver(int32_t slot, const uint8_t *reply, int32_t len, query_outcome outcome) {
    const forward_control &c = control(slot);
    if (c.origin.tcp) {
        tcp_forward_done(c.origin, reply, len);
        return;
    }
    qlog_write_client(payload(slot).question, c.origin.client, outcome);
    if (len >= 1) {
        send_udp_reply(c.origin.udp_fd, const_cast<uint8_t *>(reply), len, c.origin.client,
                       c.origin.client_len, udp_reply_limit(payload(slot).client));
    }
}

// No answer for this query: SERVFAIL for its own question and ID.
void deliver_servfail(int32_t slot) {
    forward_payload &p = payload(slot);
    const int32_t len = forward_servfail(p.query, p.query_len, g_state->out, kMessageCap);
    deliver(slot, g_state->out, len, query_outcome::servfail);
}

// Each query gets the answer under its own ID, flags, question case and
// EDNS state; a UDP client gets at most its size, in whole records.
void deliver_answer(int32_t slot, const stored_answer &answer) {
    const forward_payload &p = payload(slot);
    const int32_t limit = control(slot).origin.tcp ? kMessageCap : udp_reply_limit(p.client);
    const int32_t len = build_stored_reply(answer, p.client, 0, limit, g_state->out, kMessageCap);
    if (len < 0) {
        deliver_servfail(slot);
        return;
    }
    stat_inc(g_stats.forwarded);
    deliver(slot, g_state->out, len, query_outcome::forwarded);
}

// The forward led by `leader` has ended: every query that waited on it, the
// leader's own first, gets its reply (answer null: SERVFAIL), and its slot
// is given back.
void finish_flight(int32_t leader, const stored_answer *answer) {
    remove_flight(leader);
    for (int32_t at = leader; at != kNone;) {
        const int32_t next = control(at).waiter_next;
        if (answer != nullptr) {
            deliver_answer(at, *answer);
        } else {
            deliver_servfail(at);
        }
        control(at).waiter_next = kNone;
        release_slot(at);
        at = next;
    }
}

void finish_answered(int32_t slot) {
    forward_control &c = control(slot);
    g_state->timers.answered(c.upstream, monotonic_ms() - c.sent_ms);
    end_attempt(slot);
    cache_store(payload(slot).key, g_state->answer);
    finish_flight(slot, &g_state->answer);
}

// Sends the query to upstream c.upstream or, when that cannot even be
// tried, to the next ones. false when no upstream is left.
bool start_attempt(int32_t slot) {
    forward_control &c = control(slot);
    forward_payload &p = payload(slot);
    // The count is read again for every attempt; acquire order pairs with
    // the release store that published the addresses below it.
    for (; c.upstream < std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams);
         ++c.upstream) {
        const uint32_t address =
            g_upstreams[static_cast<size_t>(c.upstream)].load(std::memory_order_relaxed);
        unique_fd sock = open_upstream_socket(address);
        if (!sock.valid()) continue;
        p.sent_len = build_upstream_query(p.key, new_query_id(), p.sent, sizeof p.sent);
        if (p.sent_len < 0) return false;
        if (send(sock.get(), p.sent, static_cast<size_t>(p.sent_len), MSG_NOSIGNAL) < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (static_cast<uint64_t>(c.generation) << 32) | static_cast<uint32_t>(slot);
        if (epoll_ctl(g_state->epoll.get(), EPOLL_CTL_ADD, sock.get(), &ev) != 0) continue;
        c.sock = std::move(sock);
        c.sent_ms = monotonic_ms();
        c.deadline_ms = c.sent_ms + g_state->timers.timeout_ms(c.upstream);
        link_by_deadline(slot);
        return true;
    }
    return false;
}

void next_upstream(int32_t slot) {
    end_attempt(slot);
    ++control(slot).upstream;
    if (!start_attempt(slot)) finish_flight(slot, nullptr);
}

// A query joins the forward of the same question when there is one, and
// leads a new one otherwise. A query that comes back to this server through
// a forwarding loop is the same question, so a loop costs no new sends.
void begin_forward(int32_t slot) {
    forward_control &c = control(slot);
    c.key_hash = question_hash(payload(slot).key);
    c.waiter_next = kNone;
    c.waiter_last = kNone;
    c.flight_next = kNone;
    const int32_t leader = find_flight(slot);
    if (leader != kNone) {
        forward_control &l = control(leader);
        if (l.waiter_last == kNone) {
            l.waiter_next = slot;
        } else {
            control(l.waiter_last).waiter_next = slot;
        }
        l.waiter_last = slot;
        return;
    }
    int32_t &bucket = flight_bucket(c.key_hash);
    c.flight_next = bucket;
    bucket = slot;
    c.upstream = 0;
    if (!start_attempt(slot)) finish_flight(slot, nullptr);
}

// Datagrams on an attempt's socket. The connected socket only delivers the
// upstream's address and port; the rest of the check is the engine's, and
// a reply that does not take apart is no answer either. An error on the
// socket (ECONNREFUSED from an ICMP port unreachable, and the like) gives
// the upstream up at once.
void on_readable(int32_t slot) {
    forward_control &c = control(slot);
    const forward_payload &p = payload(slot);
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const ssize_t got = recv(c.sock.get(), g_state->reply, kMessageCap, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            next_upstream(slot);
            return;
        }
        const auto len = static_cast<int32_t>(got);
        if (upstream_reply_acceptable(g_state->reply, len, p.sent, p.sent_len) &&
            store_upstream_reply(g_state->reply, len, &g_state->answer) == 0) {
            finish_answered(slot);
            return;
        }
    }
}

// Attempts whose deadline has come: the list is in deadline order.
void expire_attempts() {
    const int64_t now = monotonic_ms();
    while (g_first != kNone && control(g_first).deadline_ms <= now) {
        g_state->timers.timed_out(control(g_first).upstream);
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
    g_shares.reset(slots);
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
    g_state->flights.fill(kNone);
    g_state->timers.reset();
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
        (void)!write(g_wake_fd, &one, sizeof one);
    }
    g_pending[static_cast<size_t>(g_pending_count - 1)] = slot;
    return true;
}
