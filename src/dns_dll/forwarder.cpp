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
// rebuilt from the one answer. A reply with TC is asked again over TCP
// from the same upstream, on a non-blocking connection of this loop. The attempts are kept in a list in the order
// of their deadlines; the loop sleeps until the first.
#include "forwarder_internal.h"
#include "answer_latency.h"
#include "monotonic_clock.h"
#include "io_result.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace forwarding {

namespace {
never_destroyed<loop_state> g_loop_storage;
}  // namespace
loop_state &g_loop = g_loop_storage.get();

namespace {

// Events taken from one wait: the rest are reported by the next.
constexpr int kEventBatch = 64;
// Datagrams read from one socket per readiness event. A flood of junk on
// one attempt then cannot starve the others; epoll reports the rest again.
constexpr int kReadsPerEvent = 32;

// The loop thread's own: the deadline list.
int32_t g_first = kNone;
int32_t g_last = kNone;

// An attempt's events carry its slot and generation, so an event of an
// attempt that has already ended is told apart from the slot's next one.
uint64_t attempt_tag(int32_t slot, uint32_t generation) noexcept {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(slot);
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
        g_loop.epoll.unwatch(c.sock.get());
        c.sock.reset();
    }
    if (c.tcp_buffer != kNone) {
        g_loop.tcp_free[static_cast<size_t>(g_loop.tcp_free_count++)] = c.tcp_buffer;
        c.tcp_buffer = kNone;
    }
    c.over_tcp = false;
    ++c.generation;
}

void release_slot(int32_t slot) {
    exclusive_guard lock(g_queue_mutex);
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
    return g_loop.flights[static_cast<size_t>(hash % kFlightBuckets)];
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

// The reply goes where the query came from, and the query is counted and
// logged here, once, for both transports. It is logged first, as the serving
// threads do, so its entry is in the log once the client has the reply; the
// one clock reading gives the latency of the entry and of the histogram.
void deliver(int32_t slot, const uint8_t *reply, int32_t len, query_outcome outcome) {
    const forward_control &c = control(slot);
    const query_transport transport = c.origin.tcp ? query_transport::tcp : query_transport::udp;
    const query_account account = forward_end_account(payload(slot).question.qtype, reply, len,
                                                      outcome == query_outcome::forwarded);
    account_query(account, transport);
    const edns_info &edns = payload(slot).client.edns;
    const int64_t latency_ns = c.origin.received_ns != 0 ? monotonic_ns() - c.origin.received_ns
                                                         : 0;
    qlog_write_client(payload(slot).question, c.origin.client, outcome,
                      qlog_facts_of(account, edns, transport, latency_ns));
    if (c.origin.tcp) {
        tcp_forward_done(c.origin, reply, len);
        return;
    }
    if (len >= 1) {
        send_udp_reply(c.origin.udp_fd, const_cast<uint8_t *>(reply), len, c.origin.client,
                       c.origin.client_len, edns_udp_limit(edns), edns.server_cookie_valid);
        if (c.origin.received_ns != 0) latency_observe(latency_path::forwarded, latency_ns);
    }
}

// No answer for this query: SERVFAIL for its own question and ID.
void deliver_servfail(int32_t slot) {
    forward_payload &p = payload(slot);
    const int32_t len =
        forward_servfail(p.query, p.query_len, g_loop.out, kMessageCap, p.client.edns);
    deliver(slot, g_loop.out, len, query_outcome::servfail);
}

// Each query gets the answer under its own ID, flags, question case and
// EDNS state; a UDP client gets at most its size, in whole records.
void deliver_answer(int32_t slot, const stored_answer &answer) {
    const forward_payload &p = payload(slot);
    // Built whole: the UDP sender cuts it to the client's size.
    const int32_t len =
        build_stored_reply(answer, p.client, 0, kMessageCap, g_loop.out, kMessageCap);
    if (len < 0) {
        deliver_servfail(slot);
        return;
    }
    deliver(slot, g_loop.out, len, query_outcome::forwarded);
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
    g_loop.timers.answered(c.upstream, monotonic_ms() - c.sent_ms);
    end_attempt(slot);
    cache_store(payload(slot).key, g_loop.answer);
    finish_flight(slot, &g_loop.answer);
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
        p.sent_len = build_upstream_query(p.key, new_query_id(), address, p.sent, sizeof p.sent);
        if (p.sent_len < 0) return false;
        if (send(sock.get(), p.sent, static_cast<size_t>(p.sent_len), MSG_NOSIGNAL) < 0) continue;
        if (!g_loop.epoll.watch(sock.get(), EPOLLIN, attempt_tag(slot, c.generation))) continue;
        c.sock = std::move(sock);
        c.address = address;
        c.sent_ms = monotonic_ms();
        c.deadline_ms = c.sent_ms + g_loop.timers.timeout_ms(c.upstream);
        link_by_deadline(slot);
        return true;
    }
    return false;
}

