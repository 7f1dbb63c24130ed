// udp_workers.cpp - the UDP server threads: each with its own socket on the
// listening address and port, receiving, answering and replying in batches.
#include "answer_latency.h"
#include "front_end.h"
#include "io_result.h"
#include "rate_limit.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace {

struct udp_worker {
    unique_fd sock;
    pthread_t thread{};
    bool started = false;
};

// Written by start and stop only, which the server-control mutex serialises,
// and read by a worker only through the descriptor it is started with.
never_destroyed<std::array<udp_worker, kMaxUdpThreads>> g_workers_storage;
std::array<udp_worker, kMaxUdpThreads> &g_workers = g_workers_storage.get();
int g_worker_count = 0;

// Datagrams taken from the socket in one receive call and answered with one
// send call: under load this divides the cost of the two system calls by up
// to this much. A stop waits for at most one batch.
constexpr unsigned kUdpBatch = 32;
constexpr int kUdpReceiveBuffer = 1 << 20;

// One worker's buffers, on its own stack (about 260 KB): nothing shared,
// nothing obtained per query or per start.
struct udp_batch {
    std::array<std::array<uint8_t, kMessageCap>, kUdpBatch> query;
    std::array<std::array<uint8_t, kMessageCap>, kUdpBatch> reply;
    std::array<sockaddr_in, kUdpBatch> from;
    std::array<iovec, kUdpBatch> query_iov;
    std::array<iovec, kUdpBatch> reply_iov;
    std::array<mmsghdr, kUdpBatch> received;
    std::array<mmsghdr, kUdpBatch> replies;
    unsigned reply_count = 0;
    int64_t received_ns = 0;  // when the receive returned (answer_latency.h)
    // The questions, and the query-log entries of the batch's queries
    // answered here, written once the batch is answered (with its one clock
    // reading for the latency) and before its replies go out.
    std::array<dns_question, kUdpBatch> question;
    struct log_entry {
        unsigned index;
        query_outcome outcome;
        qlog_facts facts;
    };
    std::array<log_entry, kUdpBatch> log;
    unsigned log_count = 0;
    bool logging = false;  // qlog_wanted() at the batch's start

