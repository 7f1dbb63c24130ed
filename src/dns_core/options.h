// options.h - the settings a host gives with dns_set_option: who may
// transfer the zone, whom to NOTIFY and from where, the TSIG key, the apex
// NS names and the SOA fields, the number of UDP and TCP threads, binding
// with IP_FREEBIND, the upstreams and forwarding, where and how the serial
// is kept, whether queries enter the query log, the log level, and the
// identity and NSID the server gives.
//
// Two copies: the pending one, which dns_set_option changes (refused while
// the server runs), and the active one, copied from it by server start
// before any server thread exists and read by those threads without a lock
// until server stop has joined them.
#pragma once

#include "address_block.h"
#include "dns_core.h"
#include "ipv4_block.h"
#include "rate_limit.h"
#include "log_lines.h"
#include "serial_state.h"
#include "server_identity.h"
#include "tsig.h"

#include <array>
#include <cstdint>

inline constexpr int kMaxTransferAllow = 32;
inline constexpr int kMaxNotifyTargets = 64;
inline constexpr int kMaxApexNs = 8;
inline constexpr uint16_t kNotifyDefaultPort = 53;
// The SOA timers unless the soa-* options say otherwise (RFC 1035 section
// 3.3.13; RFC 1912 section 2.2 gives the ranges).
inline constexpr uint32_t kSoaDefaultRefresh = 3600;
inline constexpr uint32_t kSoaDefaultRetry = 900;
inline constexpr uint32_t kSoaDefaultExpire = 1209600;
inline constexpr int kMaxUpdateAllow = 16;
inline constexpr int kMaxUpdateKeys = 4;

// update-allow: who may change the zone with a dynamic update. Off (no
// entry) by default. With key names listed, an update must be signed with
// one of them; with address blocks listed, it must come from one of them;
// with both, both hold.
struct update_policy {
    std::array<ipv4_block, kMaxUpdateAllow> blocks{};
    int32_t block_count = 0;
    // Key names, lower case, without the final dot.
    std::array<std::array<char, kNameCap>, kMaxUpdateKeys> keys{};
    int32_t key_count = 0;
    bool on() const { return block_count > 0 || key_count > 0; }
};

struct server_options {
    // transfer-allow; none by default: no source may transfer.
    std::array<ipv4_block, kMaxTransferAllow> transfer_allow{};
    int32_t transfer_allow_count = 0;
    // notify: where NOTIFY goes (address and port in network byte order).
    std::array<sockaddr_in, kMaxNotifyTargets> notify{};
    int32_t notify_count = 0;
    // tsig-key or tsig-key-file; name_len 0 when none.
    tsig_key key{};
    // ns: full names, lower case, without the final dot; none means the
    // default ns1.<domain>.
    std::array<std::array<char, kNameCap>, kMaxApexNs> ns{};
    int32_t ns_count = 0;
    // tcp-threads: 1..kMaxTcpThreads ("auto" is counted when it is set).
    int32_t tcp_threads = 1;
    // state-dir: an existing directory; "" when none (the default).
    std::array<char, kStateDirCap> state_dir{};
    // serial-scheme: counter (the default) or date.
    serial_scheme scheme = serial_scheme::counter;
    // query-log: whether queries (UDP and TCP) enter the query log ("on", the
    // default).
    bool query_log = true;
    // rrset-order: fixed (the default: table order) or cyclic (rotated per
    // query).
    bool rrset_cyclic = false;
    // recursion-allow: the clients that may use the answer cache and the
    // upstreams; loopback and the private and link-local ranges by default.
    recursion_acl recursion = default_recursion_acl();
    // rate-limit: UDP replies per second to one client network of one
    // answer class (0: no limit); rate-limit-slip: every Nth reply over it
    // goes out as a TC reply (0: none does); rate-limit-loopback: whether
    // loopback sources are limited too (off: they never are).
    uint32_t rate_limit = kRateLimitDefault;
    uint32_t rate_limit_slip = kRateLimitSlipDefault;
    bool rate_limit_loopback = false;
    // upstream: IPv4 resolvers in network byte order; none by default.
    std::array<uint32_t, kMaxUpstreams> upstreams{};
    int32_t upstream_count = 0;
    // forward: whether names outside the zone go to the upstreams ("on").
    bool forward = true;
    // udp-threads: 1..kMaxUdpThreads ("auto" is counted when it is set).
    int32_t udp_threads = 1;
    // freebind: IP_FREEBIND on the listening sockets ("off").
    bool freebind = false;
    // log-level: warning (the default) or info.
    log_level level = log_level::warning;
    // notify-source: the address NOTIFY leaves from, network byte order;
    // notify_source_set false means the listen address when it is not a
    // wildcard.
    in_addr notify_source{};
    bool notify_source_set = false;
    // soa-refresh, soa-retry, soa-expire, soa-minimum: the SOA's timers;
    // soa_minimum 0 means the default TTL, as before the option.
    uint32_t soa_refresh = kSoaDefaultRefresh;
    uint32_t soa_retry = kSoaDefaultRetry;
    uint32_t soa_expire = kSoaDefaultExpire;
    uint32_t soa_minimum = 0;
    // soa-mname, soa-rname: full names, lower case, without the final dot;
    // "" means ns1.<domain> and hostmaster.<domain>.
    std::array<char, kNameCap> soa_mname{};
    std::array<char, kNameCap> soa_rname{};
    update_policy update_allow{};
    // identity: the text of id.server and hostname.bind (CH TXT); unset
    // (identity_len 0, the default) refuses those names and version.bind,
    // as every CH query (server_identity.h).
    uint8_t identity[kIdentityCap] = {};
    uint8_t identity_len = 0;
    // nsid: the NSID given to a query that asks (RFC 5001); unset (0, the
    // default): none.
    uint8_t nsid[kNsidCap] = {};
    uint8_t nsid_len = 0;
};

