// server.cpp - server start and stop, and the UDP receive-answer-send loop.
#include "dns_core.h"
#include "quorvane_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <new>

std::atomic<int> g_server_running{0};
std::atomic<int> g_server_sock{-1};
std::atomic<int> g_tcp_sock{-1};
std::atomic<int64_t> g_server_start_time{0};

namespace {

// Serialises dns_server_start and dns_server_stop; guards the thread handles.
std::mutex g_server_control_mutex;
pthread_t g_server_thread;
bool g_server_thread_valid = false;
pthread_t g_tcp_accept_thread;
bool g_tcp_accept_valid = false;

constexpr int kTcpBacklog = 8;

void set_int_option(int fd, int option, int value) {
    setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

void set_receive_timeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool parse_listen_address(const char *address, int port, sockaddr_in *out) {
    const char *text = (address == nullptr || address[0] == '\0') ? "0.0.0.0" : address;
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, text, &out->sin_addr) == 1;
}

unique_fd open_udp_socket(const sockaddr_in &addr) {
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    // No SO_REUSEADDR here: on Linux it lets two UDP sockets share a port,
    // so a second server would "start" beside a running one and take part
    // of its traffic. UDP has no TIME_WAIT, so a restart needs no option.
    // The 1-second receive time-out is a backstop: stop also wakes the
    // thread with shutdown(), so it never waits for the time-out.
    set_receive_timeout(sock.get(), 1);
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        sock.reset();
    return sock;
}

// Any failure here leaves the server UDP-only; it is not a start failure.
unique_fd open_tcp_listener(const sockaddr_in &addr) {
    const int saved = errno;
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.valid()) {
        set_int_option(sock.get(), SO_REUSEADDR, 1);
        if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(sock.get(), kTcpBacklog) != 0)
            sock.reset();
    }
    errno = saved;
    return sock;
}

// The query-log lock and the two report buffers are set up by the first
// start that finds them missing and kept for the life of the process.
bool ensure_report_buffers() {
    g_qlog_mutex_init.store(true, std::memory_order_release);
    if (g_json_stats.load() == nullptr)
        g_json_stats.store(new (std::nothrow) char[kJsonStatsCap]());
    if (g_json_qlog.load() == nullptr)
        g_json_qlog.store(new (std::nothrow) char[kJsonQlogCap]());
    return g_json_stats.load() != nullptr && g_json_qlog.load() != nullptr;
}

// Server threads start with every signal blocked, so the host's signal
// handlers and sigwait() always run on the host's own threads.
bool start_thread(pthread_t *thread, void *(*entry)(void *)) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int rc = pthread_create(thread, nullptr, entry, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc == 0;
}

void close_server_sockets() {
    const int udp = g_server_sock.exchange(-1);
    if (udp >= 0) close(udp);
    const int tcp = g_tcp_sock.exchange(-1);
    if (tcp >= 0) close(tcp);
}

int start_locked(const char *address, int port) {
    if (!g_initialized.load() || g_server_running.load() != 0 || g_server_thread_valid)
        return -1;
    if (port < 1 || port > 65535) return -1;
    sockaddr_in addr;
    if (!parse_listen_address(address, port, &addr)) {
        errno = EINVAL;
        return -1;
    }
    unique_fd udp = open_udp_socket(addr);
    if (!udp.valid()) return -1;
    if (!ensure_report_buffers()) {
        errno = ENOMEM;
        return -1;
    }
    unique_fd tcp = open_tcp_listener(addr);

    if (!forwarder_start()) {
        errno = EAGAIN;
        return -1;
    }
    g_server_sock.store(udp.release());
    g_tcp_sock.store(tcp.release());
    // Set before any thread exists, so both threads find it set.
    g_server_running.store(1);
    g_server_start_time.store(static_cast<int64_t>(time(nullptr)));

    if (!start_thread(&g_server_thread, server_thread_entry)) {
        g_server_running.store(0);
        g_server_start_time.store(0);
        forwarder_stop();
        close_server_sockets();
        errno = EAGAIN;
        return -1;
    }
    g_server_thread_valid = true;
    if (g_tcp_sock.load() < 0) return 0;
    if (start_thread(&g_tcp_accept_thread, tcp_accept_thread_entry)) {
        g_tcp_accept_valid = true;
    } else {
        const int tcp_fd = g_tcp_sock.exchange(-1);
        close(tcp_fd);
    }
    return 0;
}

// Clears the flag, wakes both threads with shutdown() (a blocked receive
// returns at once, and every later one too), joins them and only then closes
// the descriptors: closing first could let the host reuse a number that a
// server thread is still blocked on.
void stop_locked() {
    if (g_server_running.load() == 0 && !g_server_thread_valid) return;
    g_server_running.store(0);
    const int udp = g_server_sock.load();
    if (udp >= 0) shutdown(udp, SHUT_RD);
    const int tcp = g_tcp_sock.load();
    if (tcp >= 0) shutdown(tcp, SHUT_RDWR);
    // Forwards in flight end unanswered, before any socket they would answer
    // through is closed.
    forwarder_stop();
    if (g_server_thread_valid) {
        pthread_join(g_server_thread, nullptr);
        g_server_thread_valid = false;
    }
    if (g_tcp_accept_valid) {
        pthread_join(g_tcp_accept_thread, nullptr);
        g_tcp_accept_valid = false;
    }
    // No connection can start now that the accept thread is gone.
    tcp_stop_connections();
    close_server_sockets();
    g_server_start_time.store(0);
}