    udp_batch() {
        for (unsigned i = 0; i < kUdpBatch; ++i) {
            query_iov[i] = {query[i].data(), kMessageCap};
            received[i] = {};
            received[i].msg_hdr.msg_name = &from[i];
            received[i].msg_hdr.msg_namelen = sizeof from[i];
            received[i].msg_hdr.msg_iov = &query_iov[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
    }
    // The receive overwrites the address lengths of the entries it fills.
    void prepare_receive(unsigned used) noexcept {
        for (unsigned i = 0; i < used; ++i) received[i].msg_hdr.msg_namelen = sizeof from[i];
        reply_count = 0;
        log_count = 0;
    }
    void add_log(unsigned i, query_outcome outcome, const query_account &account,
                 const edns_info &edns) noexcept {
        if (!logging) return;
        log[log_count++] = {i, outcome, qlog_facts_of(account, edns, query_transport::udp, 0)};
    }
    void write_log(int64_t answered_ns) noexcept {
        const uint32_t latency_us = qlog_latency_us(answered_ns - received_ns);
        for (unsigned k = 0; k < log_count; ++k) {
            log[k].facts.latency_us = latency_us;
            qlog_write_client(question[log[k].index], from[log[k].index], log[k].outcome,
                              log[k].facts);
        }
    }
    void add_reply(unsigned i, int32_t len) noexcept {
        reply_iov[reply_count] = {reply[i].data(), static_cast<size_t>(len)};
        mmsghdr &m = replies[reply_count++];
        m = {};
        m.msg_hdr.msg_name = &from[i];
        m.msg_hdr.msg_namelen = received[i].msg_hdr.msg_namelen;
        m.msg_hdr.msg_iov = &reply_iov[reply_count - 1];
        m.msg_hdr.msg_iovlen = 1;
    }
};

// A UDP reply longer than the client takes (512 bytes, or its EDNS size) is
// cut to whole records with TC set, so that the client retries over TCP
// (RFC 1035 section 4.2.1, RFC 2181 section 9).
int32_t cut_for_udp(uint8_t *reply, int32_t len, int32_t limit) noexcept {
    return dns_truncate_for_udp(reply, len, limit);
}

// A reply cut to the client's size, then held to the response rate limit,
// which reads the reply as it would go out; a dropped one is not queued.
// A client that sent back a valid server cookie is no spoofed one: verified.
void queue_reply(udp_batch &batch, unsigned i, int32_t len, int32_t limit,
                 bool verified) noexcept {
    uint8_t *reply = batch.reply[i].data();
    len = cut_for_udp(reply, len, limit);
    if (len < 1) return;
    if (rrl_limit_reply(reply, &len, batch.from[i], verified) == rrl_action::drop) return;
    batch.add_reply(i, len);
}

// Sends the batch's replies in as few calls as the kernel allows. A reply
// that cannot be sent is skipped, like a failed sendto, and the rest go on.
void send_replies(int sock, udp_batch &batch) noexcept {
    unsigned done = 0;
    while (done < batch.reply_count) {
        const int sent = sendmmsg(sock, batch.replies.data() + done, batch.reply_count - done,
                                  MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            ++done;
        }
    }
}

// Every query that needs an upstream goes to the forwarder, which replies
// and logs when the forward ends. When it cannot take one, the client gets
// SERVFAIL at once.
void forward_or_fail(int sock, udp_batch &batch, unsigned i, int32_t len,
                     const dns_question &q, const query_result &result) noexcept {
    forward_origin origin;
    origin.udp_fd = sock;
    origin.client = batch.from[i];
    origin.client_len = batch.received[i].msg_hdr.msg_namelen;
    origin.received_ns = batch.received_ns;
    const uint8_t *query = batch.query[i].data();
    uint8_t *reply = batch.reply[i].data();
    if (forwarder_submit(query, len, q, origin, &result, reply)) return;
    const int32_t n = forward_servfail(query, len, reply, kMessageCap, result.edns);
    const query_account account = forward_end_account(q.qtype, reply, n, false);
    account_query(account, query_transport::udp);
    if (result.question_ok) batch.add_log(i, query_outcome::servfail, account, result.edns);
    if (n >= 1) queue_reply(batch, i, n, result.udp_limit, result.edns.server_cookie_valid);
}

void serve_datagram(int sock, udp_batch &batch, unsigned i) noexcept {
    const auto len = static_cast<int32_t>(batch.received[i].msg_len);
    if (len <= 0) return;  // an empty datagram gets nothing
    dns_question &q = batch.question[i];
    const query_result result = answer_query(batch.query[i].data(), len, batch.reply[i].data(),
                                             kMessageCap, &batch.from[i], q);
    if (result.action == query_action::forward) {
        forward_or_fail(sock, batch, i, len, q, result);
        return;
    }
    // The one count of a query answered (or dropped) here; the forwarder
    // counts the ones it takes.
    account_query(result.account, query_transport::udp);
    // Only a query whose first question decodes is logged, whether or not
    // a reply goes out.
    if (result.question_ok) batch.add_log(i, result.outcome, result.account, result.edns);
    if (result.action == query_action::send && result.reply_len >= 1 &&
        result.reply_len <= kMessageCap)
        queue_reply(batch, i, result.reply_len, result.udp_limit,
                    result.edns.server_cookie_valid);
}

bool server_running() noexcept { return g_server_running.load(std::memory_order_acquire) != 0; }

void serve_udp(int sock) noexcept {
    udp_batch batch;
    unsigned used = kUdpBatch;
    while (server_running()) {
        batch.prepare_receive(used);
        // Waits (up to the 1-second time-out) for one datagram, then takes
        // whatever else is already queued. A longer datagram is cut to the
        // buffer by the receive.
        const int got = recvmmsg(sock, batch.received.data(), kUdpBatch, MSG_WAITFORONE,
                                 nullptr);
        used = got > 0 ? static_cast<unsigned>(got) : 0;
        if (got <= 0) continue;  // time-out, error or a stop
        if (!server_running()) return;
        batch.received_ns = monotonic_ns();
        batch.logging = qlog_wanted();
        for (unsigned i = 0; i < used; ++i) serve_datagram(sock, batch, i);
        // One reading, once the batch is answered, gives the latency of all
        // its replies, for the histogram and the log alike. The entries go in
        // before the replies leave: a client that has its reply finds its
        // query in the log.
        const bool timed = batch.reply_count > 0 || batch.log_count > 0;
        const int64_t answered_ns = timed ? monotonic_ns() : 0;
        batch.write_log(answered_ns);
        send_replies(sock, batch);
        if (batch.reply_count > 0)
            latency_observe(latency_path::local, answered_ns - batch.received_ns,
                            batch.reply_count);
    }
}

// The thread's entry. Nothing below it throws: the serving path allocates
// nothing and every function on it is noexcept.
void *worker_entry(void *arg) {
    serve_udp(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

void set_receive_timeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    ignore_result(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv));
}

// No SO_REUSEADDR here: on Linux it lets two UDP sockets share a port, so a
// second server would "start" beside a running one and take part of its
// traffic. UDP has no TIME_WAIT, so a restart needs no option. The 1-second
// receive time-out is a backstop: stop wakes the threads with shutdown().
unique_fd bind_udp_socket(const sockaddr_in &addr, bool reuse_port) {
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    const int one = 1;
    if ((reuse_port && setsockopt(sock.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) ||
        !apply_bind_freebind(sock.get())) {
        sock.reset();
        return sock;
    }
    set_receive_timeout(sock.get(), 1);
    // Room for a burst of queries while the thread answers the batch before
    // (the default holds a few hundred datagrams); the kernel caps it at
    // net.core.rmem_max, and a smaller buffer only means earlier drops.
    const int receive_buffer = kUdpReceiveBuffer;
    ignore_result(setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer));
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0)
        sock.reset();
    return sock;
}

}  // namespace

