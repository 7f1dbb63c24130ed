// dns_cookie.cpp - DNS Cookies (RFC 7873, server cookies as RFC 9018 makes
// them): the COOKIE option of a query, our server cookie checked and made
// for the reply, and the client cookies we send upstream with the server
// cookies the upstreams give back.
//
// The server side is pure over its arguments but for the process secret
// and the wall clock; it allocates nothing, so it runs on the query path.
// The upstreams' server cookies are a small table under one leaf lock,
// taken once per upstream query and once per reply.
#include "dns_cookie.h"

#include "random_source.h"
#include "sync.h"
#include "wire_name.h"

#include <time.h>

#include <cstring>

namespace {

// A message walk skips owners as the query's walk does: a compression
// pointer ends the name where it stands.
constexpr name_rules kSkippedOwner{name_pointers::stop, 0, false};

sip_key random_key() {
    sip_key k;
    k.k0 = (static_cast<uint64_t>(qv_rand32()) << 32) | qv_rand32();
    k.k1 = (static_cast<uint64_t>(qv_rand32()) << 32) | qv_rand32();
    return k;
}

// Drawn once per process, on first use; a restart makes the cookies
// handed out before it invalid, which costs a client one fresh cookie.
const sip_key &server_secret() {
    static const sip_key key = random_key();
    return key;
}
const sip_key &client_secret() {
    static const sip_key key = random_key();
    return key;
}

uint32_t wall_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<uint32_t>(now.tv_sec);
}

void put_u64_le(uint8_t *out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The OPT record of a whole message: its TTL and RDATA. found false when it
// has none; false when a counted record is missing or cut short.
struct opt_view {
    bool found = false;
    uint32_t ttl = 0;
    const uint8_t *rdata = nullptr;
    int32_t rdlen = 0;
};
bool find_opt(const uint8_t *msg, int32_t len, opt_view *out) {
    wire_cursor c(msg, len);
    c.skip(4);
    const uint16_t qdcount = c.u16();
    const int32_t before_additional = c.u16() + c.u16();
    const int32_t total = before_additional + c.u16();
    for (int32_t i = 0; i < qdcount && c.ok(); ++i) {
        c.skip_name(kSkippedOwner);
        c.skip(4);
    }
    for (int32_t i = 0; i < total && c.ok(); ++i) {
        c.skip_name(kSkippedOwner);
        const uint16_t type = c.u16();
        c.skip(2);
        const uint32_t ttl = c.u32();
        const uint16_t rdlen = c.u16();
        const int32_t rdata = c.pos();
        c.skip(rdlen);
        if (!c.ok()) break;
        if (i >= before_additional && type == kTypeOpt && !out->found) {
            out->found = true;
            out->ttl = ttl;
            out->rdata = msg + rdata;
            out->rdlen = rdlen;
        }
    }
    return c.ok();
}

// The cookie option of a whole message into *edns; false when the message
// or its COOKIE option is malformed.
bool read_message_cookie(const uint8_t *msg, int32_t len, edns_info *edns, uint32_t *opt_ttl) {
    *edns = edns_info{};
    opt_view opt;
    if (!find_opt(msg, len, &opt)) return false;
    *opt_ttl = opt.ttl;
    return !opt.found || read_cookie_option(opt.rdata, opt.rdlen, edns);
}

}  // namespace

// --- the COOKIE option ----------------------------------------------------

bool read_cookie_option(const uint8_t *rdata, int32_t rdlen, edns_info *edns) {
    edns->cookie_len = 0;
    wire_cursor c(rdata, rdlen);
    while (c.ok() && c.pos() < rdlen) {
        const uint16_t code = c.u16();
        const uint16_t option_len = c.u16();
        const int32_t at = c.pos();
        c.skip(option_len);
        if (!c.ok()) break;
        if (code != kOptionCookie) continue;
        // RFC 7873 section 5.2.2: a client cookie alone, or with a server
        // cookie of 8 to 32 bytes; any other length is FORMERR.
        const int32_t server_len = option_len - kClientCookieLen;
        if (server_len != 0 &&
            (server_len < kMinServerCookieLen || server_len > kMaxServerCookieLen)) {
            return false;
        }
        std::memcpy(edns->cookie, rdata + at, option_len);
        edns->cookie_len = static_cast<uint8_t>(option_len);
        return true;
    }
    return true;
}

int32_t cookie_option_len(const edns_info &edns) {
    return edns.cookie_answer ? 4 + edns.cookie_len : 0;
}

