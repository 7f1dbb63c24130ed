// rate_limit.h - response-rate limiting of UDP replies: how many replies of
// one kind a client network receives per second, so that spoofed queries
// cannot turn the server into an amplifier aimed at a victim's addresses.
//
// A reply is counted under a key made of the client's network (the /24 of
// an IPv4 address; the key holds room for the /56 of an IPv6 one) and its
// answer class, read from the reply's own bytes:
//   - an answer or an empty NOERROR: the question's name and type;
//   - NXDOMAIN: the zone, the owner of the SOA in the authority section (so
//     made-up names under one zone share one count);
//   - any other RCODE, or a reply without a question: errors, one count.
// Replies beyond the rate are dropped, except every Nth (the slip), which
// goes out cut to the header and question with TC set: a real client then
// asks again over TCP, which a spoofed source cannot.
#pragma once

#include "keyed_hash.h"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>

inline constexpr uint32_t kRateLimitDefault = 200;     // replies per second and key
inline constexpr uint32_t kRateLimitSlipDefault = 2;   // every 2nd dropped reply slips
inline constexpr uint32_t kRateLimitMax = 65535;       // the entry's 16-bit count
inline constexpr uint32_t kRateLimitSlipMax = 10;

enum class rrl_action : uint8_t { send, drop, slip };
enum class rrl_class : uint8_t { positive = 1, nxdomain = 2, error = 3 };

// The client's network, the part of the key that says where a reply goes.
// IPv4 keeps 3 bytes (/24); an IPv6 client will keep 7 (/56).
struct rrl_network {
    uint8_t family = 0;  // AF_INET, or AF_INET6
    uint8_t len = 0;     // bytes of prefix used
    std::array<uint8_t, 7> prefix{};
};
rrl_network rrl_network_of(const sockaddr_in &client) noexcept;

// The key of a reply of len bytes to a client in net: the keyed hash of the
// network, the answer class and what the class is counted by. Any bytes are
// safe; a reply that does not parse counts as an error. *cls (when given)
// says which class was found.
uint64_t rrl_reply_key(const uint8_t *reply, int32_t len, const rrl_network &net,
                       const sip_key &secret, rrl_class *cls = nullptr) noexcept;

// The counts: a fixed table of 16 K sets of 4 entries, each entry one
// 64-bit word (tag, second, this second's and the last second's count) that
// every thread updates with compare-and-swap: no lock, no allocation. A key
// not in its set takes an empty or stale entry, else the one with the
// lowest rate. The rate is a sliding window over the last second (the
// previous second's count weighted by the part of it still inside the
// window, plus this second's), so a steady flow passes at the rate and no
// more, with no burst at each second's turn.
class rrl_table {
public:
    static constexpr uint32_t kSets = 1u << 14;
    static constexpr uint32_t kWays = 4;

    // Counts a reply under key at now_ms (any monotonic milliseconds): true
    // when it is within rate replies per second and is to be sent (and is
    // counted), false when it is over (nothing counted; always for rate 0).
    bool admit(uint64_t key, int64_t now_ms, uint32_t rate) noexcept;
    void clear() noexcept;

private:
    std::array<std::atomic<uint64_t>, kSets * kWays> entries_{};
};

// Cuts a reply of len bytes to its header and first question, with TC set
// and the record counts to match (RFC 1035 section 4.1.1): the slip reply.
// The new length (12 when the question cannot be read, or len under 12).
int32_t rrl_slip_reply(uint8_t *reply, int32_t len) noexcept;

// Whether replies to client are never limited: loopback sources (unless the
// rate-limit-loopback option is on), and the other networks recursion-allow
// lists, the ones this server serves (none under "any", which lists none).
bool rrl_exempt(const sockaddr_in &client) noexcept;

// The one call of the UDP send paths, after a reply is cut to the client's
// size: send (*len unchanged), drop, or slip (the reply cut in place to the
// slip reply, *len its length). client_verified: the client proved its
// address (a valid server cookie), so it is not limited. Reads the active
// rate-limit options, a process-wide table and the coarse monotonic clock;
// allocates nothing and takes no lock.
rrl_action rrl_limit_reply(uint8_t *reply, int32_t *len, const sockaddr_in &client,
                           bool client_verified) noexcept;

// Replies dropped and slipped since the process started.
struct rrl_counts {
    uint64_t dropped = 0;
    uint64_t slipped = 0;
};
rrl_counts rrl_snapshot() noexcept;

// Tests only: the table emptied (the counts stay).
void rrl_reset_table() noexcept;