const char *client_text(const sockaddr_in &from, char (&buf)[INET_ADDRSTRLEN]) {
    if (inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf) == nullptr) return "?";
    return buf;
}

// Only a query whose first question decodes is logged, whether or not a
// reply goes out.
void log_datagram(const uint8_t *query, int32_t len, const sockaddr_in &from,
                  query_outcome outcome) {
    dns_question question;
    if (dns_parse_question(query, len, &question) != 0) return;
    char client[INET_ADDRSTRLEN];
    qlog_write(question, client_text(from, client), qlog_result_text(outcome));
}

// Datagrams taken from the socket in one receive call: under load this
// divides the cost of receiving by up to this much. Each is still answered
// and sent on its own, in order, before the next one is handled.
constexpr unsigned kUdpBatch = 32;

// The UDP thread's buffers. One UDP thread runs at a time, so they are static
// storage: nothing to obtain per query or per start.
struct udp_batch {
    std::array<std::array<uint8_t, kMessageCap>, kUdpBatch> query;
    std::array<sockaddr_in, kUdpBatch> from;
    std::array<iovec, kUdpBatch> iov;
    std::array<mmsghdr, kUdpBatch> received;
    std::array<uint8_t, kMessageCap> reply;

    // The receive overwrites the lengths, so they are set before every call.
    void prepare_receive() {
        for (unsigned i = 0; i < kUdpBatch; ++i) {
            iov[i] = {query[i].data(), kMessageCap};
            received[i] = {};
            received[i].msg_hdr.msg_name = &from[i];
            received[i].msg_hdr.msg_namelen = sizeof from[i];
            received[i].msg_hdr.msg_iov = &iov[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
    }
};
udp_batch g_udp_batch;

// RFC 1035 section 4.2.1: a UDP reply longer than 512 bytes is cut to 512
// with TC set, so that the client retries over TCP. The header counts stay
// as built.
}  // namespace

void send_udp_reply(int sock, uint8_t *reply, int32_t len, const sockaddr_in &to,
                    socklen_t to_len) {
    if (len > kUdpReplyLimit) {
        reply[2] |= static_cast<uint8_t>(kFlagTc >> 8);
        len = kUdpReplyLimit;
    }
    sendto(sock, reply, static_cast<size_t>(len), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr *>(&to), to_len);
}

namespace {

void serve_datagram(int sock, udp_batch &batch, unsigned i) {
    const auto len = static_cast<int32_t>(batch.received[i].msg_len);
    if (len <= 0) return;  // an empty datagram gets nothing
    const uint8_t *query = batch.query[i].data();
    const sockaddr_in &from = batch.from[i];
    uint8_t *reply = batch.reply.data();
    dns_question question;
    query_result result = answer_query(query, len, reply, kMessageCap, &from, question);
    if (result.action == query_action::forward) {
        forward_origin origin;
        origin.udp_fd = sock;
        origin.client = from;
        origin.client_len = batch.received[i].msg_hdr.msg_namelen;
        // The forwarder answers, and logs, when the forward ends.
        if (forwarder_submit(query, len, question, origin)) return;
        // Too many forwards in flight, or a stop under way.
        stat_inc(g_stats.failures);
        result.reply_len = dns_build_servfail(query, len, reply, kMessageCap);
        result.outcome = query_outcome::servfail;
    }
    log_datagram(query, len, from, result.outcome);
    if (result.reply_len >= 1)
        send_udp_reply(sock, reply, result.reply_len, from, batch.received[i].msg_hdr.msg_namelen);
}

bool server_running() { return g_server_running.load(std::memory_order_acquire) != 0; }

}  // namespace

void server_loop() {
    udp_batch &batch = g_udp_batch;
    const int sock = g_server_sock.load();
    while (server_running()) {
        batch.prepare_receive();
        // Waits (up to the 1-second time-out) for one datagram, then takes
        // whatever else is already queued. A longer datagram is cut to the
        // buffer by the receive.
        const int got = recvmmsg(sock, batch.received.data(), kUdpBatch, MSG_WAITFORONE,
                                 nullptr);
        if (got <= 0) continue;  // time-out, error or a stop
        for (unsigned i = 0; i < static_cast<unsigned>(got); ++i) {
            // A stop is noticed before each datagram, not after the batch.
            if (!server_running()) return;
            try {
                serve_datagram(sock, batch, i);
            } catch (...) {
                // One bad datagram never ends the service; the next is served.
            }
        }
    }
}

void *server_thread_entry(void *) {
    server_loop();
    return nullptr;
}

extern "C" int dns_server_start(const char *address, int port) {
    try {
        // Shared: dns_shutdown cannot run while the server is being started.
        std::shared_lock api(g_api_lock);
        std::lock_guard control(g_server_control_mutex);
        return start_locked(address, port);
    } catch (...) {
        return -1;
    }
}

// Takes no g_api_lock: dns_shutdown calls this while holding it exclusively.
extern "C" void dns_server_stop(void) {
    try {
        std::lock_guard control(g_server_control_mutex);
        stop_locked();
    } catch (...) {
        // Locking a std::mutex is the only step that can throw.
    }
}

extern "C" int dns_server_status(void) { return g_server_running.load() != 0 ? 1 : 0; }
