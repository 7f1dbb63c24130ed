// forward_policy.h - the forwarder's rules: how many in-flight slots one
// client network may hold, which upstream is asked first and how long each
// attempt waits, and how a name that never gets an answer backs off.
#pragma once

#include "front_end.h"

#include <array>
#include <cstdint>

// One client network (an IPv4 /24) may hold at most this share of the
// forwarder's slots: one in kClientShareDivisor, and less as more networks
// hold slots. The last eighth of the free slots is kept for networks that
// hold none.
inline constexpr int32_t kClientShareDivisor = 8;

// A forward gives up (SERVFAIL) when this much has gone by since its first
// attempt with no answer, every upstream having had a try by then.
inline constexpr int32_t kForwardBudgetMs = 3000;
// The least wait of an attempt before the next upstream is also asked. A
// recursive upstream answers a cached name in a millisecond and a cold one
// in several round trips of its own, to the root, a TLD and the zone's
// servers (often 100-400 ms, a few over 800 ms); its round trips here tell
// nothing of that. Below this an attempt would send every cold name to a
// second upstream. The first attempt's reply is still taken after it, up
// to the budget.
inline constexpr int32_t kFirstAttemptFloorMs = 1000;
// What an upstream not yet measured counts as when upstreams are ordered:
// one that answers faster than this goes first.
inline constexpr int32_t kUnmeasuredRttMs = 376;
// A timed-out upstream is probed (asked one question on the side) after
// this, then after twice as long for each probe it leaves unanswered, up to
// kMaxProbeIntervalMs.
inline constexpr int32_t kFirstProbeIntervalMs = 1000;
inline constexpr int32_t kMaxProbeIntervalMs = 60000;

// The per-network count of slots in flight. Networks are counted in hashed
// buckets under a seed drawn at each reset, so an outside sender cannot
// choose a network that shares a bucket with a given client; a bucket
// shared by chance only makes the bound tighter for both. Not thread-safe:
// the forwarder guards it with its queue mutex.
class client_shares {
public:
    static constexpr int32_t kNoBucket = -1;
    static constexpr int32_t kOverShare = -2;
    void reset(int32_t slots);
    // The bucket charged for a query from this origin while free_slots are
    // free, kNoBucket when the origin has no address (nothing is counted
    // then), or kOverShare when the network may not take another slot: it
    // holds its share, or it holds any while only the reserve is free.
    int32_t charge(const forward_origin &origin, int32_t free_slots);
    void release(int32_t bucket);
    // The most one network may hold while `holding` networks hold slots.
    int32_t share(int32_t holding) const;
    int32_t networks_holding() const { return holding_; }

private:
    static constexpr int32_t kBuckets = 4096;
    std::array<uint16_t, kBuckets> held_{};
    uint32_t seed_ = 0;
    int32_t slots_ = 1;
    int32_t reserve_ = 0;  // the last eighth of the slots
    int32_t holding_ = 0;  // buckets holding at least one slot
};

// The upstreams as a resolver sees them (RFC 6298 for the waits; the server
// selection of resolvers such as Unbound for the order): a smoothed round
// trip and its variation each; asked best first; one that let an attempt
// time out without answering anything since that attempt went out is
// "down", asked after every other until a probe it answers says it is back.
// Only the forwarder's thread uses it.
class upstream_selection {
public:
    void reset();
    // The upstreams in the order to ask them (count of them, at most
    // kMaxUpstreams): those not down by round trip, then those down.
    int32_t order(int32_t count, std::array<int8_t, kMaxUpstreams> *out) const;
    // How long an attempt with this upstream waits before the next is asked:
    // SRTT + 4 * RTTVAR within kFirstAttemptFloorMs..kUpstreamTimeoutMs.
    int32_t wait_ms(int32_t upstream) const;
    // A reply to an attempt sent at sent_ms came at now.
    void answered(int32_t upstream, int64_t sent_ms, int64_t now);
    // An attempt sent at sent_ms got no reply in its wait. The upstream goes
    // down only when it answered nothing since: a name that one upstream
    // cannot resolve says nothing of the upstream.
    void timed_out(int32_t upstream, int64_t sent_ms, int64_t now);
    // A down upstream whose probe is due, now marked as probed, or -1.
    int32_t probe_due(int32_t count, int64_t now);
    // The probe of a down upstream got no reply: the next one waits twice
    // as long.
    void probe_unanswered(int32_t upstream, int64_t now);
    bool down(int32_t upstream) const;
    int32_t srtt_ms(int32_t upstream) const;

private:
    struct state {
        int32_t srtt = 0;  // 0: no measurement yet
        int32_t rttvar = 0;
        int64_t last_answer_ms = -1;
        bool down = false;
        bool probing = false;
        int64_t probe_at_ms = 0;
        int32_t probe_interval_ms = kFirstProbeIntervalMs;
    };
    std::array<state, kMaxUpstreams> upstreams_{};
};

// Names that got no answer within a whole budget (RFC 9520: a resolution
// failure is remembered). Such a name backs off on its own: for a while its
// queries get SERVFAIL at once, holding no slot and asking no upstream (1 s,
// doubled by each further failure up to kMaxNameHoldMs), and then its
// attempts wait twice as long per failure. The upstream's own wait is not
// touched. Names are keyed by the question's keyed hash; a bucket shared by
// chance only makes two names back off together. Only the forwarder's
// thread uses it.
inline constexpr int32_t kNameBackoffBuckets = 1024;
inline constexpr int32_t kFirstNameHoldMs = 1000;
inline constexpr int32_t kMaxNameHoldMs = 30000;
class name_backoff {
public:
    void reset();
    bool held(uint32_t hash, int64_t now) const;
    // The least wait of this name's attempts (0 when it has not failed).
    int32_t wait_ms(uint32_t hash) const;
    void failed(uint32_t hash, int64_t now);
    void answered(uint32_t hash);

private:
    struct entry {
        uint32_t hash = 0;
        uint8_t failures = 0;  // 0: empty
        int64_t hold_until_ms = 0;
    };
    const entry *find(uint32_t hash) const;
    std::array<entry, kNameBackoffBuckets> entries_{};
};
