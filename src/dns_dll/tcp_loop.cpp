// tcp_loop.cpp - DNS over TCP (RFC 7766): one TCP loop, an event loop on its
// own thread over its listening socket and the connections it accepted; a
// connection carries any number of queries, sequential or pipelined, and
// gets each reply as it is ready. Start and stop of the loops are in
// tcp_loops.cpp.
#include "tcp_conn.h"
#include "monotonic_clock.h"
#include "io_result.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

std::atomic<int> g_tcp_timeout_ms{5000};
std::atomic<int> g_tcp_idle_ms{10000};
std::atomic<uint64_t> g_tcp_accept_retries{0};
std::atomic<tcp_stream_hook> g_tcp_stream_hook{nullptr};

namespace {

// Events taken from one wait: the rest are reported by the next.
constexpr int kEventBatch = 64;
// After accept fails for want of descriptors or memory, the listening socket
// is left alone this long instead of spinning on it while it stays readable.
constexpr int64_t kAcceptBackoffMs = 100;
// The forwarder ends every forward within its upstreams' deadlines (3 s
// each); this only guards a connection against a reply that never comes.
constexpr int64_t kForwardBackstopMs = 60000;
// Deadlines are looked for at most this often, so a busy loop does not walk
// every connection on every turn; a connection is closed at most this late.
constexpr int64_t kExpiryScanMs = 50;
// How soon a newcomer waiting for another loop to make room tries again:
// that loop closes the connection on its next turn.
constexpr int64_t kWaitingRetryMs = 1;

// Connections accepted before the loop turns to the others (the listening
// socket is level-triggered, so the rest wait for the next turn). Without a
// bound, a flood of newcomers at the cap could close a connection that was
// accepted a moment ago, before its query had been read.
constexpr int kAcceptsPerTurn = 64;

// Receives one connection gets before the loop turns to the others: a
// client that keeps the socket full cannot hold up the rest. Each receive
// takes up to the framer's 8 KiB, so four hold a pipelining client to
// about 32 KiB a turn.
constexpr int kReadsPerTurn = 4;

// A connection's events carry its slot; the listening socket has a tag
// above every slot.
constexpr uint64_t kListenerTag = event_loop::kWakeTag - 1;

// Tells each connection from the earlier ones in its slot, on every loop.
std::atomic<uint64_t> g_next_generation{1};

// Sends pending replies. false when the connection failed and was closed.
bool flush(tcp_conn &c, int64_t now) noexcept {
    while (c.output_pending() && c.writable) {
        const ssize_t n = send(c.fd.get(), c.out() + c.out_start,
                               c.out_end - c.out_start, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_start += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && would_block(errno)) {
            c.writable = false;
        } else {
            // MSG_NOSIGNAL: a peer that has hung up gives EPIPE here, not
            // a SIGPIPE that would end the host process.
            tcp_close_conn(c);
            return false;
        }
    }
    if (c.output_pending()) {
        if (c.output_since_ms == 0) c.output_since_ms = now;
        return true;
    }
    c.out_start = c.out_end = 0;
    c.output_since_ms = 0;
    return true;
}

// Answers every whole query already received while the output has room
// for one more reply of the largest size and the connection may forward
// one more.
void answer_held_queries(int index, tcp_conn &c) noexcept {
    while (!c.closing && !c.streaming && c.forwards < kTcpForwardsPerConnection &&
           c.output_room() >= kTcpFramedMax) {
        const uint8_t *msg = nullptr;
        uint16_t len = 0;
        const tcp_framer::result r = c.in().next(&msg, &len);
        if (r == tcp_framer::result::need_more) return;
        if (r == tcp_framer::result::bad_length) {
            c.closing = true;  // a length of 0 or above 4096 ends the connection
            return;
        }
        c.query_since_ms = 0;
        tcp_serve_message(index, c, msg, len);
    }
}

enum class read_result { got_bytes, nothing_now, ended, failed };

read_result read_more(tcp_conn &c) noexcept {
    for (;;) {
        uint8_t *to = c.in().space();
        const size_t room = c.in().space_left();
        if (room == 0) return read_result::nothing_now;  // never after need_more
        const ssize_t n = recv(c.fd.get(), to, room, 0);
        if (n > 0) {
            c.in().commit(static_cast<size_t>(n));
            // A short read emptied the socket: the next bytes bring a new
            // edge, so no extra receive is spent to learn that it is empty.
            // The peer's end of the stream may have come with the same
            // edge, though, and no other edge follows it.
            if (static_cast<size_t>(n) < room && !c.hung_up) c.readable = false;
            return read_result::got_bytes;
        }
        if (n == 0) return read_result::ended;
        if (errno == EINTR) continue;
        if (would_block(errno)) {
            c.readable = false;
            return read_result::nothing_now;
        }
        return read_result::failed;
    }
}

// Nothing is left to do for a closing connection.
bool finished(const tcp_conn &c) noexcept {
    return c.closing && !c.output_pending() && c.forwards == 0 && !c.streaming;
}

// Moves one connection as far as it can go without waiting: send what is
// pending, take the forwarded replies that have come, answer what has
// arrived, receive more. Reading stops while replies are pending, so a
// client that never reads cannot make the server buffer without bound.
// false when the connection was closed (its slot may be another loop's
// already). The caller has checked that this loop holds the slot.
bool advance(int index, tcp_conn &c, int64_t now) noexcept {
    c.last_active_ms = now;
    int reads = 0;
    for (;;) {
        if (!flush(c, now)) return false;
        if (c.output_pending()) return true;  // until the socket takes more
        if (!tcp_take_forward_replies(c)) {
            tcp_close_conn(c);
            return false;
        }
        tcp_fill_from_stream(c);
        if (c.output_pending()) continue;
        if (finished(c)) {
            tcp_close_conn(c);
            return false;
        }
        answer_held_queries(index, c);
        if (c.output_pending() || c.streaming || finished(c)) continue;
        if (c.closing || c.streaming || c.forwards == kTcpForwardsPerConnection) break;
        if (!c.readable) break;
        if (reads++ == kReadsPerTurn) {
            tcp_loop_at(c.loop).more_to_read.set(static_cast<size_t>(index));
            break;
        }
        const read_result r = read_more(c);
        if (r == read_result::failed) {
            tcp_close_conn(c);
            return false;
        }
        // The peer has ended its side: an unfinished query is dropped, and
        // the replies to the queries before it still go out.
        if (r == read_result::ended) c.closing = true;
        if (r == read_result::nothing_now) break;
    }
    // Each query's bytes have their own time limit from its first byte,
    // counted while the connection takes queries: not while it waits for
    // its forwards or a stream to make room for the next one.
    const bool taking = !c.closing && !c.streaming && c.forwards < kTcpForwardsPerConnection;
    if (c.in().holding() && taking) {
        if (c.query_since_ms == 0) c.query_since_ms = now;
    } else {
        c.query_since_ms = 0;
    }
    return true;
}

// advance, then tells other loops whether the connection has work now, or
// is partway through a query (plain loads and, only when they changed,
// stores to this loop's own slot). false when the connection was closed.
bool pump_conn(int index, int64_t now) noexcept {
    tcp_conn &c = tcp_conn_at(index);
    if (!c.fd.valid()) return false;  // closed earlier in this turn
    if (!advance(index, c, now)) return false;
    const bool work = c.has_work();
    if (c.working.load(std::memory_order_relaxed) != work)
        c.working.store(work, std::memory_order_relaxed);
    const bool partway = !work && c.in().holding();
    if (c.partway.load(std::memory_order_relaxed) != partway)
        c.partway.store(partway, std::memory_order_relaxed);
    return true;
}

void pump(int index, int64_t now) noexcept { ignore_result(pump_conn(index, now)); }

// The moment the connection is closed unless something happens first: the
// earliest of the limits that apply to what is under way on it.
int64_t deadline_of(const tcp_conn &c) noexcept {
    const int64_t timeout = g_tcp_timeout_ms.load(std::memory_order_relaxed);
    if (c.idle() && !c.closing)
        return c.last_active_ms + g_tcp_idle_ms.load(std::memory_order_relaxed);
    int64_t d = INT64_MAX;
    if (c.output_pending()) d = std::min(d, c.output_since_ms + timeout);
    if (c.query_since_ms != 0) d = std::min(d, c.query_since_ms + timeout);
    if (c.forwards > 0) d = std::min(d, c.forward_since_ms + kForwardBackstopMs);
    if (d == INT64_MAX) d = c.last_active_ms + timeout;  // a stream, or closing
    return d;
}

// This loop's connections whose deadline has come.
void expire(tcp_loop_state &loop, int64_t now) noexcept {
    for (int i = 0; i < g_tcp_cap; ++i) {
        if (!tcp_slot_held_by(i, loop.index)) continue;
        tcp_conn &c = tcp_conn_at(i);
        if (c.fd.valid() && deadline_of(c) <= now) tcp_close_conn(c);
    }
}

void start_conn(tcp_loop_state &loop, int index, int fd, const sockaddr_in &peer,
                int64_t now) noexcept {
    tcp_conn &c = tcp_conn_at(index);
    if (!c.buffers) c.buffers.reset(new (std::nothrow) tcp_buffers);
    if (!c.buffers) {
        tcp_slot_release(index);
        ignore_result(close(fd));  // no memory for one more connection: as if refused
        return;
    }
    c.fd = unique_fd(fd);
    c.loop = loop.index;
    c.generation = g_next_generation.fetch_add(1, std::memory_order_relaxed);
    c.peer = peer;
    c.in().reset();
    c.out_start = c.out_end = 0;
    c.readable = false;
    c.writable = true;
    c.hung_up = false;
    c.closing = false;
    c.streaming = false;
    c.stream = tcp_stream{};
    c.forwards = 0;
    c.working.store(false, std::memory_order_relaxed);
    c.partway.store(false, std::memory_order_relaxed);
    // The clock read now, not the turn's: the order is compared with other
    // loops' connections, and this turn may have begun well before.
    c.last_active_ms = std::max(now, monotonic_ms());
    tcp_note_opened(c);
    c.query_since_ms = 0;
    c.output_since_ms = 0;
    c.forward_since_ms = 0;
    ++loop.open;
    g_tcp_conns_open.fetch_add(1, std::memory_order_relaxed);
    // Replies are whole messages: sending each at once (no Nagle delay)
    // keeps a pipelining client from waiting on its own acknowledgements.
    const int one = 1;
    ignore_result(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
    if (!loop.epoll.watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                          static_cast<uint64_t>(index)))
        tcp_close_conn(c);
}

// A newcomer gets its slot now, or waits while another loop makes room
// (true). The caller has taken a place for it to wait.
bool admit(tcp_loop_state &loop, int fd, const sockaddr_in &peer, int64_t now) noexcept {
    tcp_room_asked asked;
    const int index = tcp_slot_for(loop.index, peer, &asked);
    if (index != kTcpSlotLater) {
        start_conn(loop, index, fd, peer, now);
        return false;
    }
    loop.waiting[static_cast<size_t>(loop.waiting_count++)] = tcp_newcomer{fd, peer, now, asked};
    return true;
}

// A waiting newcomer given up: the close it asked for is no longer needed.
void drop_waiting(tcp_newcomer &n) noexcept {
    tcp_room_withdraw(&n.asked);
    ignore_result(close(n.fd));
    tcp_waiting_place_give();
}

// Another try for the newcomers that wait for room. One that has waited a
// whole query time limit (the loop that was to make room has not) is
// closed, as if refused, and takes back the close it asked for.
void admit_waiting(tcp_loop_state &loop, int64_t now) noexcept {
    int kept = 0;
    for (int i = 0; i < loop.waiting_count; ++i) {
        tcp_newcomer n = loop.waiting[static_cast<size_t>(i)];
        const int index = tcp_slot_for(loop.index, n.peer, &n.asked);
        if (index != kTcpSlotLater) {
            start_conn(loop, index, n.fd, n.peer, now);
            tcp_waiting_place_give();
        } else if (now - n.since_ms >= g_tcp_timeout_ms.load(std::memory_order_relaxed)) {
            drop_waiting(n);
        } else {
            loop.waiting[static_cast<size_t>(kept++)] = n;
        }
    }
    loop.waiting_count = kept;
}

// Accept failures that say nothing about the listening socket itself: an
// interruption, a connection that ended before it was taken, or a network
// error that Linux passes on from the new connection (accept(2)).
bool accept_error_is_transient(int err) noexcept {
    switch (err) {
    case EINTR: case ECONNABORTED: case EPERM: case EPROTO: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool accept_error_is_exhaustion(int err) noexcept {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void set_listener_watched(tcp_loop_state &loop, bool watched) noexcept {
    if (watched) {
        ignore_result(loop.epoll.watch(loop.listener.get(), EPOLLIN, kListenerTag));
    } else {
        loop.epoll.unwatch(loop.listener.get());
    }
}

void accept_connections(tcp_loop_state &loop, int64_t now) noexcept {
    const int listener = loop.listener.get();
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
        // A place to wait is taken before the accept, and given back
        // unless the newcomer waits. With none left, the rest stay in the
        // kernel's queue until a retry frees one.
        if (loop.waiting_count == kTcpNewcomersWaiting || !tcp_waiting_place_take()) {
            set_listener_watched(loop, false);
            loop.accept_resume_ms = now + kWaitingRetryMs;
            return;
        }
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            tcp_waiting_place_give();
            if (would_block(err)) return;
            if (accept_error_is_transient(err)) {
                stat_inc(g_tcp_accept_retries);
                continue;
            }
            set_listener_watched(loop, false);
            if (accept_error_is_exhaustion(err)) {
                stat_inc(g_tcp_accept_retries);
                loop.accept_resume_ms = now + kAcceptBackoffMs;
            } else if (tcp_loop_count() > 1 && loop.index > 0) {
                // The listening socket itself is unusable. Closed, it leaves
                // the group, and the kernel gives its share of new
                // connections to the other loops' sockets. The first loop's
                // is the server's own record of TCP, so it only stays unwatched.
                loop.listener.reset();
            }
            return;
        }
        // The listening socket is IPv4: a peer address of another size
        // (none at all) is not one this loop can limit or answer by.
        if (peer_len != sizeof peer || peer.sin_family != AF_INET) {
            ignore_result(close(fd));
            tcp_waiting_place_give();
            continue;
        }
        if (!admit(loop, fd, peer, now)) tcp_waiting_place_give();
    }
}

// The loop sleeps until deadlines are next looked for (while it holds a
// connection) or the end of an accept pause, and not at all while a
// connection has more to read; stop and forward replies wake it.
int64_t next_deadline(const tcp_loop_state &loop, int64_t now) noexcept {
    if (loop.more_to_read.any()) return now;
    int64_t until = loop.open > 0 ? loop.next_expiry_ms : event_loop::kNoDeadline;
    if (loop.waiting_count > 0) until = std::min(until, now + kWaitingRetryMs);
    if (loop.accept_resume_ms != 0) until = std::min(until, loop.accept_resume_ms);
    return until;
}

void handle_event(tcp_loop_state &loop, const epoll_event &ev, int64_t now) noexcept {
    if (ev.data.u64 == kListenerTag) {
        accept_connections(loop, now);
        return;
    }
    const int index = static_cast<int>(ev.data.u64);
    // Closed earlier in this batch of events (and perhaps held by another
    // loop by now).
    if (!tcp_slot_held_by(index, loop.index)) return;
    tcp_conn &c = tcp_conn_at(index);
    if (!c.fd.valid()) return;
    // Errors and hang-ups are found by the next receive or send.
    if ((ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.readable = true;
    if ((ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.hung_up = true;
    if ((ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) c.writable = true;
    pump(index, now);
}

// Another turn for every connection that had more to read.
void pump_unfinished(tcp_loop_state &loop, int64_t now) noexcept {
    if (!loop.more_to_read.any()) return;
    const std::bitset<kMaxTcpConnections> due = loop.more_to_read;
    loop.more_to_read.reset();
    for (size_t i = 0; i < due.size(); ++i) {
        const int index = static_cast<int>(i);
        if (due.test(i) && tcp_slot_held_by(index, loop.index)) pump(index, now);
    }
}

void run_deadlines(tcp_loop_state &loop, int64_t now) noexcept {
    if (loop.accept_resume_ms != 0 && now >= loop.accept_resume_ms) {
        loop.accept_resume_ms = 0;
        set_listener_watched(loop, true);
    }
    if (now >= loop.next_expiry_ms) {
        expire(loop, now);
        loop.next_expiry_ms = now + kExpiryScanMs;
    }
}

// Stop closes every connection of this loop; their memory goes once every
// loop has ended (tcp_loops_join).
void close_all(tcp_loop_state &loop) noexcept {
    for (int i = 0; i < g_tcp_cap; ++i)
        if (tcp_slot_held_by(i, loop.index)) tcp_close_conn(tcp_conn_at(i));
    loop.more_to_read.reset();
    for (int i = 0; i < loop.waiting_count; ++i) drop_waiting(loop.waiting[static_cast<size_t>(i)]);
    loop.waiting_count = 0;
}

void run_loop(tcp_loop_state &loop) noexcept {
    std::array<epoll_event, kEventBatch> events;
    int64_t now = monotonic_ms();
    set_listener_watched(loop, true);
    while (!loop.epoll.stop_requested()) {
        const loop_wait w = loop.epoll.wait(events.data(), kEventBatch, next_deadline(loop, now));
        if (loop.epoll.stop_requested()) break;
        now = monotonic_ms();
        pump_unfinished(loop, now);
        if (w.woken) {
            tcp_close_evicted(loop.index);
            tcp_deliver_forward_replies(loop.index, pump, now);
        }
        if (loop.waiting_count > 0) admit_waiting(loop, now);
        for (int i = 0; i < w.ready; ++i) handle_event(loop, events[static_cast<size_t>(i)], now);
        run_deadlines(loop, now);
    }
    close_all(loop);
}

}  // namespace

tcp_close_check tcp_check_before_close(int index) noexcept {
    tcp_conn &c = tcp_conn_at(index);
    if (!c.fd.valid()) return tcp_close_check::close;  // nothing to read or to lose
    const uint64_t order = c.progress_order.load(std::memory_order_relaxed);
    // Its query may have arrived since the last edge was taken, or with an
    // edge this loop has not yet had its turn for.
    c.readable = true;
    if (!pump_conn(index, monotonic_ms())) return tcp_close_check::gone;
    if (c.has_work() || c.progress_order.load(std::memory_order_relaxed) != order)
        return tcp_close_check::keep;
    return tcp_close_check::close;
}

void *tcp_loop_entry(void *arg) noexcept {
    run_loop(*static_cast<tcp_loop_state *>(arg));
    return nullptr;
}

