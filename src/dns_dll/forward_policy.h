// forward_policy.h - the forwarder's two fairness rules: how many in-flight
// slots one client network may hold, and how long an attempt with each
// upstream waits, learnt from its measured round trips.
#pragma once

#include "front_end.h"

// One client network (an IPv4 /24) may hold at most this share of the
// forwarder's slots: one in kClientShareDivisor.
inline constexpr int32_t kClientShareDivisor = 8;

// The per-network count of slots in flight. Networks are counted in hashed
// buckets under a seed drawn at each reset, so an outside sender cannot
// choose a network that shares a bucket with a given client; a bucket
// shared by chance only makes the bound tighter for both. Not thread-safe:
// the forwarder guards it with its queue mutex.
class client_shares {
public:
    static constexpr int32_t kNoBucket = -1;
    void reset(int32_t slots);
    // The bucket charged for a query from this origin, or kNoBucket when
    // the origin has no address (nothing is counted then); -2 when the
    // network already holds its share.
    int32_t charge(const forward_origin &origin);
    void release(int32_t bucket);
    int32_t limit() const { return limit_; }

private:
    static constexpr int32_t kBuckets = 4096;
    std::array<uint16_t, kBuckets> held_{};
    uint32_t seed_ = 0;
    int32_t limit_ = 1;
};

// RFC 6298 applied to the upstreams: a smoothed round trip and its
// variation per upstream, the wait being SRTT + 4 * RTTVAR kept within
// kMinUpstreamTimeoutMs..kUpstreamTimeoutMs, kFirstUpstreamTimeoutMs before
// the first measurement, and doubled (up to the cap) by each time-out until
// the next answer. Only the forwarder's thread uses it.
class upstream_timers {
public:
    void reset();
    int32_t timeout_ms(int32_t upstream) const;
    void answered(int32_t upstream, int64_t round_trip_ms);
    void timed_out(int32_t upstream);

private:
    struct timer {
        int32_t srtt = 0;    // 0: no measurement yet
        int32_t rttvar = 0;
        int32_t rto = kFirstUpstreamTimeoutMs;
    };
    std::array<timer, kMaxUpstreams> timers_{};
};
