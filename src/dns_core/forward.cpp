// forward.cpp - the answer cache and the forwarding of queries to the upstream resolvers.
#include "dns_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

std::array<cache_entry, kCacheSlots> g_cache{};
int32_t g_cache_count = 0;
std::mutex g_cache_mutex;

namespace {

constexpr int32_t kHeaderLen = 12;
// A header and at least the one byte of a root question name.
constexpr int32_t kMinForwardedQuery = kHeaderLen + 1;
constexpr time_t kUpstreamTimeoutSeconds = 3;
// Source ports are drawn from 1024..65535, away from the privileged range.
constexpr uint32_t kFirstSourcePort = 1024;
constexpr uint32_t kSourcePortSpan = 65536 - kFirstSourcePort;
// RFC 2181 section 8: a TTL with the top bit set counts as 0.
constexpr uint32_t kMaxTtl = 0x7FFFFFFFu;

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool same_key(const cache_entry &entry, const dns_question &q) {
    return entry.qtype == q.qtype && entry.qclass == q.qclass &&
           std::strcmp(entry.name, q.name) == 0;
}

// Caller holds g_cache_mutex. The last entry in use fills the gap.
void remove_cache_entry(int32_t index) {
    --g_cache_count;
    if (index != g_cache_count) g_cache[index] = g_cache[g_cache_count];
}

// Copies a live entry for the question into reply with the client's ID and
// returns its length; -1 on a miss. An expired entry met on the way is
// removed (at most one per lookup).
int32_t serve_from_cache(const dns_question &q, uint16_t client_id, uint8_t *reply,
                         int32_t reply_cap) {
    const int64_t now = now_seconds();
    std::lock_guard lock(g_cache_mutex);
    for (int32_t i = 0; i < g_cache_count; ++i) {
        const cache_entry &entry = g_cache[i];
        if (!same_key(entry, q)) continue;
        if (now >= entry.expires) {
            remove_cache_entry(i);
            return -1;
        }
        stat_inc(g_stats.cache_hits);
        // A stored reply is never cut: one that does not fit the caller's
        // buffer is not served from here.
        if (entry.reply_len < kHeaderLen || entry.reply_len > reply_cap) return -1;
        std::memcpy(reply, entry.reply, static_cast<size_t>(entry.reply_len));
        write_u16(reply, client_id);
        return entry.reply_len;
    }
    return -1;
}

// Caller holds g_cache_mutex. When the cache is full, the entry that expires
// first (the lowest index among equals) makes room, live or not.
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

void store_in_cache(const dns_question &q, const uint8_t *reply, int32_t reply_len,
                    uint32_t ttl) {
    std::lock_guard lock(g_cache_mutex);
    cache_entry &entry = g_cache[claim_cache_slot()];
    copy_text(entry.name, sizeof entry.name, q.name);
    entry.qtype = q.qtype;
    entry.qclass = q.qclass;
    std::memcpy(entry.reply, reply, static_cast<size_t>(reply_len));
    entry.reply_len = reply_len;
    entry.expires = now_seconds() + static_cast<int64_t>(ttl);
}

// The TTL of the reply's first answer record, found by decoding its owner
// name (compressed or not); the default TTL when there is no such record,
// the record is cut short before its TTL, or the TTL is 0 or out of range.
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

// A UDP socket with the 3-second receive time-out, bound to a random source
// port (RFC 5452: port and ID together make a forged reply hard to place);
// -1 when no socket can be bound.
int open_upstream_socket() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval timeout{kUpstreamTimeoutSeconds, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(kFirstSourcePort + qv_rand32() % kSourcePortSpan));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0) return fd;

    // The drawn port is taken: let the system choose one.
    local.sin_port = 0;
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bound_len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The checks a datagram must pass to count as the upstream's answer, in
// order: right sender, a whole header, a response to our ID, and our question
// repeated (RFC 5452 section 3: all of these must match before a reply is used).
bool is_acceptable_reply(const uint8_t *msg, int32_t len, const sockaddr_in &from,
                         socklen_t from_len, uint32_t upstream, uint16_t port, uint16_t id,
                         const dns_question &q) {
    if (from_len < static_cast<socklen_t>(sizeof from) || from.sin_family != AF_INET ||
        from.sin_addr.s_addr != upstream || from.sin_port != htons(port)) {
        return false;
    }
    if (len < kHeaderLen) return false;
    dns_header hdr{};
    if (dns_parse_header(msg, len, &hdr) != 0 || (hdr.flags & kFlagQr) == 0 || hdr.id != id) {
        return false;
    }
    dns_question answered{};
    if (dns_parse_question(msg, len, &answered) != 0) return false;
    return ascii_iequal(answered.name, q.name) && answered.qtype == q.qtype &&
           answered.qclass == q.qclass;
}

