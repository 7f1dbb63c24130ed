// forwarder.cpp - the asynchronous forwarder: one thread with an epoll loop
// that serves every upstream query in flight, so that no serving thread and
// no other connection ever waits on an upstream.
//
// A client query is a slot of a fixed pool (kMaxForwardsInFlight, or a
// quarter of the descriptor limit when that is lower); nothing is allocated
// per query and nothing queues beyond the pool. Serving threads claim a
// slot and queue its number under one small mutex and wake the loop through
// an eventfd; one client network holds only its share of the slots
// (forward_policy.h). The loop owns a slot from then on. A query whose
// question (name case folded, type, class) is already being asked joins
// that forward and waits for its end; otherwise it leads one.
//
// A forward asks the upstreams as a resolver does: the best first (by
// smoothed round trip, a down one last), each attempt over a connected UDP
// socket of its own (a fresh random source port, ID and name case per
// attempt, RFC 5452). When an attempt's wait runs out the next upstream is
// asked, and the reply of the first attempt is still taken (besides the
// latest's); after the last upstream the first is asked again, until the
// forward's budget
// (kForwardBudgetMs) ends in SERVFAIL. A down upstream gets a probe on the
// side now and then, and is back once it answers one. When the forward
// ends every query that waited on it gets its own reply, rebuilt from the
// one answer. A reply with TC is asked again over TCP from the same
// upstream, on a non-blocking connection of this loop. Forwards are kept
// in a list in the order of their deadlines; the loop sleeps until the
// first, or a probe's.
#include "forwarder_internal.h"
#include "answer_latency.h"
#include "monotonic_clock.h"
#include "io_result.h"
#include "random_source.h"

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
// Attempts of a forward beyond one per upstream: a second and third try
// for a lone upstream, whose datagrams may be lost like any others.
constexpr int32_t kRetries = 2;
// Datagrams read from one socket per readiness event. A flood of junk on
// one attempt then cannot starve the others; epoll reports the rest again.
constexpr int kReadsPerEvent = 32;

// The loop thread's own: the deadline list.
int32_t g_first = kNone;
int32_t g_last = kNone;

// An attempt's events carry its slot and generation, so an event of an
// attempt that has already ended is told apart from the slot's next one.
// A probe's carry kProbeTagBase + its upstream.
uint64_t attempt_tag(int32_t slot, uint32_t generation) noexcept {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(slot);
}

uint32_t new_generation() noexcept { return ++g_loop.next_generation; }

uint64_t random_u64() noexcept { return static_cast<uint64_t>(qv_rand32()) << 32 | qv_rand32(); }

int32_t upstream_count() noexcept {
    // Acquire pairs with the release store that published the addresses.
    return std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams);
}

uint32_t upstream_address(int32_t upstream) noexcept {
    return g_upstreams[static_cast<size_t>(upstream)].load(std::memory_order_relaxed);
}

// Deadlines differ by upstream, so a forward goes in at its place; it is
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

void set_deadline(int32_t slot, int64_t deadline_ms) {
    unlink(slot);
    control(slot).deadline_ms = deadline_ms;
    link_by_deadline(slot);
}

// Ends one attempt: out of the event set, socket closed, TCP buffer back.
void end_attempt(attempt_state &a) {
    if (a.sock.valid()) {
        // Removed explicitly: a copy of the descriptor in a forked child would
        // otherwise keep the registration alive after the close.
        g_loop.epoll.unwatch(a.sock.get());
        a.sock.reset();
    }
    if (a.tcp_buffer != kNone) {
        g_loop.tcp_free[static_cast<size_t>(g_loop.tcp_free_count++)] = a.tcp_buffer;
        a.tcp_buffer = kNone;
    }
    a.over_tcp = false;
    a.generation = new_generation();
}