void send_udp_reply(int sock, uint8_t *reply, int32_t len, const sockaddr_in &to,
                    socklen_t to_len, int32_t limit, bool verified) {
    len = cut_for_udp(reply, len, limit);
    if (len < 1) return;
    if (rrl_limit_reply(reply, &len, to, verified) == rrl_action::drop) return;
    ignore_result(sendto(sock, reply, static_cast<size_t>(len), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr *>(&to), to_len));
}

// Several workers share the port through SO_REUSEPORT, which the kernel
// spreads datagrams over by their source address and port (one client's
// queries stay on one socket, in order). SO_REUSEPORT would also let a second
// server join the group, so a socket without it is bound first: it fails on
// a port that anyone serves, and is closed again before the group binds.
bool udp_workers_bind(const sockaddr_in &addr, int count) {
    if (count < 1 || count > kMaxUdpThreads) count = 1;
    g_worker_count = 0;
    if (count == 1) {
        // One socket without the option: the bind itself is the check.
        g_workers[0].sock = bind_udp_socket(addr, false);
        if (!g_workers[0].sock.valid()) return false;
    } else {
        if (!bind_udp_socket(addr, false).valid()) return false;
        for (int i = 0; i < count; ++i) {
            g_workers[static_cast<size_t>(i)].sock = bind_udp_socket(addr, true);
            if (!g_workers[static_cast<size_t>(i)].sock.valid()) {
                const int saved = errno;
                for (int j = 0; j < i; ++j) g_workers[static_cast<size_t>(j)].sock.reset();
                errno = saved;
                return false;
            }
        }
    }
    g_worker_count = count;
    g_server_sock.store(g_workers[0].sock.get());
    return true;
}

bool udp_workers_run() {
    for (int i = 0; i < g_worker_count; ++i) {
        udp_worker &w = g_workers[static_cast<size_t>(i)];
        void *arg = reinterpret_cast<void *>(static_cast<intptr_t>(w.sock.get()));
        w.started = start_server_thread(&w.thread, worker_entry, arg);
        if (!w.started) return false;
    }
    return true;
}

// shutdown() makes a blocked receive return at once, and every later one too.
// A receive that never waits, with a poll on the socket and a stop eventfd
// once it comes back empty, would stop the workers without this: measured,
// it costs about 7% more CPU per query with a worker per CPU, where workers
// often find their socket empty and then pay two calls more than the one
// blocking receive, so the blocking receive stays.
void udp_workers_wake() {
    for (int i = 0; i < g_worker_count; ++i) {
        const udp_worker &w = g_workers[static_cast<size_t>(i)];
        if (w.sock.valid()) shutdown(w.sock.get(), SHUT_RD);
    }
}

void udp_workers_join() {
    for (int i = 0; i < g_worker_count; ++i) {
        udp_worker &w = g_workers[static_cast<size_t>(i)];
        if (w.started) pthread_join(w.thread, nullptr);
        w.started = false;
    }
}

// Closed only after every thread that sends on them (the workers, the
// forwarder) has ended: closing first could let the host reuse a number that
// a server thread still uses.
void udp_workers_close() {
    g_server_sock.store(-1);
    for (int i = 0; i < g_worker_count; ++i) g_workers[static_cast<size_t>(i)].sock.reset();
    g_worker_count = 0;
}

int udp_workers_count() { return g_worker_count; }