// One attempt with one upstream: send the query under a fresh ID and wait
// for an acceptable reply in reply. Returns its length, or -1.
int32_t ask_upstream(uint32_t upstream, uint16_t port, uint8_t *send_buf, int32_t send_len,
                     uint8_t *reply, int32_t reply_cap, const dns_question &q) {
    unique_fd sock(open_upstream_socket());
    if (!sock.valid()) return -1;

    const uint16_t id = static_cast<uint16_t>(qv_rand32() & 0xFFFFu);
    write_u16(send_buf, id);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = upstream;
    to.sin_port = htons(port);
    if (sendto(sock.get(), send_buf, static_cast<size_t>(send_len), 0,
               reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0) {
        return -1;
    }
    // Unacceptable datagrams are dropped; each receive waits afresh.
    for (;;) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = recvfrom(sock.get(), reply, static_cast<size_t>(reply_cap), 0,
                                     reinterpret_cast<sockaddr *>(&from), &from_len);
        if (got <= 0) return -1;
        const auto len = static_cast<int32_t>(got);
        if (is_acceptable_reply(reply, len, from, from_len, upstream, port, id, q)) return len;
    }
}

// Tries the upstreams in turn; returns the first accepted reply's length, or
// -1 when none answered, none is configured, or the buffers do not allow it.
int32_t forward_to_upstreams(const uint8_t *query, int32_t query_len, uint8_t *reply,
                             int32_t reply_cap, const dns_question &q) {
    if (query_len < kMinForwardedQuery || query_len > kMessageCap || reply_cap < kMessageCap) {
        return -1;
    }
    uint8_t send_buf[kMessageCap];
    std::memcpy(send_buf, query, static_cast<size_t>(query_len));
    const uint16_t port = g_upstream_port.load(std::memory_order_relaxed);
    // The count is read again after every attempt; acquire order pairs with
    // the release store that published the addresses below it.
    for (int32_t i = 0; i < std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams);
         ++i) {
        const uint32_t upstream = g_upstreams[static_cast<size_t>(i)].load(std::memory_order_relaxed);
        const int32_t len = ask_upstream(upstream, port, send_buf, query_len, reply, reply_cap, q);
        if (len > 0) return len;
    }
    return -1;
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

uint32_t qv_rand32() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    if (read_urandom(&value)) return value;
    // rand gives at most 31 bits: the second draw supplies the lowest one.
    const auto high = static_cast<uint32_t>(std::rand());
    const auto low = static_cast<uint32_t>(std::rand());
    return (high << 1) | (low & 1u);
}

int32_t forward_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                      int32_t reply_cap, const dns_header &hdr, const dns_question &q,
                      query_outcome *outcome) {
    int32_t len = serve_from_cache(q, hdr.id, reply, reply_cap);
    if (len < 0) {
        len = forward_to_upstreams(query, query_len, reply, reply_cap, q);
        if (len > 0) {
            stat_inc(g_stats.forwarded);
            const uint32_t ttl = ttl_for_cache(reply, len);
            // The reply goes back as the upstream sent it but for the ID.
            write_u16(reply, hdr.id);
            if (len <= kMessageCap) store_in_cache(q, reply, len, ttl);
        }
    }
    if (len > 0) {
        if (outcome != nullptr) *outcome = query_outcome::forwarded;
        return len;
    }
    stat_inc(g_stats.failures);
    if (outcome != nullptr) *outcome = query_outcome::servfail;
    return dns_build_servfail(query, query_len, reply, reply_cap);
}
