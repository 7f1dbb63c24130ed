// http_server.cpp - the HTTP endpoint's event loop: one thread, a handful
// of non-blocking connections, one request and one reply each.
//
// Nothing here touches a serving thread: the pages read the library's
// reports (metrics, zone list, query log) from this thread, and no path
// changes anything.
#include "http_server.h"

#include "event_loop.h"
#include "http_request.h"
#include "monotonic_clock.h"
#include "status_page.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qvd {

namespace {

constexpr uint64_t kListenerTag = 1000;

struct http_conn {
    unique_fd fd;
    int64_t deadline_ms = 0;
    size_t received = 0;
    bool replying = false;
    bool draining = false;  // the reply is out; the rest of what the peer sends is dropped
    std::string reply;
    size_t sent = 0;
    std::array<char, kHttpRequestCap> head{};
};

struct http_state {
    event_loop loop;
    loop_thread thread;
    unique_fd listener;
    std::array<http_conn, kHttpMaxConnections> conns;
};

http_state &state() {
    static http_state s;
    return s;
}

void close_conn(http_conn &c) {
    if (!c.fd.valid()) return;
    state().loop.unwatch(c.fd.get());
    c.fd.reset();
    c.reply.clear();
    c.reply.shrink_to_fit();
    c.received = 0;
    c.sent = 0;
    c.replying = false;
    c.draining = false;
}

// After the reply: the peer's unread bytes (a head cut at the cap, a body)
// are read and dropped until it closes or its time is up. Closing with them
// unread would reset the connection, and the peer could lose the reply.
void drain(http_conn &c) {
    std::array<char, 4096> sink;
    for (;;) {
        const ssize_t n = recv(c.fd.get(), sink.data(), sink.size(), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
    }
    close_conn(c);
}

void finish_reply(http_conn &c, uint64_t tag) {
    c.reply.clear();
    c.reply.shrink_to_fit();
    c.replying = false;
    c.draining = true;
    if (shutdown(c.fd.get(), SHUT_WR) != 0 || !state().loop.rewatch(c.fd.get(), EPOLLIN, tag)) {
        close_conn(c);
        return;
    }
    drain(c);
}

// Sends what the socket takes; once all is sent, the connection is closed
// for writing and drained; closed at once when the peer is gone.
void push_reply(http_conn &c, uint64_t tag) {
    while (c.sent < c.reply.size()) {
        const ssize_t n = send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent,
                               MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_conn(c);
        return;
    }
    finish_reply(c, tag);
}

void start_reply(http_conn &c, std::string reply, uint64_t tag) {
    c.reply = std::move(reply);
    c.replying = true;
    if (!state().loop.rewatch(c.fd.get(), EPOLLOUT, tag)) {
        close_conn(c);
        return;
    }
    push_reply(c, tag);
}

int status_of(http_parse verdict) {
    switch (verdict) {
    case http_parse::bad_request: return 400;
    case http_parse::too_large: return 431;
    case http_parse::uri_too_long: return 414;
    case http_parse::not_allowed: return 405;
    case http_parse::version_not_supported: return 505;
    case http_parse::ok:
    case http_parse::need_more: break;
    }
    return 500;
}

void read_request(http_conn &c, uint64_t tag) {
    for (;;) {
        const size_t room = c.head.size() - c.received;
        if (room == 0) break;
        const ssize_t n = recv(c.fd.get(), c.head.data() + c.received, room, 0);
        if (n > 0) {
            c.received += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close_conn(c);  // closed, or reset, before a whole request came
        return;
    }
    http_request request;
    const http_parse verdict = parse_http_request(c.head.data(), c.received, &request);
    if (verdict == http_parse::need_more) return;
    if (verdict == http_parse::ok) start_reply(c, answer_request(request), tag);
    else start_reply(c, error_reply(status_of(verdict)), tag);
}

void accept_all() {
    http_state &s = state();
    for (;;) {
        const int fd = accept4(s.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors: the queue keeps the rest
        }
        unique_fd owned(fd);
        for (size_t i = 0; i < s.conns.size(); ++i) {
            http_conn &c = s.conns[i];
            if (c.fd.valid()) continue;
            if (!s.loop.watch(fd, EPOLLIN, i)) break;
            c.fd = std::move(owned);
            c.deadline_ms = monotonic_ms() + kHttpConnectionMs;
            break;
        }
        // owned still holds fd when every slot is busy: it closes here.
    }
}

int64_t next_deadline() {
    int64_t next = event_loop::kNoDeadline;
    for (const http_conn &c : state().conns)
        if (c.fd.valid() && c.deadline_ms < next) next = c.deadline_ms;
    return next;
}

void expire(int64_t now) {
    for (http_conn &c : state().conns)
        if (c.fd.valid() && c.deadline_ms <= now) close_conn(c);
}

void *http_thread(void *) {
    http_state &s = state();
    std::array<epoll_event, kHttpMaxConnections + 2> events{};
    while (!s.loop.stop_requested()) {
        const loop_wait w = s.loop.wait(events.data(), static_cast<int>(events.size()),
                                        next_deadline());
        if (s.loop.stop_requested() || w.ready < 0) break;
        for (int i = 0; i < w.ready; ++i) {
            const uint64_t tag = events[static_cast<size_t>(i)].data.u64;
            if (tag == kListenerTag) {
                accept_all();
                continue;
            }
            if (tag >= s.conns.size()) continue;
            http_conn &c = s.conns[tag];
            if (!c.fd.valid()) continue;
            if (c.draining) drain(c);
            else if (c.replying) push_reply(c, tag);
            else read_request(c, tag);
        }
        expire(monotonic_ms());
    }
    for (http_conn &c : s.conns) close_conn(c);
    return nullptr;
}

bool bind_listener(const listen_target &where, std::string *error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(where.port));
    const std::string address = where.address.empty() ? "0.0.0.0" : where.address;
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        *error = "bad HTTP listen address '" + address + "'";
        return false;
    }
    unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int one = 1;
    if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), 64) != 0) {
        *error = "cannot serve HTTP on " + address + ":" + std::to_string(where.port) + " (" +
                 std::strerror(errno) + ")";
        return false;
    }
    state().listener = std::move(fd);
    return true;
}

}  // namespace

bool choose_http_listen(const options &opts, const char *env, listen_target *where, bool *on,
                        std::string *error) {
    *on = false;
    const std::string text = opts.http_listen ? *opts.http_listen : (env != nullptr ? env : "");
    if (text.empty()) return true;
    // A port is asked for: the DNS port's default would collide with the
    // server's own.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !parse_listen(text, where)) {
        *error = "bad HTTP listen address '" + text +
                 "': expected a dotted IPv4 address and a port of 1..65535, as in "
                 "127.0.0.1:8053";
        return false;
    }
    *on = true;
    return true;
}

bool http_server_start(const listen_target &where, std::string *error) {
    http_state &s = state();
    if (!bind_listener(where, error)) return false;
    if (!s.loop.open() || !s.loop.watch(s.listener.get(), EPOLLIN, kListenerTag) ||
        !s.thread.start(http_thread, nullptr)) {
        *error = std::string("cannot start the HTTP thread (") + std::strerror(errno) + ")";
        s.loop.close();
        s.listener.reset();
        return false;
    }
    return true;
}

void http_server_stop() {
    http_state &s = state();
    if (!s.thread.running()) return;
    s.loop.request_stop();
    s.thread.join();
    s.loop.unwatch(s.listener.get());
    s.listener.reset();
    s.loop.close();
}

}  // namespace qvd