int32_t write_cookie_option(uint8_t *out, int32_t cap, const edns_info &edns) {
    const int32_t n = cookie_option_len(edns);
    if (n > cap) return -1;
    if (n == 0) return 0;
    write_u16(out, kOptionCookie);
    write_u16(out + 2, edns.cookie_len);
    std::memcpy(out + 4, edns.cookie, edns.cookie_len);
    return n;
}

// --- server cookies ---------------------------------------------------------

void make_server_cookie(const sip_key &secret, const uint8_t *client_cookie,
                        const uint8_t *reserved, uint32_t timestamp, const uint8_t *ip,
                        int32_t ip_len, uint8_t out[kServerCookieLen]) {
    // The hash input (RFC 9018 section 4.4): client cookie, version,
    // reserved, timestamp, then the client's address.
    uint8_t input[kClientCookieLen + 8 + 16];
    std::memcpy(input, client_cookie, kClientCookieLen);
    input[8] = kServerCookieVersion;
    std::memcpy(input + 9, reserved, 3);
    write_u32(input + 12, timestamp);
    const int32_t n = ip_len > 16 ? 16 : (ip_len < 0 ? 0 : ip_len);
    if (n > 0) std::memcpy(input + 16, ip, static_cast<size_t>(n));
    std::memcpy(out, input + 8, 8);
    put_u64_le(out + 8, siphash24(secret, input, static_cast<size_t>(16 + n)));
}

bool server_cookie_matches(const sip_key &secret, const uint8_t *client_cookie,
                           const uint8_t *server, int32_t server_len, const uint8_t *ip,
                           int32_t ip_len) {
    if (server_len != kServerCookieLen || server[0] != kServerCookieVersion) return false;
    uint8_t expected[kServerCookieLen];
    make_server_cookie(secret, client_cookie, server + 1, read_u32(server + 4), ip, ip_len,
                       expected);
    // Not a secret compared byte by byte against a guess repeated at will:
    // the hash changes with every guess, so no early exit tells anything.
    return std::memcmp(expected + 8, server + 8, 8) == 0;
}

cookie_age age_of_cookie(uint32_t stamped, uint32_t now) {
    // Serial arithmetic: the difference read as a signed 32-bit number.
    const auto age = static_cast<int32_t>(now - stamped);
    if (age < -static_cast<int32_t>(kCookieMaxAhead) || age > static_cast<int32_t>(kCookieMaxAge)) {
        return cookie_age::expired;
    }
    return age > static_cast<int32_t>(kCookieRenewAge) ? cookie_age::worn : cookie_age::fresh;
}

void settle_cookie_at(edns_info &edns, const sip_key &secret, const uint8_t *ip,
                      int32_t ip_len, uint32_t now) {
    edns.server_cookie_valid = false;
    edns.cookie_answer = false;
    if (edns.cookie_len < kClientCookieLen) return;
    const uint8_t *server = edns.cookie + kClientCookieLen;
    const int32_t server_len = edns.cookie_len - kClientCookieLen;
    cookie_age age = cookie_age::expired;
    if (server_cookie_matches(secret, edns.cookie, server, server_len, ip, ip_len)) {
        age = age_of_cookie(read_u32(server + 4), now);
        edns.server_cookie_valid = age != cookie_age::expired;
    }
    // RFC 9018 section 4.3: a valid cookie under half an hour old is
    // handed back as it came; otherwise a fresh one, reserved bytes zero.
    if (age != cookie_age::fresh) {
        const uint8_t reserved[3] = {0, 0, 0};
        make_server_cookie(secret, edns.cookie, reserved, now, ip, ip_len,
                           edns.cookie + kClientCookieLen);
    }
    edns.cookie_len = kClientCookieLen + kServerCookieLen;
    edns.cookie_answer = true;
}

void settle_query_cookie(edns_info &edns, const sockaddr_in *client) {
    if (edns.cookie_len == 0) return;
    const uint8_t *ip = client != nullptr
                            ? reinterpret_cast<const uint8_t *>(&client->sin_addr.s_addr)
                            : nullptr;
    settle_cookie_at(edns, server_secret(), ip, client != nullptr ? 4 : 0, wall_seconds());
}

// --- client cookies to upstreams --------------------------------------------

