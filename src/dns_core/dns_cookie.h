// dns_cookie.h - DNS Cookies (RFC 7873) with server cookies in the
// interoperable form of RFC 9018 (dns_cookie.cpp): the COOKIE option read
// from a query's OPT, the server cookie checked and made for the reply, the
// option bytes the reply's OPT carries, and the client side: a client
// cookie for each upstream, the server cookie each upstream gave, and the
// check that a reply echoes our client cookie.
#pragma once

#include "dns_core.h"
#include "keyed_hash.h"

#include <span>

inline constexpr uint16_t kOptionCookie = 10;  // EDNS option code (RFC 7873 section 4)
inline constexpr int32_t kClientCookieLen = 8;
inline constexpr int32_t kMinServerCookieLen = 8;
inline constexpr int32_t kMaxServerCookieLen = 32;
// The server cookie this server makes: version 1, 3 reserved bytes, a
// 32-bit timestamp and 8 bytes of SipHash-2-4 (RFC 9018 section 4).
inline constexpr int32_t kServerCookieLen = 16;
inline constexpr uint8_t kServerCookieVersion = 1;
// RFC 9018 section 4.3: a cookie is taken up to an hour after it was made
// and up to 5 minutes before (clocks of servers sharing a secret differ),
// and a new one is handed out once the one a client holds is half an hour old.
inline constexpr uint32_t kCookieMaxAge = 3600;
inline constexpr uint32_t kCookieMaxAhead = 300;
inline constexpr uint32_t kCookieRenewAge = 1800;
// The extended RCODE BADCOOKIE (RFC 7873 section 8): 23, of which the OPT's
// TTL carries the upper 8 bits and the header the lower 4.
inline constexpr uint8_t kExtRcodeBadCookie = 23 >> 4;
inline constexpr uint16_t kRcodeBadCookieLow = 23 & 0xF;
// A COOKIE option in an OPT record: code, length and the longest data.
inline constexpr int32_t kCookieOptionCap = 4 + kCookieDataCap;

// --- the COOKIE option ----------------------------------------------------

// Reads the options of an OPT record's RDATA (rdlen bytes at rdata) and
// copies the first COOKIE option's data into edns (cookie_len, cookie).
// false when that option is malformed (RFC 7873 section 5.2.2: shorter than
// a client cookie, a server cookie shorter than 8 or longer than 32 bytes),
// which is answered with FORMERR. Other options, a second COOKIE and an
// option that runs past the RDATA are left alone, as before.
bool read_cookie_option(const uint8_t *rdata, int32_t rdlen, edns_info *edns);

// Writes the reply's COOKIE option (code, length, data) at out when
// edns.cookie_answer: the client cookie and the server cookie that
// settle_query_cookie put behind it. The bytes written (0 without one), or
// -1 when cap is too small. The one place the reply's OPT gets its cookie.
int32_t write_cookie_option(uint8_t *out, int32_t cap, const edns_info &edns);
// The bytes write_cookie_option writes for edns.
int32_t cookie_option_len(const edns_info &edns);

// The reply's COOKIE option for edns (write_cookie_option), held on the
// stack for reply_tail::options: empty unless edns.cookie_answer. No
// allocation; the copy is the option's bytes alone.
class reply_cookie_option {
public:
    explicit reply_cookie_option(const edns_info &edns) noexcept
        : len_(write_cookie_option(bytes_, kCookieOptionCap, edns)) {}
    std::span<const uint8_t> bytes() const noexcept {
        return {bytes_, len_ > 0 ? static_cast<size_t>(len_) : 0};
    }

private:
    uint8_t bytes_[kCookieOptionCap];
    int32_t len_;
};

// --- server cookies (RFC 9018) ---------------------------------------------

// The server cookie for client_cookie (8 bytes) made at timestamp for the
// client address ip (4 bytes for IPv4, 16 for IPv6) under secret, with the
// reserved bytes as given: version, reserved, timestamp (big-endian), then
// SipHash-2-4 over client cookie | version | reserved | timestamp | address.
void make_server_cookie(const sip_key &secret, const uint8_t *client_cookie,
                        const uint8_t *reserved, uint32_t timestamp, const uint8_t *ip,
                        int32_t ip_len, uint8_t out[kServerCookieLen]);
// Whether server (server_len bytes) is a version 1 cookie this secret made
// for client_cookie and ip (its hash covers the reserved bytes as they came).
bool server_cookie_matches(const sip_key &secret, const uint8_t *client_cookie,
                           const uint8_t *server, int32_t server_len, const uint8_t *ip,
                           int32_t ip_len);
// How a cookie made at `stamped` stands at `now` (serial arithmetic, RFC
// 1982, so the wrap of the 32-bit clock in 2106 changes nothing).
enum class cookie_age : uint8_t { fresh, worn, expired };
cookie_age age_of_cookie(uint32_t stamped, uint32_t now);

// Checks the server cookie of a query that carried a COOKIE option
// (edns.cookie_len 8 or more) from ip at now under secret, and readies the
// reply's: a valid cookie less than half an hour old is echoed, any other
// (none, not ours, too old, from too far ahead, another form) is replaced
// by a fresh one. The query is answered either way: a missing or bad
// server cookie is not refused with BADCOOKIE (RFC 7873 sections 5.2.3 and
// 5.2.4 let a server answer normally), so clients without cookie state and
// clients after this server restarts are served at once. Sets
// server_cookie_valid and cookie_answer.
void settle_cookie_at(edns_info &edns, const sip_key &secret, const uint8_t *ip,
                      int32_t ip_len, uint32_t now);
// settle_cookie_at under the process's secret (drawn from getrandom on first
// use) and the wall clock, for client (nullptr: no address, as the tests'
// handler passes). Nothing when the query carried no COOKIE option.
void settle_query_cookie(edns_info &edns, const sockaddr_in *client);

// --- client cookies to upstreams (RFC 7873 section 5.1) ---------------------

// Writes the COOKIE option for a query to the upstream at address (network
// order) and port: our client cookie for that upstream (SipHash-2-4 of the
// upstream's address and port under the process's client secret, so each
// upstream sees its own and cannot link us across them), followed by the
// server cookie that upstream last gave. The bytes written, or -1 when cap
// is too small.
int32_t write_upstream_cookie(uint32_t address, uint16_t port, uint8_t *out, int32_t cap);
// The longest option write_upstream_cookie writes.
inline constexpr int32_t kUpstreamCookieOptionCap = kCookieOptionCap;

// What the cookie of an upstream's reply says (RFC 7873 section 5.3).
enum class upstream_cookie_verdict : uint8_t {
    accept,     // our client cookie echoed, or no cookie from an upstream that never gave one
    spoofed,    // no cookie or a wrong or malformed one: not from the upstream asked
    badcookie,  // BADCOOKIE with our client cookie: its new server cookie is kept, the reply is no answer
};
// Checks the reply (len bytes, a whole header) to the query `sent` (from
// build_upstream_query, which carries our client cookie and, once the
// upstream gave one, its server cookie) and keeps the server cookie it
// carries for the upstream at address and port. A reply without a cookie is
// taken only while the query went without a server cookie: once the
// upstream has given one, a reply must echo our client cookie.
upstream_cookie_verdict check_upstream_cookie(uint32_t address, uint16_t port,
                                              const uint8_t *reply, int32_t len,
                                              const uint8_t *sent, int32_t sent_len);
// Forgets every upstream's server cookie (the upstreams were set again).
void forget_upstream_cookies();
// Upstream replies dropped for their cookie since the process started.
void count_upstream_cookie_drop();
uint64_t upstream_cookie_drops();