// Ends every attempt of a forward and takes it off the deadline list.
void end_attempts(int32_t slot) {
    forward_control &c = control(slot);
    unlink(slot);
    for (attempt_state &a : c.attempts) end_attempt(a);
    c.current = kNone;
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

// Keyed, so that no sender can make names that share a bucket of the
// flights or of the name back-off.
uint32_t question_hash(const wire_question &q) {
    uint8_t bytes[kWireNameCap + 4];
    std::memcpy(bytes, q.name, static_cast<size_t>(q.name_len));
    write_u16(bytes + q.name_len, q.qtype);
    write_u16(bytes + q.name_len + 2, q.qclass);
    return static_cast<uint32_t>(
        siphash24(g_loop.hash_key, bytes, static_cast<size_t>(q.name_len) + 4));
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
    end_attempts(leader);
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

void finish_answered(int32_t slot, int32_t attempt) {
    forward_control &c = control(slot);
    const attempt_state &a = c.attempts[static_cast<size_t>(attempt)];
    g_loop.upstreams.answered(a.upstream, a.sent_ms, monotonic_ms());
    g_loop.names.answered(c.key_hash);
    cache_store(payload(slot).key, g_loop.answer);
    finish_flight(slot, &g_loop.answer);
}

// The budget ran out with no answer: the name backs off.
void finish_unanswered(int32_t slot) {
    g_loop.names.failed(control(slot).key_hash, monotonic_ms());
    finish_flight(slot, nullptr);
}

// The record for a new attempt: a free one, else the current one's. The
// first attempt of a forward is kept to the end: the upstream asked first
// has worked on the question longest (a slow cold lookup answers there
// first), and the attempts after it give up their late replies in turn.
int32_t attempt_record(const forward_control &c) {
    for (int32_t i = 0; i < kLiveAttempts; ++i) {
        if (!c.attempts[static_cast<size_t>(i)].sock.valid()) return i;
    }
    return c.current >= 0 ? c.current : 0;
}

// How long the attempt with `upstream` waits: the upstream's learnt wait or
// the name's own, whichever is longer, but short enough that every
// upstream not yet asked still gets its try within the budget.
int32_t attempt_wait_ms(const forward_control &c, int32_t upstream, int64_t now) {
    int32_t wait = std::max(g_loop.upstreams.wait_ms(upstream), g_loop.names.wait_ms(c.key_hash));
    const int32_t untried = std::max<int32_t>(1, c.order_len - c.asked);
    const int64_t left = c.budget_end_ms - now;
    if (c.asked < c.order_len) wait = static_cast<int32_t>(std::min<int64_t>(wait, left / untried));
    return wait;
}

// Sends the query to the next upstream of the order, while the current
// attempt (now the one before) may still answer. false when none can be
// tried before the budget ends.
bool start_attempt(int32_t slot) {
    forward_control &c = control(slot);
    forward_payload &p = payload(slot);
    const int32_t count = upstream_count();
    if (c.order_len > count) c.order_len = count;  // upstreams were taken away
    // Each upstream at most once per call: a socket that cannot even be
    // made goes on to the next. And a bound on the attempts: every upstream
    // once and kRetries more, so that an upstream that fails every attempt
    // at once (an ICMP error, TC then a closed TCP connection) is not asked
    // again and again for the whole budget.
    for (int32_t tries = 0; tries < c.order_len && c.asked < c.order_len + kRetries; ++tries) {
        const int64_t now = monotonic_ms();
        if (now >= c.budget_end_ms) return false;
        const int32_t upstream = c.order[static_cast<size_t>(c.asked % c.order_len)];
        const int32_t wait = attempt_wait_ms(c, upstream, now);
        ++c.asked;
        const int32_t record = attempt_record(c);
        attempt_state &a = c.attempts[static_cast<size_t>(record)];
        end_attempt(a);
        const uint32_t address = upstream_address(upstream);
        unique_fd sock = open_upstream_socket(address);
        if (!sock.valid()) continue;
        const int32_t len = build_upstream_query(p.key, new_query_id(), address, p.sent[record],
                                                 kUpstreamQueryCap);
        if (len < 0) return false;
        p.sent_len[record] = len;
        if (send(sock.get(), p.sent[record], static_cast<size_t>(len), MSG_NOSIGNAL) < 0) continue;
        if (!g_loop.epoll.watch(sock.get(), EPOLLIN, attempt_tag(slot, a.generation))) continue;
        a.sock = std::move(sock);
        a.upstream = upstream;
        a.address = address;
        a.sent_ms = now;
        c.current = record;
        set_deadline(slot, std::min(now + wait, c.budget_end_ms));
        return true;
    }
    return false;
}

// No attempt can start now: the forward waits for a late reply until its
// budget ends, or ends at once when nothing is left to answer.
void wait_for_late_reply(int32_t slot) {
    forward_control &c = control(slot);
    c.current = kNone;
    for (const attempt_state &a : c.attempts) {
        if (a.sock.valid()) {
            set_deadline(slot, c.budget_end_ms);
            return;
        }
    }
    finish_flight(slot, nullptr);
}

void next_attempt(int32_t slot) {
    if (!start_attempt(slot)) wait_for_late_reply(slot);
}

// The reply over UDP had TC: the same upstream is asked again over TCP on a
// non-blocking connection served by this loop, and the other attempts end.
// false (the UDP attempt still on) when no TCP buffer is free or no
// connection can be started.
bool start_tcp_attempt(int32_t slot, int32_t attempt) {
    forward_control &c = control(slot);
    attempt_state &a = c.attempts[static_cast<size_t>(attempt)];
    if (g_loop.tcp_free_count == 0 || a.upstream >= upstream_count()) return false;
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = upstream_address(a.upstream);
    to.sin_port = htons(g_upstream_port.load(std::memory_order_relaxed));
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        return false;
    }
    const int32_t upstream = a.upstream;
    for (int32_t i = 0; i < kLiveAttempts; ++i) {
        if (i != attempt) end_attempt(c.attempts[static_cast<size_t>(i)]);
    }
    end_attempt(a);
    if (!g_loop.epoll.watch(sock.get(), EPOLLOUT | EPOLLIN, attempt_tag(slot, a.generation)))
        return false;
    a.sock = std::move(sock);
    a.upstream = upstream;
    a.over_tcp = true;
    a.tcp_sent = false;
    a.tcp_have = 0;
    a.tcp_buffer = g_loop.tcp_free[static_cast<size_t>(--g_loop.tcp_free_count)];
    a.sent_ms = monotonic_ms();
    c.current = attempt;
    const int64_t deadline =
        std::min(a.sent_ms + g_loop.upstreams.wait_ms(upstream), c.budget_end_ms);
    set_deadline(slot, deadline);
    return true;
}

// One attempt is over without an answer before its wait ran out: it ends,
// and when it was the current one the next upstream is asked now. silent:
// it failed as a time-out would (an ICMP error, a TCP connection that
// broke, a reply that does not take apart over TCP), so the upstream may go
// down; not for a BADCOOKIE, which the upstream answered.
void attempt_over(int32_t slot, int32_t attempt, bool silent) {
    forward_control &c = control(slot);
    attempt_state &a = c.attempts[static_cast<size_t>(attempt)];
    if (silent) g_loop.upstreams.timed_out(a.upstream, a.sent_ms, monotonic_ms());
    end_attempt(a);
    if (attempt == c.current) {
        next_attempt(slot);
    } else if (c.current == kNone) {
        wait_for_late_reply(slot);
    }
}

void attempt_failed(int32_t slot, int32_t attempt) { attempt_over(slot, attempt, true); }

// The probe of a down upstream, with the question of a forward that asks
// another: the upstream is back once it answers.
void start_probe(int32_t upstream, const wire_question &key) {
    probe_state &pr = g_loop.probes[static_cast<size_t>(upstream)];
    const int64_t now = monotonic_ms();
    const uint32_t address = upstream_address(upstream);
    unique_fd sock = open_upstream_socket(address);
    pr.generation = new_generation();
    pr.address = address;
    pr.sent_len = build_upstream_query(key, new_query_id(), address, pr.sent, kUpstreamQueryCap);
    if (!sock.valid() || pr.sent_len < 0 ||
        send(sock.get(), pr.sent, static_cast<size_t>(pr.sent_len), MSG_NOSIGNAL) < 0 ||
        !g_loop.epoll.watch(sock.get(), EPOLLIN, attempt_tag(kProbeTagBase + upstream, pr.generation))) {
        g_loop.upstreams.probe_unanswered(upstream, now);
        return;
    }
    pr.sock = std::move(sock);
    pr.sent_ms = now;
    pr.deadline_ms = now + kUpstreamTimeoutMs;
}

void end_probe(int32_t upstream) {
    probe_state &pr = g_loop.probes[static_cast<size_t>(upstream)];
    if (!pr.sock.valid()) return;
    g_loop.epoll.unwatch(pr.sock.get());
    pr.sock.reset();
    pr.generation = new_generation();
}

void on_probe_readable(int32_t upstream) {
    probe_state &pr = g_loop.probes[static_cast<size_t>(upstream)];
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const ssize_t got = recv(pr.sock.get(), g_loop.reply, kMessageCap, MSG_DONTWAIT);
        if (got < 0) {
            if (would_block(errno) || errno == EINTR) return;
            end_probe(upstream);
            g_loop.upstreams.probe_unanswered(upstream, monotonic_ms());
            return;
        }
        const upstream_verdict verdict = check_upstream_reply(
            pr.address, g_loop.reply, static_cast<int32_t>(got), pr.sent, pr.sent_len);
        // A BADCOOKIE answers too: the upstream is back.
        if (verdict != upstream_verdict::ignore) {
            g_loop.upstreams.answered(upstream, pr.sent_ms, monotonic_ms());
            end_probe(upstream);
            return;
        }
    }
}

