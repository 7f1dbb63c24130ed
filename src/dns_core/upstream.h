// upstream.h - asking the upstream resolvers: the limits and waits of a
// forward, the question key, the query that goes out and the check of its
// reply (upstream_query.cpp, plain functions over bytes), and one attempt's
// socket and query ID (upstream_socket.cpp). The forwarder (dns_dll) is the
// one path that asks; the engine only decides that a query must go.
// Included by dns_core.h at its end; nothing here is exported.
#pragma once

#include "dns_core.h"

// Upstream queries in flight at once in the forwarder (fewer when half the
// process's descriptor limit is lower); past it a query gets SERVFAIL at once.
inline constexpr int kMaxForwardsInFlight = 1024;
// One attempt waits for an upstream's answer at most this long before the
// next upstream is asked too (the forwarder's rules, with the least wait
// and the whole budget of a forward, are in dns_dll/forward_policy.h).
inline constexpr int kUpstreamTimeoutMs = 3000;

// --- upstream_query.cpp: over bytes --------------------------------------

// Reads the first question of msg (right after the header). 0 on success;
// -1 when it does not decode, its name holds a compression pointer, or its
// name is longer than 255 octets.
int32_t dns_parse_wire_question(const uint8_t *msg, int32_t len, wire_question *out);

// The in-zone CNAME records a forward may put before the upstream's answer
// at most (a longer chain gets the zone's answer alone).
inline constexpr int32_t kForwardChainCap = 1232;
// The question for a CNAME chain's target: the name at offset of msg (no
// compression pointer, at most 255 octets, lower case), with qtype and
// qclass. false when it does not read.
bool read_chain_target(const uint8_t *msg, int32_t len, int32_t offset, uint16_t qtype,
                       uint16_t qclass, wire_question *out);
// The longest query build_upstream_query writes: header, a name of at most
// 255 octets, QTYPE, QCLASS, and an OPT record with a COOKIE option.
inline constexpr int32_t kUpstreamQueryCap = kHeaderLen + kWireNameCap + 4 + 11 + 4 + 40;

// Writes the query that goes upstream for q under id: RD set (the upstreams
// are recursive resolvers), the name's letters in a random case (0x20, so
// a forged reply must also guess the case), and an OPT with payload 1232
// that carries a COOKIE option (RFC 7873): our client cookie for the
// upstream at address `upstream` (network order) on g_upstream_port, and the
// server cookie it last gave (dns_cookie.h). The length, or -1 when cap is
// too small.
int32_t build_upstream_query(const wire_question &q, uint16_t id, uint32_t upstream, uint8_t *out,
                             int32_t cap);
// Whether a datagram from the upstream (a connected socket has already
// checked its source address and port) is the answer to the query `sent`
// (from build_upstream_query): a whole header, QR set, opcode QUERY, the
// ID, QDCOUNT 1 and the question repeated byte for byte, letter case
// included (RFC 5452 section 3; a resolver echoes the case it was sent).
bool upstream_reply_acceptable(const uint8_t *msg, int32_t len, const uint8_t *sent,
                               int32_t sent_len);
// The whole check of a datagram from the upstream at address `upstream`
// (network order) on g_upstream_port: upstream_reply_acceptable, then its
// cookie (check_upstream_cookie, dns_cookie.h), keeping the server cookie
// it carries. answer: the reply to take apart; ignore: not the answer (a
// reply whose cookie is missing or wrong once the upstream has given one is
// a forgery, counted (upstream_cookie_drops, dns_cookie.h), and the real one may still
// come); badcookie: the upstream refused our server cookie and gave a new
// one, which the next query carries.
enum class upstream_verdict : uint8_t { answer, ignore, badcookie };
upstream_verdict check_upstream_reply(uint32_t upstream, const uint8_t *msg, int32_t len,
                                      const uint8_t *sent, int32_t sent_len);

// True when a query of this length may go upstream into a reply buffer of
// this capacity and some upstream is configured.
bool forwarding_possible(int32_t query_len, int32_t reply_cap);
// The end of a forward that no upstream answered, or that could not be
// started: the SERVFAIL for query, with an OPT when the query had one (edns,
// RFC 6891 section 7), over UDP and TCP alike. Its length, or -1. The caller
// counts it (forward_end_account, query_account.h).
int32_t forward_servfail(const uint8_t *query, int32_t query_len, uint8_t *reply,
                         int32_t reply_cap, const edns_info &edns);

// --- upstream_socket.cpp: the system's part of one attempt ----------------

// A non-blocking UDP socket bound to a random source port from 1024 to
// 65535 (RFC 5452 section 9.2) and connected to the upstream (network byte
// order) on g_upstream_port, so that only its datagrams arrive and an ICMP
// error is reported on the socket. Invalid when no socket can be made.
unique_fd open_upstream_socket(uint32_t upstream);
// A fresh random query ID for one attempt.
uint16_t new_query_id();