// The work behind dns_set_option: 0, or -1 with errno EINVAL (unknown name,
// bad value; nothing changed) or EBUSY (the server runs). A null value
// resets the option. tsig-key-file reads the file at once.
int set_server_option(const char *name, const char *value) noexcept;

// Server start, before any server thread exists: the pending settings
// become the active ones (and the transfer settings, xfr_settings(), are
// filled from them), and dns_set_option answers EBUSY from now on.
void options_begin_serving() noexcept;
// Server stop, once every server thread is joined: the active copy of the
// key is wiped and dns_set_option works again.
void options_end_serving() noexcept;
// dns_shutdown: the pending key is wiped as well (the other settings stay).
void options_forget_key() noexcept;
// Tests only: every option back to its default, both copies.
void options_reset_all() noexcept;

// The active settings. Read only by server threads, and by anything else
// only while no server start or stop can run.
const server_options &active_options() noexcept;

// The names of the apex NS RRset into out: the ns option's names, else
// ns1.<domain> alone (a default too long for kNameCap gives none). Returns
// how many. Takes the options lock, since the zone view is built on any
// thread while a server start may change the active settings; reads
// g_domain for the default: the caller holds g_zone_lock shared.
using apex_ns_list = std::array<std::array<char, kNameCap>, kMaxApexNs>;
int32_t apex_ns_names(apex_ns_list &out) noexcept;
// The SOA's names and timers from the active soa-* options, defaults
// filled in: mname and rname as full names. Takes the options lock, like
// apex_ns_names; reads g_domain: the caller holds g_zone_lock shared.
struct soa_fields {
    std::array<char, kNameCap> mname{};
    std::array<char, kNameCap> rname{};
    uint32_t refresh = kSoaDefaultRefresh;
    uint32_t retry = kSoaDefaultRetry;
    uint32_t expire = kSoaDefaultExpire;
    uint32_t minimum = 0;  // 0: the default TTL
};
// false when a default name would not fit (a domain of 250 bytes or more).
bool zone_soa_fields(soa_fields *out) noexcept;
// Whether the active rrset-order is cyclic. Takes the options lock, for the
// zone view that holds it.
bool rrset_order_cyclic() noexcept;

// Whether a client may recurse: reach the answer cache and the upstreams,
// and see RA in its replies. The active recursion-allow list decides; a
// null client is the host's own call (no network). Read by server threads
// without a lock, as the other active settings are.
bool recursion_allowed(const sockaddr *client) noexcept;
inline bool recursion_allowed(const sockaddr_in *client) noexcept {
    return recursion_allowed(reinterpret_cast<const sockaddr *>(client));
}
// Whether a client is in one of the networks recursion-allow lists (its
// default ranges, or the blocks given): the networks this server serves.
// Unlike recursion_allowed, false for every client under "any" (which lists
// no network: an exemption for "the networks served" must not cover the
// whole Internet) and under "none".
bool in_recursion_networks(const sockaddr *client) noexcept;
inline bool in_recursion_networks(const sockaddr_in *client) noexcept {
    return in_recursion_networks(reinterpret_cast<const sockaddr *>(client));
}

// Parsers behind the options, for the front end's own checks: true when the
// whole text is good, *out filled; false, *out untouched, otherwise.
bool parse_transfer_allow(const char *text, server_options *out) noexcept;
bool parse_notify_targets(const char *text, server_options *out) noexcept;
// Address blocks and key names, separated by commas; "none".
bool parse_update_allow(const char *text, update_policy *out) noexcept;
bool parse_ns_names(const char *text, server_options *out) noexcept;
// "counter" or "date", any case.
bool parse_serial_scheme(const char *text, serial_scheme *out) noexcept;
// "on" or "off", any case.
bool parse_on_off(const char *text, bool *out) noexcept;
// "fixed" (cyclic false) or "cyclic" (true), letter case ignored.
bool parse_rrset_order(const char *text, bool *cyclic) noexcept;