// The reply over UDP had TC: the same upstream is asked again over TCP on a
// non-blocking connection served by this loop, with the upstream's wait
// from now. false (the UDP attempt still on) when no TCP buffer is free or
// no connection can be started.
bool start_tcp_attempt(int32_t slot) {
    forward_control &c = control(slot);
    if (g_loop.tcp_free_count == 0 ||
        c.upstream >= std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams)) {
        return false;
    }
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = g_upstreams[static_cast<size_t>(c.upstream)].load(std::memory_order_relaxed);
    to.sin_port = htons(g_upstream_port.load(std::memory_order_relaxed));
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        return false;
    }
    end_attempt(slot);
    if (!g_loop.epoll.watch(sock.get(), EPOLLOUT | EPOLLIN, attempt_tag(slot, c.generation)))
        return false;
    c.sock = std::move(sock);
    c.over_tcp = true;
    c.tcp_sent = false;
    c.tcp_have = 0;
    c.tcp_buffer = g_loop.tcp_free[static_cast<size_t>(--g_loop.tcp_free_count)];
    c.sent_ms = monotonic_ms();
    c.deadline_ms = c.sent_ms + g_loop.timers.timeout_ms(c.upstream);
    link_by_deadline(slot);
    return true;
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
        const ssize_t got = recv(c.sock.get(), g_loop.reply, kMessageCap, MSG_DONTWAIT);
        if (got < 0) {
            if (would_block(errno) || errno == EINTR) return;
            next_upstream(slot);
            return;
        }
        const auto len = static_cast<int32_t>(got);
        const upstream_verdict verdict =
            check_upstream_reply(c.address, g_loop.reply, len, p.sent, p.sent_len);
        // BADCOOKIE: the next upstream is asked (the new cookie goes with
        // the next query to this one).
        if (verdict == upstream_verdict::badcookie) {
            next_upstream(slot);
            return;
        }
        if (verdict == upstream_verdict::answer &&
            store_upstream_reply(g_loop.reply, len, &g_loop.answer) == 0) {
            // A truncated reply is asked again over TCP; when that cannot
            // start, the client gets it with TC (and it is never cached).
            if (!g_loop.answer.truncated || !start_tcp_attempt(slot)) finish_answered(slot);
            return;
        }
    }
}

