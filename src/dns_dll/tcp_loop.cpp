// tcp_loop.cpp - DNS over TCP (RFC 7766): one thread runs an epoll loop over
// the listening socket and every connection; a connection carries any number
// of queries, sequential or pipelined, and gets each reply as it is ready.
#include "tcp_conn.h"
#include "monotonic_clock.h"
#include "io_result.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <ctime>
#include <new>

std::atomic<int> g_tcp_timeout_ms{5000};
std::atomic<int> g_tcp_idle_ms{10000};
std::atomic<uint64_t> g_tcp_accept_retries{0};
std::atomic<tcp_stream_hook> g_tcp_stream_hook{nullptr};

namespace {

// A client may always queue many connections in the kernel while the loop
// is busy; the cap decides which of them are served.
constexpr int kTcpBacklog = kMaxTcpConnections;
// After accept fails for want of descriptors or memory, the listening socket
// is left alone this long instead of spinning on it while it stays readable.
constexpr int64_t kAcceptBackoffMs = 100;
// The forwarder ends every forward within its upstreams' deadlines (3 s
// each); this only guards a connection against a reply that never comes.
constexpr int64_t kForwardBackstopMs = 60000;
// Deadlines are looked for at most this often, so a busy loop does not walk
// every connection on every turn; a connection is closed at most this late.
constexpr int64_t kExpiryScanMs = 50;

// Connections accepted before the loop turns to the others (the listening
// socket is level-triggered, so the rest wait for the next turn). Without a
// bound, a flood of newcomers at the cap could close a connection that was
// accepted a moment ago, before its query had been read.
constexpr int kAcceptsPerTurn = 64;

// Receives one connection gets before the loop turns to the others: a
// client that keeps the socket full cannot hold up the rest.
constexpr int kReadsPerTurn = 4;

constexpr uint64_t kListenerTag = UINT64_MAX;
constexpr uint64_t kWakeTag = UINT64_MAX - 1;


// Connections that stopped at kReadsPerTurn with bytes still to read. The
// edge-triggered socket will not report them again, so the loop comes back
// to them itself.
std::bitset<kMaxTcpConnections> g_more_to_read;
uint64_t g_next_generation = 1;

struct loop_state {
    unique_fd epoll;
    unique_fd wake;
    pthread_t thread{};
    int64_t accept_resume_ms = 0;  // accepts paused after exhaustion until then
    int64_t next_expiry_ms = 0;    // when deadlines are next looked for
};
never_destroyed<loop_state> g_loop_storage;
loop_state &g_loop = g_loop_storage.get();
std::atomic<int> g_wake_fd{-1};

bool running() { return g_server_running.load(std::memory_order_acquire) != 0; }

// Sends pending replies. false when the connection failed and was closed.
bool flush(tcp_conn &c, int64_t now) {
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
void answer_held_queries(int index, tcp_conn &c) {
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
        try {
            tcp_serve_message(index, c, msg, len);
        } catch (...) {
            c.closing = true;
        }
    }
}

enum class read_result { got_bytes, nothing_now, ended, failed };

read_result read_more(tcp_conn &c) {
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
bool finished(const tcp_conn &c) {
    return c.closing && !c.output_pending() && c.forwards == 0 && !c.streaming;
}

// Moves one connection as far as it can go without waiting: send what is
// pending, take the forwarded replies that have come, answer what has
// arrived, receive more. Reading stops while replies are pending, so a
// client that never reads cannot make the server buffer without bound.
void pump(int index, int64_t now) {
    tcp_conn &c = tcp_conn_at(index);
    if (!c.fd.valid()) return;  // closed earlier in this turn
    c.last_active_ms = now;
    int reads = 0;
    for (;;) {
        if (!flush(c, now)) return;
        if (c.output_pending()) return;  // until the socket takes more
        if (!tcp_take_forward_replies(c)) {
            tcp_close_conn(c);
            return;
        }
        tcp_fill_from_stream(c);
        if (c.output_pending()) continue;
        if (finished(c)) {
            tcp_close_conn(c);
            return;
        }
        answer_held_queries(index, c);
        if (c.output_pending() || c.streaming || finished(c)) continue;
        if (c.closing || c.streaming || c.forwards == kTcpForwardsPerConnection) break;
        if (!c.readable) break;
        if (reads++ == kReadsPerTurn) {
            g_more_to_read.set(static_cast<size_t>(index));
            break;
        }
        const read_result r = read_more(c);
        if (r == read_result::failed) {
            tcp_close_conn(c);
            return;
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
}

// The moment the connection is closed unless something happens first: the
// earliest of the limits that apply to what is under way on it.
int64_t deadline_of(const tcp_conn &c) {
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

void expire(int64_t now) {
    for (int i = 0; i < g_tcp_cap; ++i) {
        tcp_conn &c = tcp_conn_at(i);
        if (c.fd.valid() && deadline_of(c) <= now) tcp_close_conn(c);
    }
}

void open_conn(int index, int fd, const sockaddr_in &peer, int64_t now) {
    tcp_conn &c = tcp_conn_at(index);
    if (!c.buffers) c.buffers.reset(new (std::nothrow) tcp_buffers);
    if (!c.buffers) {
        ignore_result(close(fd));  // no memory for one more connection: as if refused
        return;
    }
    c.fd = unique_fd(fd);
    c.generation = g_next_generation++;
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
    c.last_active_ms = now;
    tcp_note_progress(c);
    c.query_since_ms = 0;
    c.output_since_ms = 0;
    c.forward_since_ms = 0;
    g_tcp_conns_open.fetch_add(1, std::memory_order_relaxed);
    // Replies are whole messages: sending each at once (no Nagle delay)
    // keeps a pipelining client from waiting on its own acknowledgements.
    const int one = 1;
    ignore_result(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(g_loop.epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) tcp_close_conn(c);
}

// Accept failures that say nothing about the listening socket itself: an
// interruption, a connection that ended before it was taken, or a network
// error that Linux passes on from the new connection (accept(2)).
bool accept_error_is_transient(int err) {
    switch (err) {
    case EINTR: case ECONNABORTED: case EPERM: case EPROTO: case ENETDOWN:
    case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool accept_error_is_exhaustion(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void set_listener_watched(bool watched) {
    const int listener = g_tcp_sock.load();
    if (watched) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenerTag;
        epoll_ctl(g_loop.epoll.get(), EPOLL_CTL_ADD, listener, &ev);
    } else {
        epoll_ctl(g_loop.epoll.get(), EPOLL_CTL_DEL, listener, nullptr);
    }
}

void accept_connections(int64_t now) {
    const int listener = g_tcp_sock.load();
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (would_block(err)) return;
            if (accept_error_is_transient(err)) {
                stat_inc(g_tcp_accept_retries);
                continue;
            }
            set_listener_watched(false);
            if (accept_error_is_exhaustion(err)) {
                stat_inc(g_tcp_accept_retries);
                g_loop.accept_resume_ms = now + kAcceptBackoffMs;
            }  // otherwise the listening socket itself is unusable: it stays unwatched
            return;
        }
        // The listening socket is IPv4: a peer address of another size
        // (none at all) is not one this loop can limit or answer by.
        if (peer_len != sizeof peer || peer.sin_family != AF_INET) {
            ignore_result(close(fd));
            continue;
        }
        open_conn(tcp_slot_for(peer), fd, peer, now);
    }
}

void drain_wake_fd() {
    uint64_t count;
    ignore_result(read(g_loop.wake.get(), &count, sizeof count));
}

// Until deadlines are next looked for (while any connection is open) or
// the end of an accept pause; stop and forward replies come through the
// wake descriptor.
int wait_ms(int64_t now) {
    int64_t until = tcp_connections_open() > 0 ? g_loop.next_expiry_ms : 0;
    const int64_t resume = g_loop.accept_resume_ms;
    if (resume != 0 && (until == 0 || resume < until)) until = resume;
    if (until == 0) return -1;
    const int64_t left = until - now;
    return left <= 0 ? 0 : static_cast<int>(left < 60000 ? left : 60000);
}

void handle_event(const epoll_event &ev, int64_t now) {
    if (ev.data.u64 == kListenerTag) {
        accept_connections(now);
        return;
    }
    if (ev.data.u64 == kWakeTag) {
        drain_wake_fd();
        tcp_deliver_forward_replies(pump, now);
        return;
    }
    const int index = static_cast<int>(ev.data.u64);
    tcp_conn &c = tcp_conn_at(index);
    if (!c.fd.valid()) return;  // closed earlier in this batch of events
    // Errors and hang-ups are found by the next receive or send.
    if ((ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.readable = true;
    if ((ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) c.hung_up = true;
    if ((ev.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) c.writable = true;
    pump(index, now);
}

// Another turn for every connection that had more to read.
void pump_unfinished(int64_t now) {
    const std::bitset<kMaxTcpConnections> due = g_more_to_read;
    g_more_to_read.reset();
    for (size_t i = 0; i < due.size(); ++i)
        if (due.test(i)) pump(static_cast<int>(i), now);
}

void run_loop() {
    std::array<epoll_event, 64> events;
    int64_t now = monotonic_ms();
    while (running()) {
        const int wait = g_more_to_read.any() ? 0 : wait_ms(now);
        const int n = epoll_wait(g_loop.epoll.get(), events.data(),
                                 static_cast<int>(events.size()), wait);
        if (!running()) break;
        now = monotonic_ms();
        pump_unfinished(now);
        for (int i = 0; i < n; ++i) handle_event(events[static_cast<size_t>(i)], now);
        if (g_loop.accept_resume_ms != 0 && now >= g_loop.accept_resume_ms) {
            g_loop.accept_resume_ms = 0;
            set_listener_watched(true);
        }
        if (now >= g_loop.next_expiry_ms) {
            expire(now);
            g_loop.next_expiry_ms = now + kExpiryScanMs;
        }
    }
    // Stop closes every connection and gives their memory back.
    for (int i = 0; i < kMaxTcpConnections; ++i) {
        tcp_conn &c = tcp_conn_at(i);
        if (c.fd.valid()) tcp_close_conn(c);
        c.buffers.reset();
    }
    g_more_to_read.reset();
}

void *loop_entry(void *) {
    run_loop();
    return nullptr;
}

}  // namespace

bool tcp_listener_open(const sockaddr_in &addr) {
    const int saved = errno;
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.valid()) {
        const int one = 1;
        ignore_result(setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
        if (!apply_bind_freebind(sock.get()) ||
            bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(sock.get(), kTcpBacklog) != 0)
            sock.reset();
    }
    errno = saved;
    g_tcp_sock.store(sock.release());
    return g_tcp_sock.load() >= 0;
}

bool tcp_loop_run() {
    tcp_mailboxes_reset();
    tcp_set_cap_for_limits();
    g_loop.next_expiry_ms = 0;
    g_loop.epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
    g_loop.wake = unique_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!g_loop.epoll.valid() || !g_loop.wake.valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(g_loop.epoll.get(), EPOLL_CTL_ADD, g_loop.wake.get(), &ev) != 0) return false;
    g_loop.accept_resume_ms = 0;
    set_listener_watched(true);
    g_wake_fd.store(g_loop.wake.get(), std::memory_order_release);
    return start_server_thread(&g_loop.thread, loop_entry, nullptr);
}

void tcp_loop_wake() {
    const int fd = g_wake_fd.load(std::memory_order_acquire);
    const uint64_t one = 1;
    if (fd >= 0) ignore_result(write(fd, &one, sizeof one));
}

void tcp_loop_join() { pthread_join(g_loop.thread, nullptr); }

void tcp_loop_close() {
    g_wake_fd.store(-1, std::memory_order_release);
    g_loop.wake.reset();
    g_loop.epoll.reset();
    const int tcp = g_tcp_sock.exchange(-1);
    if (tcp >= 0) close(tcp);
}

int tcp_connections_open() { return g_tcp_conns_open.load(std::memory_order_relaxed); }