namespace {

// What one upstream (address and port) gave: its latest server cookie.
struct upstream_cookie {
    bool used = false;
    uint32_t address = 0;
    uint16_t port = 0;
    uint8_t server_len = 0;
    uint8_t server[kMaxServerCookieLen] = {};
};
// Room for every upstream and as many that were set before them; past it
// the oldest entry goes, which only costs that upstream one reply to learn
// its cookie again.
constexpr size_t kUpstreamCookieSlots = 2 * kMaxUpstreams;

qv_mutex g_upstream_cookie_mutex;
std::array<upstream_cookie, kUpstreamCookieSlots> g_upstream_cookies
    GUARDED_BY(g_upstream_cookie_mutex);
size_t g_upstream_cookie_next GUARDED_BY(g_upstream_cookie_mutex) = 0;

upstream_cookie *find_upstream(uint32_t address, uint16_t port)
    REQUIRES(g_upstream_cookie_mutex) {
    for (upstream_cookie &u : g_upstream_cookies) {
        if (u.used && u.address == address && u.port == port) return &u;
    }
    return nullptr;
}

void client_cookie_for(uint32_t address, uint16_t port, uint8_t out[kClientCookieLen]) {
    uint8_t input[6];
    std::memcpy(input, &address, 4);
    write_u16(input + 4, port);
    put_u64_le(out, siphash24(client_secret(), input, sizeof input));
}

void remember_server_cookie(uint32_t address, uint16_t port, const uint8_t *server,
                            int32_t server_len) {
    exclusive_guard lock(g_upstream_cookie_mutex);
    upstream_cookie *u = find_upstream(address, port);
    if (u == nullptr) {
        u = &g_upstream_cookies[g_upstream_cookie_next];
        g_upstream_cookie_next = (g_upstream_cookie_next + 1) % kUpstreamCookieSlots;
        u->used = true;
        u->address = address;
        u->port = port;
    }
    std::memcpy(u->server, server, static_cast<size_t>(server_len));
    u->server_len = static_cast<uint8_t>(server_len);
}

}  // namespace

int32_t write_upstream_cookie(uint32_t address, uint16_t port, uint8_t *out, int32_t cap) {
    uint8_t data[kCookieDataCap];
    client_cookie_for(address, port, data);
    int32_t data_len = kClientCookieLen;
    {
        exclusive_guard lock(g_upstream_cookie_mutex);
        if (const upstream_cookie *u = find_upstream(address, port)) {
            std::memcpy(data + kClientCookieLen, u->server, u->server_len);
            data_len += u->server_len;
        }
    }
    if (4 + data_len > cap) return -1;
    write_u16(out, kOptionCookie);
    write_u16(out + 2, static_cast<uint16_t>(data_len));
    std::memcpy(out + 4, data, static_cast<size_t>(data_len));
    return 4 + data_len;
}

upstream_cookie_verdict check_upstream_cookie(uint32_t address, uint16_t port,
                                              const uint8_t *reply, int32_t len,
                                              const uint8_t *sent, int32_t sent_len) {
    edns_info asked;
    edns_info got;
    uint32_t sent_ttl = 0;
    uint32_t reply_ttl = 0;
    // A query without our cookie (none of ours) leaves nothing to check.
    if (!read_message_cookie(sent, sent_len, &asked, &sent_ttl) ||
        asked.cookie_len < kClientCookieLen) {
        return upstream_cookie_verdict::accept;
    }
    // RFC 7873 section 5.3: a malformed COOKIE option, or one whose client
    // cookie is not ours, is discarded.
    if (!read_message_cookie(reply, len, &got, &reply_ttl)) return upstream_cookie_verdict::spoofed;
    if (got.cookie_len == 0) {
        // An upstream that gave a server cookie sends one in every reply
        // after; one that never did may not support cookies at all.
        return asked.cookie_len > kClientCookieLen ? upstream_cookie_verdict::spoofed
                                                   : upstream_cookie_verdict::accept;
    }
    if (std::memcmp(got.cookie, asked.cookie, kClientCookieLen) != 0) {
        return upstream_cookie_verdict::spoofed;
    }
    if (got.cookie_len > kClientCookieLen) {
        remember_server_cookie(address, port, got.cookie + kClientCookieLen,
                               got.cookie_len - kClientCookieLen);
    }
    const bool badcookie = (reply_ttl >> 24) == kExtRcodeBadCookie &&
                           (read_u16(reply + 2) & 0xF) == kRcodeBadCookieLow;
    return badcookie ? upstream_cookie_verdict::badcookie : upstream_cookie_verdict::accept;
}

namespace {
std::atomic<uint64_t> g_upstream_cookie_drops{0};
}  // namespace

void count_upstream_cookie_drop() { stat_inc(g_upstream_cookie_drops); }
uint64_t upstream_cookie_drops() { return g_upstream_cookie_drops.load(std::memory_order_relaxed); }

void forget_upstream_cookies() {
    exclusive_guard lock(g_upstream_cookie_mutex);
    g_upstream_cookies.fill(upstream_cookie{});
    g_upstream_cookie_next = 0;
}