// The framed query goes out once the connection is up; the reply is read
// as it comes, its length first (RFC 1035 section 4.2.2). The reply gets
// the same checks as one over UDP. Anything else ends the attempt.
void on_tcp_event(int32_t slot, uint32_t events) {
    forward_control &c = control(slot);
    const forward_payload &p = payload(slot);
    uint8_t *buf = g_loop.tcp[static_cast<size_t>(c.tcp_buffer)].data();
    if (!c.tcp_sent) {
        int error = 0;
        socklen_t error_len = sizeof error;
        if ((events & EPOLLOUT) == 0 ||
            getsockopt(c.sock.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0) {
            if ((events & (EPOLLERR | EPOLLHUP)) != 0) next_upstream(slot);
            return;
        }
        write_u16(buf, static_cast<uint16_t>(p.sent_len));
        std::memcpy(buf + 2, p.sent, static_cast<size_t>(p.sent_len));
        const auto frame = static_cast<size_t>(p.sent_len) + 2;
        if (send(c.sock.get(), buf, frame, MSG_NOSIGNAL) != static_cast<ssize_t>(frame)) {
            next_upstream(slot);
            return;
        }
        c.tcp_sent = true;
        ignore_result(g_loop.epoll.rewatch(c.sock.get(), EPOLLIN, attempt_tag(slot, c.generation)));
        return;
    }
    for (;;) {
        const ssize_t got = recv(c.sock.get(), buf + c.tcp_have,
                                 static_cast<size_t>(kTcpBufferCap - c.tcp_have), MSG_DONTWAIT);
        if (got < 0 && (would_block(errno) || errno == EINTR)) return;
        if (got <= 0) {
            next_upstream(slot);
            return;
        }
        c.tcp_have += static_cast<int32_t>(got);
        if (c.tcp_have < 2) continue;
        const int32_t len = read_u16(buf);
        if (c.tcp_have < 2 + len) {
            if (c.tcp_have == kTcpBufferCap) break;
            continue;
        }
        if (check_upstream_reply(c.address, buf + 2, len, p.sent, p.sent_len) ==
                upstream_verdict::answer &&
            store_upstream_reply(buf + 2, len, &g_loop.answer) == 0) {
            finish_answered(slot);
        } else {
            next_upstream(slot);
        }
        return;
    }
    next_upstream(slot);
}

// Attempts whose deadline has come: the list is in deadline order.
void expire_attempts() {
    const int64_t now = monotonic_ms();
    while (g_first != kNone && control(g_first).deadline_ms <= now) {
        g_loop.timers.timed_out(control(g_first).upstream);
        next_upstream(g_first);
    }
}

// The slots the serving threads handed over since the last wake-up.
void take_pending() {
    std::array<int32_t, kMaxForwardsInFlight> taken;
    int32_t n = 0;
    {
        exclusive_guard lock(g_queue_mutex);
        n = g_pending_count;
        std::copy_n(g_pending.begin(), n, taken.begin());
        g_pending_count = 0;
    }
    for (int32_t i = 0; i < n; ++i) begin_forward(taken[static_cast<size_t>(i)]);
}

// The loop sleeps until the first attempt's deadline.
int64_t next_deadline() {
    return g_first == kNone ? event_loop::kNoDeadline : control(g_first).deadline_ms;
}

// Ends every forward in flight without a word to its client.
void abandon_all() {
    while (g_first != kNone) end_attempt(g_first);
}

void handle_event(const epoll_event &ev) {
    const auto slot = static_cast<int32_t>(ev.data.u64 & 0xFFFFFFFFu);
    const auto generation = static_cast<uint32_t>(ev.data.u64 >> 32);
    if (slot < 0 || slot >= kMaxForwardsInFlight) return;
    const forward_control &c = control(slot);
    // An event of an attempt that has ended in this batch.
    if (c.generation != generation || !c.sock.valid()) return;
    if (c.over_tcp) {
        on_tcp_event(slot, ev.events);
    } else {
        on_readable(slot);
    }
}

void run_loop() noexcept {
    epoll_event events[kEventBatch];
    while (!g_loop.epoll.stop_requested()) {
        const loop_wait w = g_loop.epoll.wait(events, kEventBatch, next_deadline());
        if (g_loop.epoll.stop_requested()) break;
        if (w.woken) take_pending();
        for (int i = 0; i < w.ready; ++i) handle_event(events[i]);
        expire_attempts();
    }
    abandon_all();
}

}  // namespace

void forward_loop_reset() noexcept {
    g_first = g_last = kNone;
    g_loop.flights.fill(kNone);
    g_loop.timers.reset();
    g_loop.tcp_free_count = kTcpFetches;
    for (int32_t i = 0; i < kTcpFetches; ++i) g_loop.tcp_free[static_cast<size_t>(i)] = i;
}

void forward_loop_run() noexcept { run_loop(); }

}  // namespace forwarding
