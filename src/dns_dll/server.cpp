// server.cpp - server start and stop: the sockets, the serving threads and
// the forwarder, brought up and taken down in a fixed order.
#include "front_end.h"
#include "update_message.h"
#include "update_serve.h"
#include "notify.h"
#include "options.h"
#include "tcp_transfer.h"
#include "quorvane_dns.h"
#include "xfr_policy.h"
#include "serial_state.h"
#include "zone_serial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <new>

std::atomic<int> g_server_running{0};
std::atomic<int> g_server_sock{-1};
std::atomic<int> g_tcp_sock{-1};
std::atomic<int64_t> g_server_start_time{0};

bool tcp_listening() noexcept { return g_tcp_sock.load(std::memory_order_relaxed) >= 0; }

bool apply_bind_freebind(int sock) {
    if (!g_bind_freebind.load(std::memory_order_relaxed)) return true;
    const int one = 1;
    return setsockopt(sock, IPPROTO_IP, IP_FREEBIND, &one, sizeof one) == 0;
}

namespace {

// Serialises dns_server_start and dns_server_stop.
qv_mutex g_server_control_mutex;
// Threads exist that stop must end: the UDP workers, perhaps the TCP loop.
bool g_threads_started GUARDED_BY(g_server_control_mutex) = false;
bool g_tcp_loop_started GUARDED_BY(g_server_control_mutex) = false;

bool parse_listen_address(const char *address, int port, sockaddr_in *out) {
    const char *text = (address == nullptr || address[0] == '\0') ? "0.0.0.0" : address;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

// The first start turns the query log and the reports on, for the life of
// the process.
void enable_reports() { g_qlog_enabled.store(true, std::memory_order_release); }

int configured_udp_threads() {
    const int n = g_udp_threads.load(std::memory_order_relaxed);
    return (n >= 1 && n <= kMaxUdpThreads) ? n : 1;
}

int configured_tcp_threads() {
    const int n = active_options().tcp_threads;
    return (n >= 1 && n <= kMaxTcpThreads) ? n : 1;
}

// Ends every serving thread, then the forwarder (which may still send on
// the UDP sockets), and only then closes the descriptors: closing first
// could let the host reuse a number that a server thread still uses.
void halt_and_close() REQUIRES(g_server_control_mutex) {
    g_server_running.store(0);
    udp_workers_wake();
    if (g_tcp_loop_started) tcp_loops_request_stop();
    udp_workers_join();
    if (g_tcp_loop_started) tcp_loops_join();
    g_tcp_loop_started = false;
    forwarder_stop();
    notify_stop();
    udp_workers_close();
    tcp_loops_close();
    options_end_serving();
    g_threads_started = false;
    g_server_start_time.store(0);
}

// The serial moves on at every start while transfers are on, and the state
// directory and the zone file keep it before any secondary can see it (a
// file that cannot take it is reported).
void start_transfers() {
    exclusive_guard writer(g_zone_write_mutex);
    tcp_transfers_attach();
    if (!transfers_starting()) return;
    bool has_file = false;
    {
        shared_guard zone(g_zone_lock);
        has_file = g_zone_file[0] != '\0';
    }
    if (has_file) save_zone_file_for_serial();
}

int start_locked(const char *address, int port) REQUIRES(g_server_control_mutex) {
    if (!g_initialized.load() || g_server_running.load() != 0 || g_threads_started) return -1;
    if (port < 1 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in addr;
    if (!parse_listen_address(address, port, &addr)) {
        errno = EINVAL;
        return -1;
    }
    if (!udp_workers_bind(addr, configured_udp_threads())) return -1;
    enable_reports();
    // Before any thread exists: the threads read the options without a lock.
    options_begin_serving();
    set_update_server(serve_update);
    tcp_listeners_open(addr, configured_tcp_threads());  // a failure leaves the server UDP-only
    start_transfers();

    // Set before any thread exists, so every thread finds it set.
    g_server_running.store(1);
    g_server_start_time.store(static_cast<int64_t>(time(nullptr)));
    g_threads_started = true;
    if (!forwarder_start() || !udp_workers_run()) {
        halt_and_close();
        errno = EAGAIN;
        return -1;
    }
    if (g_tcp_sock.load() >= 0) {
        g_tcp_loop_started = tcp_loops_run();
        if (!g_tcp_loop_started) tcp_loops_close();
    }
    // A sender that cannot start leaves the server serving without NOTIFY.
    notify_start(g_zone_serial.load(), addr);
    return 0;
}

void stop_locked() REQUIRES(g_server_control_mutex) {
    if (g_server_running.load() == 0 && !g_threads_started) return;
    halt_and_close();
    transfers_stopped();
    tcp_transfers_detach();
}

}  // namespace

extern "C" int dns_server_start(const char *address, int port) {
    try {
        if (refused_in_forked_child()) return -1;
        // Shared: dns_shutdown cannot run while the server is being started.
        shared_guard api(g_api_lock);
        exclusive_guard control(g_server_control_mutex);
        return start_locked(address, port);
    } catch (...) {
        return -1;
    }
}

// Takes no g_api_lock: dns_shutdown calls this while holding it exclusively.
extern "C" void dns_server_stop(void) {
    try {
        if (refused_in_forked_child()) return;
        exclusive_guard control(g_server_control_mutex);
        stop_locked();
    } catch (...) {
        // Nothing below throws; the C boundary catches all the same.
    }
}

extern "C" int dns_server_notify(void) {
    try {
        if (refused_in_forked_child()) return -1;
        exclusive_guard control(g_server_control_mutex);
        if (g_server_running.load() == 0) {
            errno = ENOTCONN;
            return -1;
        }
        const int targets = active_options().notify_count;
        if (targets > 0 && !notify_again(g_zone_serial.load())) {
            errno = EAGAIN;  // the sender could not start with the server
            return -1;
        }
        return targets;
    } catch (...) {
        return -1;
    }
}

// A forked child has none of the server's threads: nothing serves there.
extern "C" int dns_server_status(void) {
    if (refused_in_forked_child()) return 0;
    return g_server_running.load() != 0 ? 1 : 0;
}
