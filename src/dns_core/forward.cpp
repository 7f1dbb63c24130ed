// forward.cpp - the answer cache, the checks and rules applied to upstream
// replies, and the blocking way of asking the upstream resolvers in turn.
//
// Everything but the blocking path and the socket opener is a plain function
// over bytes: no sockets, no threads, no allocation. The server's forwarder
// (dns_dll) drives the same pieces from its event loop.
#include "dns_core.h"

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

std::array<cache_entry, kCacheSlots> g_cache{};
int32_t g_cache_count = 0;
rw_lock g_cache_lock;

namespace {

constexpr int32_t kHeaderLen = 12;
// A header and at least the one byte of a root question name.
constexpr int32_t kMinForwardedQuery = kHeaderLen + 1;
// Source ports are drawn from 1024..65535, away from the privileged range.
constexpr uint32_t kFirstSourcePort = 1024;
constexpr uint32_t kSourcePortSpan = 65536 - kFirstSourcePort;
// RFC 2181 section 8: a TTL with the top bit set counts as 0.
constexpr uint32_t kMaxTtl = 0x7FFFFFFFu;
constexpr uint8_t kRdBit = kFlagRd >> 8;  // in the third byte of a message
constexpr uint8_t kTcBit = kFlagTc >> 8;

constexpr bool is_pointer(uint8_t b) { return (b & 0xC0) == 0xC0; }

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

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

bool same_key(const cache_entry &entry, const wire_question &q) {
    return entry.qtype == q.qtype && entry.qclass == q.qclass && entry.key_len == q.name_len &&
           std::memcmp(entry.key, q.name, static_cast<size_t>(q.name_len)) == 0;
}

int32_t find_entry(const wire_question &q) {
    for (int32_t i = 0; i < g_cache_count; ++i) {
        if (same_key(g_cache[i], q)) return i;
    }
    return -1;
}

// Caller holds g_cache_lock exclusively. The last entry in use fills the gap.
void remove_cache_entry(int32_t index) {
    --g_cache_count;
    if (index != g_cache_count) g_cache[index] = g_cache[g_cache_count];
}

// The first matching entry is removed if it has expired by now (another
// thread may have removed or replaced it since the shared scan).
void remove_if_expired(const wire_question &q, int64_t now) {
    std::lock_guard lock(g_cache_lock);
    const int32_t i = find_entry(q);
    if (i >= 0 && now >= g_cache[i].expires) remove_cache_entry(i);
}

// Caller holds g_cache_lock exclusively. When the cache is full, the entry
// that expires first (the lowest index among equals) makes room, live or not.
int32_t claim_cache_slot() {
    if (g_cache_count < kCacheSlots) return g_cache_count++;
    int32_t victim = 0;
    for (int32_t i = 1; i < kCacheSlots; ++i) {
        if (g_cache[i].expires < g_cache[victim].expires) victim = i;
    }
    const int32_t last = kCacheSlots - 1;
    if (victim != last) g_cache[victim] = g_cache[last];
    return last;
}

// One attempt with one upstream on the calling thread: the query goes out
// under a fresh ID, then datagrams are read until one is the answer, the
// socket reports an ICMP error, or 3 s have passed since the send.
int32_t ask_upstream_blocking(uint32_t upstream, uint8_t *send_buf, int32_t send_len,
                              uint8_t *reply, int32_t reply_cap, const wire_question &q) {
    const unique_fd sock = open_upstream_socket(upstream);
    if (!sock.valid()) return -1;
    const uint16_t id = new_query_id();
    write_u16(send_buf, id);
    if (send(sock.get(), send_buf, static_cast<size_t>(send_len), MSG_NOSIGNAL) < 0) return -1;
    const int64_t deadline = monotonic_ms() + kUpstreamTimeoutMs;
    for (;;) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return -1;
        pollfd p{sock.get(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return -1;
        if (ready <= 0) continue;
        const ssize_t got = recv(sock.get(), reply, static_cast<size_t>(reply_cap), 0);
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return -1;  // ECONNREFUSED and the like: nothing answers there
        }
        const auto len = static_cast<int32_t>(got);
        if (upstream_reply_acceptable(reply, len, id, q.name, q.name_len, q.qtype, q.qclass)) {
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
    close(fd);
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

bool upstream_reply_acceptable(const uint8_t *msg, int32_t len, uint16_t id,
                               const uint8_t *qname_wire, int32_t qname_len, uint16_t qtype,
                               uint16_t qclass) {
    dns_header hdr{};
    if (dns_parse_header(msg, len, &hdr) != 0 || (hdr.flags & kFlagQr) == 0 || hdr.id != id ||
        hdr.qdcount == 0) {
        return false;
    }
    wire_question answered{};
    if (dns_parse_wire_question(msg, len, &answered) != 0) return false;
    return answered.qtype == qtype && answered.qclass == qclass &&
           answered.name_len == qname_len &&
           std::memcmp(answered.name, qname_wire, static_cast<size_t>(qname_len)) == 0;
}

// The first answer record's owner is decoded (compressed or not) to find
// its TTL.
uint32_t ttl_for_cache(const uint8_t *msg, int32_t len) {
    const uint32_t fallback = static_cast<uint32_t>(g_default_ttl.load(std::memory_order_relaxed));
    dns_header hdr{};
    if (dns_parse_header(msg, len, &hdr) != 0 || hdr.qdcount == 0 || hdr.ancount == 0) {
        return fallback;
    }
    dns_question question{};
    if (dns_parse_question(msg, len, &question) != 0) return fallback;
    char owner[kNameCap];
    const int32_t fixed = dns_decode_name(msg, len, question.end, owner, sizeof owner);
    // TYPE (2) and CLASS (2) precede the 4-byte TTL.
    if (fixed < 0 || fixed > len || len - fixed < 8) return fallback;
    const uint32_t ttl = read_u32(msg + fixed + 4);
    return (ttl == 0 || ttl > kMaxTtl) ? fallback : ttl;
}

int32_t cache_lookup(const wire_question &q, const uint8_t *query, uint8_t *reply,
                     int32_t reply_cap) {
    const int64_t now = now_seconds();
    {
        std::shared_lock lock(g_cache_lock);
        const int32_t i = find_entry(q);
        if (i < 0) return -1;
        const cache_entry &entry = g_cache[i];
        if (now < entry.expires) {
            stat_inc(g_stats.cache_hits);
            // A stored reply is never cut: one that does not fit the
            // caller's buffer is not served from here.
            if (entry.reply_len < kHeaderLen || entry.reply_len > reply_cap) return -1;
            std::memcpy(reply, entry.reply, static_cast<size_t>(entry.reply_len));
            // The client's ID, and its own RD bit: the entry holds the
            // flags of whichever client's query filled it (RFC 1035 section
            // 4.1.1: RD is copied into the response).
            reply[0] = query[0];
            reply[1] = query[1];
            reply[2] = static_cast<uint8_t>((reply[2] & ~kRdBit) | (query[2] & kRdBit));
            return entry.reply_len;
        }
    }
    remove_if_expired(q, now);
    return -1;
}

void cache_store(const wire_question &q, const uint8_t *reply, int32_t reply_len, uint32_t ttl) {
    if (reply_len < kHeaderLen || reply_len > kMessageCap) return;
    std::lock_guard lock(g_cache_lock);
    // Forwards run side by side: clients asking the same name while it is
    // not cached are each forwarded, and the later answer replaces the
    // earlier one instead of filling another slot.
    const int32_t existing = find_entry(q);
    cache_entry &entry = g_cache[existing >= 0 ? existing : claim_cache_slot()];
    std::memcpy(entry.key, q.name, static_cast<size_t>(q.name_len));
    entry.key_len = q.name_len;
    entry.qtype = q.qtype;
    entry.qclass = q.qclass;
    std::memcpy(entry.reply, reply, static_cast<size_t>(reply_len));
    entry.reply_len = reply_len;
    entry.expires = now_seconds() + static_cast<int64_t>(ttl);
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
        sockaddr_in bound{};
        socklen_t bound_len = sizeof bound;
        if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
            getsockname(sock.get(), reinterpret_cast<sockaddr *>(&bound), &bound_len) != 0) {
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

void take_upstream_reply(uint8_t *reply, int32_t reply_len, uint16_t client_id,
                         const wire_question &q) {
    stat_inc(g_stats.forwarded);
    const uint32_t ttl = ttl_for_cache(reply, reply_len);
    write_u16(reply, client_id);
    // A truncated reply goes to the client, who retries over TCP; kept, it
    // would answer that retry too, cut, for its whole TTL.
    if ((reply[2] & kTcBit) != 0) return;
    cache_store(q, reply, reply_len, ttl);
}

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
    if (forwarding_possible(query_len, reply_cap) &&
        dns_parse_wire_question(query, query_len, &q) == 0) {
        uint8_t send_buf[kMessageCap];
        std::memcpy(send_buf, query, static_cast<size_t>(query_len));
        // The count is read again after every attempt; acquire order pairs
        // with the release store that published the addresses below it.
        for (int32_t i = 0;
             i < std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams); ++i) {
            const uint32_t upstream =
                g_upstreams[static_cast<size_t>(i)].load(std::memory_order_relaxed);
            const int32_t len =
                ask_upstream_blocking(upstream, send_buf, query_len, reply, reply_cap, q);
            if (len > 0) {
                take_upstream_reply(reply, len, read_u16(query), q);
                if (outcome != nullptr) *outcome = query_outcome::forwarded;
                return len;
            }
        }
    }
    if (outcome != nullptr) *outcome = query_outcome::servfail;
    return forward_servfail(query, query_len, reply, reply_cap);
}

int32_t forward_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                      int32_t reply_cap, query_outcome *outcome) {
    wire_question q{};
    if (query_len >= kHeaderLen && dns_parse_wire_question(query, query_len, &q) == 0) {
        const int32_t hit = cache_lookup(q, query, reply, reply_cap);
        if (hit > 0) {
            if (outcome != nullptr) *outcome = query_outcome::forwarded;
            return hit;
        }
    }
    return forward_to_upstreams_blocking(query, query_len, reply, reply_cap, outcome);
}
