// forward.cpp - asking the upstream resolvers: the query that goes out (RD,
// 0x20 letter case, EDNS), the check of what comes back, the sockets and
// random numbers, and the blocking way of asking the upstreams in turn.
//
// Everything but the blocking path and the socket opener is a plain function
// over bytes: no sockets, no threads, no allocation. The server's forwarder
// (dns_dll) drives the same pieces from its event loop.
#include "dns_core.h"
#include "monotonic_clock.h"
#include "io_result.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace {

// A header and at least the one byte of a root question name.
constexpr int32_t kMinForwardedQuery = kHeaderLen + 1;
// Source ports are drawn from 1024..65535, away from the privileged range.
constexpr uint32_t kFirstSourcePort = 1024;
constexpr uint32_t kSourcePortSpan = 65536 - kFirstSourcePort;
constexpr int32_t kOptLen = 11;

constexpr bool is_pointer(uint8_t b) { return (b & 0xC0) == 0xC0; }

// Copies the name at offset in its wire form, lower case, into out. Returns
// the offset just past the name, or -1 when the name runs past the message,
// takes more than 255 octets, or holds a compression pointer: nothing before
// the first question can be pointed at (RFC 1035 section 4.1.4), and the
// text decoder refuses the same names there.
int32_t copy_wire_name(const uint8_t *msg, int32_t len, int32_t offset, uint8_t *out,
                       int32_t *out_len) {
    int32_t pos = offset;
    int32_t used = 0;
    for (;;) {
        if (pos < 0 || pos >= len) return -1;
        const uint8_t b = msg[pos];
        if (is_pointer(b)) return -1;
        // The label (or the root) and its length byte must fit.
        if (b > len - pos - 1 || b + 1 > kWireNameCap - used) return -1;
        out[used] = b;
        for (int32_t i = 1; i <= b; ++i) {
            out[used + i] = static_cast<uint8_t>(ascii_lower(static_cast<char>(msg[pos + i])));
        }
        used += 1 + b;
        pos += 1 + b;
        if (b == 0) break;
    }
    *out_len = used;
    return pos;
}

// One attempt with one upstream on the calling thread: the query goes out,
// then datagrams are read until one is the answer and takes apart, the
// socket reports an ICMP error, or the attempt's time has passed.
int32_t ask_upstream_blocking(uint32_t upstream, const uint8_t *sent, int32_t sent_len,
                              uint8_t *buf, int32_t buf_cap, stored_answer *answer) {
    const unique_fd sock = open_upstream_socket(upstream);
    if (!sock.valid()) return -1;
    if (send(sock.get(), sent, static_cast<size_t>(sent_len), MSG_NOSIGNAL) < 0) return -1;
    const int64_t deadline = monotonic_ms() + kFirstUpstreamTimeoutMs;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return -1;
        pollfd p{sock.get(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t got = recv(sock.get(), buf, static_cast<size_t>(buf_cap), 0);
        if (got < 0) {
            if (would_block(errno) || errno == EINTR) continue;
            return -1;  // ECONNREFUSED and the like: nothing answers there
        }
        const auto len = static_cast<int32_t>(got);
        if (upstream_reply_acceptable(buf, len, sent, sent_len) &&
            store_upstream_reply(buf, len, answer) == 0) {
            return len;
        }
    }
}

// /dev/urandom as the second source, read without stdio so that nothing is
// allocated on the query path.
bool read_urandom(uint32_t *out) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t bytes[4];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ignore_result(close(fd));
    if (got != sizeof bytes) return false;
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

}  // namespace

int32_t dns_parse_wire_question(const uint8_t *msg, int32_t len, wire_question *out) {
    const int32_t at = copy_wire_name(msg, len, kHeaderLen, out->name, &out->name_len);
    if (at < 0 || len - at < 4) return -1;
    out->qtype = read_u16(msg + at);
    out->qclass = read_u16(msg + at + 2);
    return 0;
}

bool upstream_reply_acceptable(const uint8_t *msg, int32_t len, const uint8_t *sent,
                               int32_t sent_len) {
    dns_header hdr{};
    wire_question q{};
    if (dns_parse_header(msg, len, &hdr) != 0 || (hdr.flags & kFlagQr) == 0 ||
        (hdr.flags & kOpcodeMask) != 0 || hdr.qdcount != 1 || sent_len < kHeaderLen ||
        hdr.id != read_u16(sent) || dns_parse_wire_question(sent, sent_len, &q) != 0) {
        return false;
    }
    const int32_t question_len = q.name_len + 4;
    return len - kHeaderLen >= question_len &&
           std::memcmp(msg + kHeaderLen, sent + kHeaderLen, static_cast<size_t>(question_len)) == 0;
}

