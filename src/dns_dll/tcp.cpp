// tcp.cpp - DNS over TCP: the accept thread and one bounded thread per connection.
#include "dns_core.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

std::atomic<int> g_tcp_timeout_ms{5000};
std::atomic<uint64_t> g_tcp_accept_retries{0};

namespace {

constexpr int kAcceptPollMs = 500;
// After accept fails for want of descriptors or memory, wait this long
// before trying again instead of spinning on a listening socket that stays
// readable.
constexpr int kAcceptBackoffMs = 100;

enum slot_state : int { slot_free = 0, slot_busy = 1, slot_done = 2 };

// One served connection. The accept thread moves a slot from free to busy,
// its connection thread from busy to done, and the accept thread (reaping)
// or stop (after waking it) joins the thread and frees the slot.
struct tcp_slot {
    std::atomic<int> state{slot_free};
    pthread_t thread{};
    int fd = -1;  // guarded by g_tcp_fd_mutex
};

std::array<tcp_slot, kMaxTcpConnections> g_tcp_slots;
// Held while a connection descriptor is shut down by stop or closed by its
// thread, so stop never touches a number that has been closed and reused.
std::mutex g_tcp_fd_mutex;

int64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void set_io_timeouts(int fd, int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits until fd is ready for `events` or the deadline passes. One deadline
// covers all of the query's bytes (and another all of the reply's), so a
// peer that trickles one byte at a time cannot hold the connection past it.
bool wait_ready(int fd, short events, int64_t deadline_ms) {
    for (;;) {
        const int64_t left = deadline_ms - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Receives exactly len bytes. False when the peer closes, an error occurs or
// the deadline passes.
bool receive_exact(int fd, uint8_t *buf, size_t len, int64_t deadline_ms) {
    size_t got = 0;
    while (got < len) {
        if (!wait_ready(fd, POLLIN, deadline_ms)) return false;
        const ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
    }
    return true;
}

// MSG_NOSIGNAL: a peer that has hung up gives EPIPE here instead of a
// SIGPIPE that would end the host process.
void send_all(int fd, const uint8_t *buf, size_t len, int64_t deadline_ms) {
    size_t sent = 0;
    while (sent < len) {
        if (!wait_ready(fd, POLLOUT, deadline_ms)) return;
        const ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return;
        }
    }
}

void close_slot_fd(tcp_slot &slot) {
    std::lock_guard lock(g_tcp_fd_mutex);
    if (slot.fd >= 0) close(slot.fd);
    slot.fd = -1;
}

void join_and_free(tcp_slot &slot) {
    pthread_join(slot.thread, nullptr);
    slot.state.store(slot_free, std::memory_order_release);
}

// Joins the connection threads that have finished, so their slots serve
// new connections. Runs on the accept thread.
void reap_finished_connections() {
    for (tcp_slot &slot : g_tcp_slots)
        if (slot.state.load(std::memory_order_acquire) == slot_done) join_and_free(slot);
}

tcp_slot *find_free_slot() {
    for (tcp_slot &slot : g_tcp_slots)
        if (slot.state.load(std::memory_order_acquire) == slot_free) return &slot;
    return nullptr;
}

// Hands an accepted connection to a thread of its own. With every slot in
// use the connection is closed at once, without a reply.
void start_connection(int fd) {
    reap_finished_connections();
    tcp_slot *slot = find_free_slot();
    if (slot == nullptr) {
        close(fd);
        return;
    }
    {
        std::lock_guard lock(g_tcp_fd_mutex);
        slot->fd = fd;
    }
    slot->state.store(slot_busy, std::memory_order_release);
    // The accept thread runs with every signal blocked; its connection
    // threads inherit that mask.
    if (pthread_create(&slot->thread, nullptr, tcp_client_thread, slot) != 0) {
        close_slot_fd(*slot);
        slot->state.store(slot_free, std::memory_order_release);
    }
}

// Accept failures that say nothing about the listening socket itself: an
// interruption, a connection that ended before it was taken, or a network
// error that Linux passes on from the new connection (accept(2)). The loop
// goes on; any other failure ends the accept thread.
bool accept_error_is_transient(int err) {
    switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPERM: case EPROTO: case ENETDOWN:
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

bool running() { return g_server_running.load(std::memory_order_acquire) != 0; }

}  // namespace

void tcp_client_handle(int descriptor) {
    const int timeout_ms = g_tcp_timeout_ms.load(std::memory_order_relaxed);
    set_io_timeouts(descriptor, timeout_ms);
    const int64_t deadline = monotonic_ms() + timeout_ms;

    uint8_t message[kMessageCap];
    uint8_t reply[kMessageCap];
    uint8_t output[2 + kMessageCap];

    // RFC 1035 section 4.2.2 / RFC 7766 section 8: a two-byte big-endian
    // length, then the message.
    uint8_t prefix[2];
    if (!receive_exact(descriptor, prefix, sizeof prefix, deadline)) return;
    const uint16_t len = read_u16(prefix);
    if (len == 0 || len > kMessageCap) return;
    if (!receive_exact(descriptor, message, len, deadline)) return;

    // No client address: TCP clients never get internal addresses. The
    // reply goes out whole, never cut and never with TC.
    const int32_t reply_len = handle_query(message, len, reply, kMessageCap, nullptr);
    if (reply_len < 1 || reply_len > kMessageCap) return;
    write_u16(output, static_cast<uint16_t>(reply_len));
    std::copy(reply, reply + reply_len, output + 2);
    // The reply gets a time limit of its own: a query forwarded upstream can
    // take longer than the client was given to send it.
    send_all(descriptor, output, static_cast<size_t>(reply_len) + 2,
             monotonic_ms() + timeout_ms);
}

void *tcp_client_thread(void *arg) {
    tcp_slot &slot = *static_cast<tcp_slot *>(arg);
    int fd;
    {
        std::lock_guard lock(g_tcp_fd_mutex);
        fd = slot.fd;
    }
    try {
        tcp_client_handle(fd);
    } catch (...) {
        // The connection is closed below like any other that failed.
    }
    // Marked done before the close: once the peer sees the connection end,
    // the slot is already free to be reaped for the next connection.
    slot.state.store(slot_done, std::memory_order_release);
    close_slot_fd(slot);
    return nullptr;
}

void *tcp_accept_thread_entry(void *) {
    const int listener = g_tcp_sock.load();
    while (running()) {
        reap_finished_connections();
        pollfd p{listener, POLLIN, 0};
        const int r = poll(&p, 1, kAcceptPollMs);
        if (!running()) break;
        if (r <= 0) continue;  // time-out, or interrupted
        if ((p.revents & (POLLERR | POLLNVAL)) != 0) break;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            start_connection(fd);
        } else if (accept_error_is_exhaustion(errno)) {
            stat_inc(g_tcp_accept_retries);
            poll(nullptr, 0, kAcceptBackoffMs);
        } else if (accept_error_is_transient(errno)) {
            stat_inc(g_tcp_accept_retries);
        } else {
            break;  // the listening socket itself is unusable
        }
    }
    return nullptr;
}

void tcp_stop_connections() {
    for (tcp_slot &slot : g_tcp_slots) {
        if (slot.state.load(std::memory_order_acquire) == slot_free) continue;
        {
            // shutdown() wakes a thread blocked in poll, recv or send; it
            // then finds the connection ended and closes it.
            std::lock_guard lock(g_tcp_fd_mutex);
            if (slot.fd >= 0) shutdown(slot.fd, SHUT_RDWR);
        }
        join_and_free(slot);
    }
}

int tcp_connections_in_use() {
    int n = 0;
    for (const tcp_slot &slot : g_tcp_slots)
        if (slot.state.load(std::memory_order_acquire) != slot_free) ++n;
    return n;
}

// Connections are served by a thread each, which forwards inline: nothing
// reaches here yet.
void tcp_forward_done(const forward_origin &, const uint8_t *, int32_t) {}
