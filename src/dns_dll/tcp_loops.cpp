// tcp_loops.cpp - the TCP loops' listening sockets, start and stop. Each loop
// has its own socket on the served address and port; with several, they
// share the port through SO_REUSEPORT, which the kernel spreads new
// connections over by their source address and port, as it does for the
// UDP workers' datagrams.
#include "tcp_conn.h"
#include "io_result.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

// A client may always queue many connections in the kernel while the loop
// is busy; the cap decides which of them are served.
constexpr int kTcpBacklog = kMaxTcpConnections;

// Held in static storage and never destroyed: a host may exit with the
// server running, and a loop must not meet destroyed state on the way out.
never_destroyed<std::array<tcp_loop_state, kMaxTcpThreads>> g_loops_storage;
std::array<tcp_loop_state, kMaxTcpThreads> &g_loops = g_loops_storage.get();
// Written by start and stop only, while no loop runs.
int g_loop_count = 0;     // listening sockets of this start
// Threads of this start: written by start and stop, read by reports.
std::atomic<int> g_loops_started{0};

tcp_loop_state &loop(int i) noexcept { return g_loops[static_cast<size_t>(i)]; }

unique_fd bind_tcp_listener(const sockaddr_in &addr, bool reuse_port) noexcept {
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    const int one = 1;
    ignore_result(setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one));
    if (reuse_port && setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
        return unique_fd{};
    if (!apply_bind_freebind(sock.get()) ||
        bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(sock.get(), kTcpBacklog) != 0)
        return unique_fd{};
    return sock;
}

// SO_REUSEPORT would also let a second server join the group, so, as for
// UDP, a socket without it is bound first: it fails on a port that anyone
// serves, and is closed again before the group binds.
int open_listeners(const sockaddr_in &addr, int count) noexcept {
    if (count == 1) {
        loop(0).listener = bind_tcp_listener(addr, false);
        return loop(0).listener.valid() ? 1 : 0;
    }
    if (!bind_tcp_listener(addr, false).valid()) return 0;
    for (int i = 0; i < count; ++i) {
        loop(i).listener = bind_tcp_listener(addr, true);
        if (!loop(i).listener.valid()) {
            for (int j = 0; j < i; ++j) loop(j).listener.reset();
            return 0;
        }
    }
    return count;
}

}  // namespace

tcp_loop_state &tcp_loop_at(int index) { return loop(index); }
int tcp_loop_count() { return g_loop_count; }
int tcp_loops_started() { return g_loops_started; }

void tcp_loop_wake(int index) { loop(index).epoll.wake(); }

bool tcp_listeners_open(const sockaddr_in &addr, int count) {
    const int saved = errno;
    if (count < 1 || count > kMaxTcpThreads) count = 1;
    g_loop_count = open_listeners(addr, count);
    errno = saved;
    g_tcp_sock.store(g_loop_count > 0 ? loop(0).listener.get() : -1);
    return g_loop_count > 0;
}

bool tcp_loops_run() {
    tcp_mailboxes_reset();
    tcp_slots_reset();
    tcp_set_cap_for_limits();
    g_loops_started = 0;
    for (int i = 0; i < g_loop_count; ++i) {
        tcp_loop_state &l = loop(i);
        l.index = i;
        l.open = 0;
        l.accept_resume_ms = 0;
        l.next_expiry_ms = 0;
        l.more_to_read.reset();
        l.waiting_count = 0;
        l.evictions_asked.store(false, std::memory_order_relaxed);
        if (!l.epoll.open()) break;
        if (!l.thread.start(tcp_loop_entry, &l)) {
            l.epoll.close();
            break;
        }
        ++g_loops_started;
    }
    // Loops that could not start leave their sockets to the ones that did:
    // the kernel sends no connection to a closed member of the group.
    for (int i = g_loops_started; i < g_loop_count; ++i) loop(i).listener.reset();
    return g_loops_started > 0;
}

void tcp_loops_request_stop() {
    for (int i = 0; i < g_loops_started; ++i) loop(i).epoll.request_stop();
}

void tcp_loops_join() {
    for (int i = 0; i < g_loops_started; ++i) loop(i).thread.join();
    // Every loop has closed its connections: their buffers go now.
    for (int i = 0; i < kMaxTcpConnections; ++i) tcp_conn_at(i).buffers.reset();
}

void tcp_loops_close() {
    for (int i = 0; i < kMaxTcpThreads; ++i) {
        loop(i).epoll.close();
        loop(i).listener.reset();
    }
    g_loops_started = 0;
    g_loop_count = 0;
    g_tcp_sock.store(-1);
}

int tcp_connections_open() { return g_tcp_conns_open.load(std::memory_order_relaxed); }