int32_t build_upstream_query(const wire_question &q, uint16_t id, uint8_t *out, int32_t cap) {
    const int32_t len = kHeaderLen + q.name_len + 4 + kOptLen;
    if (q.name_len < 1 || q.name_len > kWireNameCap || len > cap) return -1;
    write_u16(out, id);
    write_u16(out + 2, kFlagRd);
    write_u16(out + 4, 1);
    write_u16(out + 6, 0);
    write_u16(out + 8, 0);
    write_u16(out + 10, 1);
    // 0x20: every letter of the name gets a random case. The key holds the
    // name lower case, so a set bit makes a letter upper case. Length bytes
    // are copied as they are.
    uint8_t *name = out + kHeaderLen;
    uint32_t bits = 0;
    int32_t bits_left = 0;
    int32_t next_label = 0;
    for (int32_t i = 0; i < q.name_len; ++i) {
        uint8_t b = q.name[i];
        if (i == next_label) {
            next_label = i + 1 + b;
        } else if (b >= 'a' && b <= 'z') {
            if (bits_left == 0) {
                bits = qv_rand32();
                bits_left = 32;
            }
            if ((bits & 1u) != 0) b = static_cast<uint8_t>(b - 'a' + 'A');
            bits >>= 1;
            --bits_left;
        }
        name[i] = b;
    }
    uint8_t *at = name + q.name_len;
    write_u16(at, q.qtype);
    write_u16(at + 2, q.qclass);
    // OPT: root owner, payload 1232, extended RCODE 0, version 0, no flags,
    // no options (RFC 6891 section 6.1.2).
    const uint8_t opt[kOptLen] = {0, 0, kTypeOpt, kEdnsPayload >> 8, kEdnsPayload & 0xFF,
                                  0, 0, 0, 0, 0, 0};
    std::memcpy(at + 4, opt, sizeof opt);
    return len;
}

bool forwarding_possible(int32_t query_len, int32_t reply_cap) {
    return g_upstream_count.load(std::memory_order_acquire) > 0 &&
           query_len >= kMinForwardedQuery && query_len <= kMessageCap &&
           reply_cap >= kMessageCap;
}

unique_fd open_upstream_socket(uint32_t upstream) {
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return sock;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(kFirstSourcePort + qv_rand32() % kSourcePortSpan));
    if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        // The drawn port is taken: let the system choose one.
        local.sin_port = 0;
        if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
            sock.reset();
            return sock;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = upstream;
    to.sin_port = htons(g_upstream_port.load(std::memory_order_relaxed));
    if (connect(sock.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) sock.reset();
    return sock;
}

uint16_t new_query_id() { return static_cast<uint16_t>(qv_rand32() & 0xFFFFu); }

int32_t forward_servfail(const uint8_t *query, int32_t query_len, uint8_t *reply,
                         int32_t reply_cap) {
    stat_inc(g_stats.failures);
    return dns_build_servfail(query, query_len, reply, reply_cap);
}

uint32_t qv_rand32() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    if (read_urandom(&value)) return value;
    // rand gives at most 31 bits: the second draw supplies the lowest one.
    const auto high = static_cast<uint32_t>(std::rand());
    const auto low = static_cast<uint32_t>(std::rand());
    return (high << 1) | (low & 1u);
}

int32_t forward_to_upstreams_blocking(const uint8_t *query, int32_t query_len, uint8_t *reply,
                                      int32_t reply_cap, query_outcome *outcome) {
    wire_question q{};
    client_view client{};
    if (forwarding_possible(query_len, reply_cap) &&
        dns_parse_wire_question(query, query_len, &q) == 0 &&
        read_client_view(query, query_len, &client)) {
        uint8_t sent[kMessageCap];
        uint8_t buf[kMessageCap];
        stored_answer answer;
        // The count is read again after every attempt; acquire order pairs
        // with the release store that published the addresses below it.
        for (int32_t i = 0;
             i < std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams); ++i) {
            const uint32_t upstream =
                g_upstreams[static_cast<size_t>(i)].load(std::memory_order_relaxed);
            const int32_t sent_len = build_upstream_query(q, new_query_id(), sent, sizeof sent);
            if (sent_len < 0 ||
                ask_upstream_blocking(upstream, sent, sent_len, buf, sizeof buf, &answer) < 0) {
                continue;
            }
            cache_store(q, answer);
            const int32_t len = build_stored_reply(answer, client, 0, reply_cap, reply, reply_cap);
            if (len < 0) break;
            stat_inc(g_stats.forwarded);
            if (outcome != nullptr) *outcome = query_outcome::forwarded;
            return len;
        }
    }
    if (outcome != nullptr) *outcome = query_outcome::servfail;
    return dns_add_reply_opt(reply, reply_cap, forward_servfail(query, query_len, reply, reply_cap),
                             client.edns);
}

int32_t forward_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                      int32_t reply_cap, query_outcome *outcome) {
    wire_question q{};
    client_view client{};
    if (dns_parse_wire_question(query, query_len, &q) == 0 &&
        read_client_view(query, query_len, &client)) {
        const int32_t hit = cache_lookup(q, client, reply_cap, reply, reply_cap);
        if (hit > 0) {
            if (outcome != nullptr) *outcome = query_outcome::forwarded;
            return hit;
        }
    }
    return forward_to_upstreams_blocking(query, query_len, reply, reply_cap, outcome);
}