// A query joins the forward of the same question when there is one, and
// leads a new one otherwise. A query that comes back to this server through
// a forwarding loop is the same question, so a loop costs no new sends. A
// name that failed a moment ago gets SERVFAIL at once.
void begin_forward(int32_t slot) {
    forward_control &c = control(slot);
    c.key_hash = question_hash(payload(slot).key);
    c.waiter_next = kNone;
    c.waiter_last = kNone;
    c.flight_next = kNone;
    c.current = kNone;
    c.prev = c.next = kNone;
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
    const int64_t now = monotonic_ms();
    if (g_loop.names.held(c.key_hash, now)) {
        finish_flight(slot, nullptr);
        return;
    }
    const int32_t count = upstream_count();
    c.order_len = g_loop.upstreams.order(count, &c.order);
    c.asked = 0;
    c.budget_end_ms = now + kForwardBudgetMs;
    if (!start_attempt(slot)) {
        finish_flight(slot, nullptr);
        return;
    }
    const int32_t probe = g_loop.upstreams.probe_due(count, now);
    if (probe >= 0) start_probe(probe, payload(slot).key);
}

// Datagrams on an attempt's socket. The connected socket only delivers the
// upstream's address and port; the rest of the check is the engine's, and
// a reply that does not take apart is no answer either. An error on the
// socket (ECONNREFUSED from an ICMP port unreachable, and the like) gives
// the attempt up at once.
void on_readable(int32_t slot, int32_t attempt) {
    forward_control &c = control(slot);
    attempt_state &a = c.attempts[static_cast<size_t>(attempt)];
    const forward_payload &p = payload(slot);
    for (int i = 0; i < kReadsPerEvent; ++i) {
        const ssize_t got = recv(a.sock.get(), g_loop.reply, kMessageCap, MSG_DONTWAIT);
        if (got < 0) {
            if (would_block(errno) || errno == EINTR) return;
            attempt_failed(slot, attempt);
            return;
        }
        const auto len = static_cast<int32_t>(got);
        const upstream_verdict verdict = check_upstream_reply(
            a.address, g_loop.reply, len, p.sent[attempt], p.sent_len[attempt]);
        // BADCOOKIE: the upstream answers (the new cookie goes with the next
        // query to it), but this attempt is over.
        if (verdict == upstream_verdict::badcookie) {
            attempt_over(slot, attempt, false);
            return;
        }
        if (verdict == upstream_verdict::answer &&
            store_upstream_reply(g_loop.reply, len, &g_loop.answer) == 0) {
            // A truncated reply is asked again over TCP; when that cannot
            // start, the client gets it with TC (and it is never cached).
            if (!g_loop.answer.truncated || !start_tcp_attempt(slot, attempt))
                finish_answered(slot, attempt);
            return;
        }
    }
}

