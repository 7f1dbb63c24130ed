// tcp_loop.cpp - DNS over TCP (RFC 7766): one thread runs an epoll loop over
// the listening socket and every connection; a connection carries any number
// of queries, sequential or pipelined, answered in the order they arrived.
#include "dns_core.h"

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

std::atomic<int> g_tcp_timeout_ms{5000};
std::atomic<int> g_tcp_idle_ms{10000};
std::atomic<uint64_t> g_tcp_accept_retries{0};

namespace {

// A client may always queue many connections in the kernel while the loop
// is busy; the cap below decides which of them are served.
constexpr int kTcpBacklog = kMaxTcpConnections;
// After accept fails for want of descriptors or memory, the listening socket
// is left alone this long instead of spinning on it while it stays readable.
constexpr int64_t kAcceptBackoffMs = 100;
// Replies gathered before one send: a burst of pipelined queries costs one
// receive and one send. A query is taken only while a reply of the largest
// size still fits, so this also bounds what a client that never reads can
// make the server hold.
constexpr size_t kOutputCap = 16384;
constexpr size_t kFramedMax = 2 + kMessageCap;
// A connection waits for at most one forwarded query; a connection that
// closes meanwhile leaves its mailbox claimed until the forwarder answers.
constexpr int kMailboxes = 2 * kMaxTcpConnections;
// The forwarder ends every forward within its upstreams' deadlines (3 s
// each); this only guards a connection against a reply that never comes.
constexpr int64_t kForwardBackstopMs = 60000;

// Receives one connection gets before the loop turns to the others: a
// client that keeps the socket full cannot hold up the rest.
constexpr int kReadsPerTurn = 4;

constexpr uint64_t kListenerTag = UINT64_MAX;
constexpr uint64_t kWakeTag = UINT64_MAX - 1;

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct tcp_conn {
    unique_fd fd;         // invalid when the slot is free
    uint64_t generation;  // tells this connection from earlier ones in the slot
    tcp_framer in;
    std::array<uint8_t, kOutputCap> out;
    size_t out_start;
    size_t out_end;
    bool readable;  // the socket may hold unread bytes (edge-triggered epoll)
    bool writable;  // the socket may take more bytes
    bool hung_up;   // the peer has ended its side: a receive will say so
    bool forward_waiting;
    bool closing;   // send what is pending, then close
    int64_t last_active_ms;
    uint64_t last_active_order;  // orders connections by their last activity
    int64_t query_since_ms;   // first byte of the query under way arrived; 0 if none
    int64_t output_since_ms;  // replies became pending; 0 if none
    int64_t forward_since_ms;
    uint64_t sequence;        // queries taken on this connection

    bool output_pending() const { return out_end > out_start; }
    size_t output_room() const { return kOutputCap - out_end; }
    // RFC 7766 section 6.2.3: only a connection with no query under way
    // counts as idle, for the idle time-out and for being closed to make
    // room.
    bool idle() const { return !in.holding() && !output_pending() && !forward_waiting; }
};

// Owned by the loop thread; the forwarder touches only the mailboxes.
never_destroyed<std::array<tcp_conn, kMaxTcpConnections>> g_conns_storage;
std::array<tcp_conn, kMaxTcpConnections> &g_conns = g_conns_storage.get();
std::atomic<int> g_conns_open{0};
uint64_t g_next_generation = 1;
uint64_t g_activity_order = 0;
// Connections that stopped at kReadsPerTurn with bytes still to read. The
// edge-triggered socket will not report them again, so the loop comes back
// to them itself.
std::bitset<kMaxTcpConnections> g_more_to_read;

enum mailbox_state : uint32_t { mailbox_free, mailbox_awaiting, mailbox_filling, mailbox_full };

// Where the forwarder leaves the reply to a TCP query. The loop claims one
// (free -> awaiting) before it submits; the forwarder fills it (awaiting ->
// filling -> full) and wakes the loop, which hands the reply on and frees it.
struct forward_mailbox {
    std::atomic<uint32_t> state{mailbox_free};
    // Written by the loop before the submit.
    int owner = -1;
    uint64_t generation = 0;
    // Written by the forwarder before the state becomes full.
    int32_t reply_len = -1;
    std::array<uint8_t, kMessageCap> reply;
};
never_destroyed<std::array<forward_mailbox, kMailboxes>> g_mailboxes_storage;
std::array<forward_mailbox, kMailboxes> &g_mailboxes = g_mailboxes_storage.get();

struct loop_state {
    unique_fd epoll;
    unique_fd wake;
    pthread_t thread{};
    bool accepting = false;
    int64_t accept_resume_ms = 0;  // accepts paused after exhaustion until then
};
never_destroyed<loop_state> g_loop_storage;
loop_state &g_loop = g_loop_storage.get();
std::atomic<int> g_wake_fd{-1};

bool running() { return g_server_running.load(std::memory_order_acquire) != 0; }

void close_conn(tcp_conn &c) {
    // A forward still waiting keeps its mailbox; the reply is dropped when
    // it comes, as the generation no longer matches.
    c.fd.reset();
    c.forward_waiting = false;
    g_conns_open.fetch_sub(1, std::memory_order_relaxed);
}

int claim_mailbox(int owner, uint64_t generation) {
    for (int i = 0; i < kMailboxes; ++i) {
        forward_mailbox &m = g_mailboxes[static_cast<size_t>(i)];
        if (m.state.load(std::memory_order_acquire) != mailbox_free) continue;
        m.owner = owner;
        m.generation = generation;
        m.reply_len = -1;
        m.state.store(mailbox_awaiting, std::memory_order_release);
        return i;
    }
    return -1;
}

void release_mailbox(int i) {
    g_mailboxes[static_cast<size_t>(i)].state.store(mailbox_free, std::memory_order_release);
}

void append_servfail(tcp_conn &c, const uint8_t *query, uint16_t len) {
    uint8_t *reply = c.out.data() + c.out_end + 2;
    const int32_t n = dns_build_servfail(query, len, reply, kMessageCap);
    if (n < 1 || n > kMessageCap) {
        c.closing = true;
        return;
    }
    write_u16(c.out.data() + c.out_end, static_cast<uint16_t>(n));
    c.out_end += 2 + static_cast<size_t>(n);
}

// A query the zone or the cache cannot answer goes to the forwarder; the
// connection takes no further query until its reply is in, which keeps the
// replies in the order of the queries.
void forward_query_of(int index, tcp_conn &c, const uint8_t *query, uint16_t len,
                      const dns_question &q) {
    const int box = claim_mailbox(index, c.generation);
    if (box >= 0) {
        forward_origin origin;
        origin.tcp = true;
        origin.tcp_slot = static_cast<uint32_t>(box);
        origin.tcp_generation = c.generation;
        origin.tcp_sequence = c.sequence;
        c.forward_waiting = true;
        c.forward_since_ms = c.last_active_ms;
        if (forwarder_submit(query, len, q, origin)) return;
        c.forward_waiting = false;
        release_mailbox(box);
    }
    stat_inc(g_stats.failures);
    append_servfail(c, query, len);
}

// Answers one query. The reply is built straight into the output buffer,
// behind its length prefix; it is never cut and never gets TC. No client
// address: TCP clients never get internal addresses. TCP queries are not
// logged.
void serve_message(int index, tcp_conn &c, const uint8_t *query, uint16_t len) {
    ++c.sequence;
    uint8_t *reply = c.out.data() + c.out_end + 2;
    dns_question q;
    const query_result r = answer_query(query, len, reply, kMessageCap, nullptr, q);
    switch (r.action) {
    case query_action::send:
        if (r.reply_len < 1 || r.reply_len > kMessageCap) {
            c.closing = true;
            return;
        }
        write_u16(c.out.data() + c.out_end, static_cast<uint16_t>(r.reply_len));
        c.out_end += 2 + static_cast<size_t>(r.reply_len);
        return;
    case query_action::forward:
        forward_query_of(index, c, query, len, q);
        return;
    case query_action::drop:
        break;
    }
    // Nothing to send (a message too short to answer): the connection ends
    // after the replies before it.
    c.closing = true;
}

// Sends pending replies. false when the connection failed and was closed.
bool flush(tcp_conn &c, int64_t now) {
    while (c.output_pending() && c.writable) {
        const ssize_t n = send(c.fd.get(), c.out.data() + c.out_start,
                               c.out_end - c.out_start, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_start += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.writable = false;
        } else {
            // MSG_NOSIGNAL: a peer that has hung up gives EPIPE here, not
            // a SIGPIPE that would end the host process.
            close_conn(c);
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
// for one more reply of the largest size.
void answer_held_queries(int index, tcp_conn &c) {
    while (!c.forward_waiting && !c.closing && c.output_room() >= kFramedMax) {
        const uint8_t *msg = nullptr;
        uint16_t len = 0;
        const tcp_framer::result r = c.in.next(&msg, &len);
        if (r == tcp_framer::result::need_more) return;
        if (r == tcp_framer::result::bad_length) {
            c.closing = true;  // a length of 0 or above 4096 ends the connection
            return;
        }
        c.query_since_ms = 0;
        try {
            serve_message(index, c, msg, len);
        } catch (...) {
            c.closing = true;
        }
    }
}

enum class read_result { got_bytes, nothing_now, ended };

read_result read_more(tcp_conn &c) {
    for (;;) {
        uint8_t *to = c.in.space();
        const size_t room = c.in.space_left();
        if (room == 0) return read_result::nothing_now;  // never after need_more
        const ssize_t n = recv(c.fd.get(), to, room, 0);
        if (n > 0) {
            c.in.commit(static_cast<size_t>(n));
            // A short read emptied the socket: the next bytes bring a new
            // edge, so no extra receive is spent to learn that it is empty.
            // The peer's end of the stream may have come with the same
            // edge, though, and no other edge follows it.
            if (static_cast<size_t>(n) < room && !c.hung_up) c.readable = false;
            return read_result::got_bytes;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.readable = false;
            return read_result::nothing_now;
        }
        // The peer closed (an unfinished query is dropped) or the
        // connection failed.
        return read_result::ended;
    }
}

// Moves one connection as far as it can go without waiting: send what is
// pending, answer what has arrived, receive more. Reading stops while
// replies are pending or a forward is waited for, so a client that never
// reads cannot make the server buffer without bound.
void pump(int index, int64_t now) {
    tcp_conn &c = g_conns[static_cast<size_t>(index)];
    if (!c.fd.valid()) return;  // closed earlier in this turn
    c.last_active_ms = now;
    c.last_active_order = ++g_activity_order;
    int reads = 0;
    for (;;) {
        if (!flush(c, now)) return;
        if (c.output_pending()) return;  // until the socket takes more
        if (c.closing) {
            close_conn(c);
            return;
        }
        if (c.forward_waiting) return;
        answer_held_queries(index, c);
        if (c.output_pending() || c.closing) continue;
        if (c.forward_waiting) return;
        if (!c.readable) break;
        if (reads++ == kReadsPerTurn) {
            g_more_to_read.set(static_cast<size_t>(index));
            break;
        }
        const read_result r = read_more(c);
        if (r == read_result::ended) {
            close_conn(c);
            return;
        }
        if (r == read_result::nothing_now) break;
    }
    // Each query's bytes have their own time limit from its first byte.
    if (c.in.holding()) {
        if (c.query_since_ms == 0) c.query_since_ms = now;
    } else {
        c.query_since_ms = 0;
    }
}

// The moment the connection is closed unless something happens first.
int64_t deadline_of(const tcp_conn &c) {
    const int64_t timeout = g_tcp_timeout_ms.load(std::memory_order_relaxed);
    if (c.output_pending()) return c.output_since_ms + timeout;
    if (c.forward_waiting) return c.forward_since_ms + kForwardBackstopMs;
    if (c.in.holding()) return c.query_since_ms + timeout;
    return c.last_active_ms + g_tcp_idle_ms.load(std::memory_order_relaxed);
}

// Closes connections past their deadline; returns the nearest deadline
// still ahead, or 0.
int64_t expire(int64_t now) {
    int64_t nearest = 0;
    for (tcp_conn &c : g_conns) {
        if (!c.fd.valid()) continue;
        const int64_t d = deadline_of(c);
        if (d <= now) {
            close_conn(c);
        } else if (nearest == 0 || d < nearest) {
            nearest = d;
        }
    }
    return nearest;
}

// A free slot, else the slot of the connection idle longest (closed for the
// newcomer), else -1: every connection has a query under way.
int slot_for_new_connection() {
    int victim = -1;
    for (int i = 0; i < kMaxTcpConnections; ++i) {
        const tcp_conn &c = g_conns[static_cast<size_t>(i)];
        if (!c.fd.valid()) return i;
        if (c.idle() && (victim < 0 || c.last_active_order <
                                           g_conns[static_cast<size_t>(victim)].last_active_order))
            victim = i;
    }
    if (victim >= 0) close_conn(g_conns[static_cast<size_t>(victim)]);
    return victim;
}

void open_conn(int index, int fd, int64_t now) {
    tcp_conn &c = g_conns[static_cast<size_t>(index)];
    c.fd = unique_fd(fd);
    c.generation = g_next_generation++;
    c.in.reset();
    c.out_start = c.out_end = 0;
    c.readable = false;
    c.writable = true;
    c.hung_up = false;
    c.forward_waiting = false;
    c.closing = false;
    c.last_active_ms = now;
    c.last_active_order = ++g_activity_order;
    c.query_since_ms = 0;
    c.output_since_ms = 0;
    c.forward_since_ms = 0;
    c.sequence = 0;
    g_conns_open.fetch_add(1, std::memory_order_relaxed);
    // Replies are whole messages: sending each at once (no Nagle delay)
    // keeps a pipelining client from waiting on its own acknowledgements.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(g_loop.epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) close_conn(c);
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
    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (accept_error_is_transient(err)) {
                stat_inc(g_tcp_accept_retries);
                continue;
            }
            set_listener_watched(false);
            if (accept_error_is_exhaustion(err)) {
                stat_inc(g_tcp_accept_retries);
                g_loop.accept_resume_ms = now + kAcceptBackoffMs;
            } else {
                g_loop.accepting = false;  // the listening socket itself is unusable
            }
            return;
        }
        const int index = slot_for_new_connection();
        if (index < 0) {
            close(fd);  // every connection has a query under way: refused
            continue;
        }
        open_conn(index, fd, now);
    }
}

// Hands the replies that the forwarder has left on to their connections.
void deliver_forward_replies(int64_t now) {
    for (forward_mailbox &m : g_mailboxes) {
        if (m.state.load(std::memory_order_acquire) != mailbox_full) continue;
        tcp_conn &c = g_conns[static_cast<size_t>(m.owner)];
        const bool current = c.fd.valid() && c.generation == m.generation && c.forward_waiting;
        if (current) {
            c.forward_waiting = false;
            if (m.reply_len >= 1 && m.reply_len <= kMessageCap) {
                // The room was kept free when the query was taken.
                write_u16(c.out.data() + c.out_end, static_cast<uint16_t>(m.reply_len));
                std::copy(m.reply.data(), m.reply.data() + m.reply_len,
                          c.out.data() + c.out_end + 2);
                c.out_end += 2 + static_cast<size_t>(m.reply_len);
            } else {
                c.closing = true;
            }
        }
        m.state.store(mailbox_free, std::memory_order_release);
        if (current) pump(m.owner, now);
    }
}

void drain_wake_fd() {
    uint64_t count;
    [[maybe_unused]] const ssize_t ignored = read(g_loop.wake.get(), &count, sizeof count);
}

// Until the nearest deadline of a connection or the end of an accept pause;
// stop and forward replies come through the wake descriptor.
int wait_ms(int64_t nearest, int64_t now) {
    const int64_t resume = g_loop.accept_resume_ms;
    if (resume != 0 && (nearest == 0 || resume < nearest)) nearest = resume;
    if (nearest == 0) return -1;
    const int64_t left = nearest - now;
    return left <= 0 ? 0 : static_cast<int>(left < 60000 ? left : 60000);
}

void handle_event(const epoll_event &ev, int64_t now) {
    if (ev.data.u64 == kListenerTag) {
        accept_connections(now);
        return;
    }
    if (ev.data.u64 == kWakeTag) {
        drain_wake_fd();
        deliver_forward_replies(now);
        return;
    }
    const int index = static_cast<int>(ev.data.u64);
    tcp_conn &c = g_conns[static_cast<size_t>(index)];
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
    int64_t nearest = 0;
    while (running()) {
        const int wait = g_more_to_read.any() ? 0 : wait_ms(nearest, now);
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
        nearest = expire(now);
    }
    // Stop closes every connection.
    for (tcp_conn &c : g_conns)
        if (c.fd.valid()) close_conn(c);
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
        setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
    // The forwarder of an earlier run has stopped: no mailbox is written now.
    for (forward_mailbox &m : g_mailboxes) m.state.store(mailbox_free);
    g_loop.epoll = unique_fd(epoll_create1(EPOLL_CLOEXEC));
    g_loop.wake = unique_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!g_loop.epoll.valid() || !g_loop.wake.valid()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(g_loop.epoll.get(), EPOLL_CTL_ADD, g_loop.wake.get(), &ev) != 0) return false;
    g_loop.accepting = true;
    g_loop.accept_resume_ms = 0;
    set_listener_watched(true);
    g_wake_fd.store(g_loop.wake.get(), std::memory_order_release);
    return start_server_thread(&g_loop.thread, loop_entry, nullptr);
}

void tcp_loop_wake() {
    const int fd = g_wake_fd.load(std::memory_order_acquire);
    const uint64_t one = 1;
    if (fd >= 0) [[maybe_unused]] const ssize_t ignored = write(fd, &one, sizeof one);
}

void tcp_loop_join() { pthread_join(g_loop.thread, nullptr); }

void tcp_loop_close() {
    g_wake_fd.store(-1, std::memory_order_release);
    g_loop.wake.reset();
    g_loop.epoll.reset();
    const int tcp = g_tcp_sock.exchange(-1);
    if (tcp >= 0) close(tcp);
}

int tcp_connections_open() { return g_conns_open.load(std::memory_order_relaxed); }

// Runs on the forwarder's thread (or inside forwarder_submit). It only
// copies the reply into the query's mailbox and wakes the loop; a reply for
// a mailbox that waits for nothing is dropped.
void tcp_forward_done(const forward_origin &origin, const uint8_t *reply, int32_t reply_len) {
    if (!origin.tcp || origin.tcp_slot >= static_cast<uint32_t>(kMailboxes)) return;
    forward_mailbox &m = g_mailboxes[origin.tcp_slot];
    uint32_t expected = mailbox_awaiting;
    if (!m.state.compare_exchange_strong(expected, mailbox_filling, std::memory_order_acquire))
        return;
    if (m.generation != origin.tcp_generation) {
        m.state.store(mailbox_awaiting, std::memory_order_release);
        return;
    }
    const bool fits = reply != nullptr && reply_len >= 1 && reply_len <= kMessageCap;
    if (fits) std::copy(reply, reply + reply_len, m.reply.data());
    m.reply_len = fits ? reply_len : -1;
    m.state.store(mailbox_full, std::memory_order_release);
    tcp_loop_wake();
}