// The framed query goes out once the connection is up; the reply is read
// as it comes, its length first (RFC 1035 section 4.2.2). The reply gets
// the same checks as one over UDP. Anything else ends the attempt.
void on_tcp_event(int32_t slot, int32_t attempt, uint32_t events) {
    forward_control &c = control(slot);
    attempt_state &a = c.attempts[static_cast<size_t>(attempt)];
    const forward_payload &p = payload(slot);
    const uint8_t *sent = p.sent[attempt];
    const int32_t sent_len = p.sent_len[attempt];
    uint8_t *buf = g_loop.tcp[static_cast<size_t>(a.tcp_buffer)].data();
    if (!a.tcp_sent) {
        int error = 0;
        socklen_t error_len = sizeof error;
        if ((events & EPOLLOUT) == 0 ||
            getsockopt(a.sock.get(), SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0) {
            if ((events & (EPOLLERR | EPOLLHUP)) != 0) attempt_failed(slot, attempt);
            return;
        }
        write_u16(buf, static_cast<uint16_t>(sent_len));
        std::memcpy(buf + 2, sent, static_cast<size_t>(sent_len));
        const auto frame = static_cast<size_t>(sent_len) + 2;
        if (send(a.sock.get(), buf, frame, MSG_NOSIGNAL) != static_cast<ssize_t>(frame)) {
            attempt_failed(slot, attempt);
            return;
        }
        a.tcp_sent = true;
        ignore_result(g_loop.epoll.rewatch(a.sock.get(), EPOLLIN, attempt_tag(slot, a.generation)));
        return;
    }
    for (;;) {
        const ssize_t got = recv(a.sock.get(), buf + a.tcp_have,
                                 static_cast<size_t>(kTcpBufferCap - a.tcp_have), MSG_DONTWAIT);
        if (got < 0 && (would_block(errno) || errno == EINTR)) return;
        if (got <= 0) {
            attempt_failed(slot, attempt);
            return;
        }
        a.tcp_have += static_cast<int32_t>(got);
        if (a.tcp_have < 2) continue;
        const int32_t len = read_u16(buf);
        if (a.tcp_have < 2 + len) {
            if (a.tcp_have == kTcpBufferCap) break;
            continue;
        }
        if (check_upstream_reply(a.address, buf + 2, len, sent, sent_len) ==
                upstream_verdict::answer &&
            store_upstream_reply(buf + 2, len, &g_loop.answer) == 0) {
            finish_answered(slot, attempt);
        } else {
            attempt_failed(slot, attempt);
        }
        return;
    }
    attempt_failed(slot, attempt);
}

// Forwards whose deadline has come (the list is in deadline order): the
// current attempt's wait ran out, so the next upstream is asked; at the
// budget's end the forward fails.
void expire_forwards(int64_t now) {
    while (g_first != kNone && control(g_first).deadline_ms <= now) {
        const int32_t slot = g_first;
        forward_control &c = control(slot);
        if (c.current != kNone) {
            const attempt_state &a = c.attempts[static_cast<size_t>(c.current)];
            g_loop.upstreams.timed_out(a.upstream, a.sent_ms, now);
        }
        if (now >= c.budget_end_ms) {
            for (const attempt_state &a : c.attempts) {
                if (a.sock.valid()) g_loop.upstreams.timed_out(a.upstream, a.sent_ms, now);
            }
            finish_unanswered(slot);
            continue;
        }
        next_attempt(slot);
    }
}

void expire_probes(int64_t now) {
    for (int32_t u = 0; u < kMaxUpstreams; ++u) {
        const probe_state &pr = g_loop.probes[static_cast<size_t>(u)];
        if (pr.sock.valid() && pr.deadline_ms <= now) {
            end_probe(u);
            g_loop.upstreams.probe_unanswered(u, now);
        }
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

// The loop sleeps until the first forward's deadline or a probe's.
int64_t next_deadline() {
    int64_t first = g_first == kNone ? event_loop::kNoDeadline : control(g_first).deadline_ms;
    for (const probe_state &pr : g_loop.probes) {
        if (pr.sock.valid() && (first == event_loop::kNoDeadline || pr.deadline_ms < first))
            first = pr.deadline_ms;
    }
    return first;
}

// Ends every forward in flight without a word to its client.
void abandon_all() {
    while (g_first != kNone) end_attempts(g_first);
    for (int32_t u = 0; u < kMaxUpstreams; ++u) end_probe(u);
}

void handle_event(const epoll_event &ev) {
    const auto slot = static_cast<int32_t>(ev.data.u64 & 0xFFFFFFFFu);
    const auto generation = static_cast<uint32_t>(ev.data.u64 >> 32);
    if (slot >= kProbeTagBase && slot < kProbeTagBase + kMaxUpstreams) {
        const int32_t upstream = slot - kProbeTagBase;
        const probe_state &pr = g_loop.probes[static_cast<size_t>(upstream)];
        if (pr.generation == generation && pr.sock.valid()) on_probe_readable(upstream);
        return;
    }
    if (slot < 0 || slot >= kMaxForwardsInFlight) return;
    const forward_control &c = control(slot);
    for (int32_t i = 0; i < kLiveAttempts; ++i) {
        const attempt_state &a = c.attempts[static_cast<size_t>(i)];
        // An event of an attempt that has ended in this batch matches none.
        if (a.generation != generation || !a.sock.valid()) continue;
        if (a.over_tcp) {
            on_tcp_event(slot, i, ev.events);
        } else {
            on_readable(slot, i);
        }
        return;
    }
}

void run_loop() noexcept {
    epoll_event events[kEventBatch];
    while (!g_loop.epoll.stop_requested()) {
        const loop_wait w = g_loop.epoll.wait(events, kEventBatch, next_deadline());
        if (g_loop.epoll.stop_requested()) break;
        if (w.woken) take_pending();
        for (int i = 0; i < w.ready; ++i) handle_event(events[i]);
        const int64_t now = monotonic_ms();
        expire_forwards(now);
        expire_probes(now);
    }
    abandon_all();
}

}  // namespace

void forward_loop_reset() noexcept {
    g_first = g_last = kNone;
    g_loop.flights.fill(kNone);
    g_loop.upstreams.reset();
    g_loop.names.reset();
    g_loop.hash_key = sip_key{random_u64(), random_u64()};
    g_loop.tcp_free_count = kTcpFetches;
    for (int32_t i = 0; i < kTcpFetches; ++i) g_loop.tcp_free[static_cast<size_t>(i)] = i;
}

void forward_loop_run() noexcept { run_loop(); }

}  // namespace forwarding
