// forward_policy.cpp - per-network shares of the forwarder's slots and the
// learnt upstream time-outs (see forward_policy.h).
#include "forward_policy.h"
#include "random_source.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

// Counts the slots held per client network, raised by charge and lowered by release, and keeps a
// wait per upstream that answers recompute and time-outs lengthen.
void client_shares::reset(int32_t slots) {
    held_.fill(0);
    seed_ = qv_rand32() | 1u;
    limit_ = std::max<int32_t>(1, slots / kClientShareDivisor);
}

int32_t client_shares::charge(const forward_origin &origin) {
    if (origin.client.sin_family != AF_INET) return kNoBucket;
    const uint32_t network = ntohl(origin.client.sin_addr.s_addr) >> 8;
    // A multiplicative hash keyed by the seed; the top bits pick the bucket.
    const uint32_t mixed = (network ^ seed_) * 0x9E3779B1u;
    const auto bucket = static_cast<int32_t>(mixed >> 20);  // 12 bits: 4096 buckets
    uint16_t &held = held_[static_cast<size_t>(bucket)];
    // Refused before counting, so a caller given -2 has nothing to release.
    if (held >= limit_) return -2;
    ++held;
    return bucket;
}

void client_shares::release(int32_t bucket) {
    // A query charged to no bucket passes -1 here, changing no count.
    if (bucket < 0 || bucket >= kBuckets) return;
    uint16_t &held = held_[static_cast<size_t>(bucket)];
    if (held > 0) --held;
}

void upstream_timers::reset() { timers_.fill(timer{}); }

int32_t upstream_timers::timeout_ms(int32_t upstream) const {
    if (upstream < 0 || upstream >= kMaxUpstreams) return kFirstUpstreamTimeoutMs;
    return timers_[static_cast<size_t>(upstream)].rto;
}

void upstream_timers::answered(int32_t upstream, int64_t round_trip_ms) {
    if (upstream < 0 || upstream >= kMaxUpstreams) return;
    timer &t = timers_[static_cast<size_t>(upstream)];
    // At least 1, so srtt never falls back to 0, the unmeasured mark.
    const auto r = static_cast<int32_t>(std::clamp<int64_t>(round_trip_ms, 1, kUpstreamTimeoutMs));
    if (t.srtt == 0) {
        t.srtt = r;
        t.rttvar = r / 2;
    } else {
        // Needs the old srtt, so it comes first: srtt 100, rttvar 50 and a 180 ms reply give
        // rttvar 57, then srtt 110.
        t.rttvar = (3 * t.rttvar + std::abs(t.srtt - r)) / 4;
        t.srtt = (7 * t.srtt + r) / 8;
    }
    t.rto = std::clamp(t.srtt + 4 * t.rttvar, kMinUpstreamTimeoutMs, kUpstreamTimeoutMs);
}

void upstream_timers::timed_out(int32_t upstream) {
    if (upstream < 0 || upstream >= kMaxUpstreams) return;
    timer &t = timers_[static_cast<size_t>(upstream)];
    // srtt and rttvar stay as they are, so the next answer's wait drops the doubling.
    t.rto = std::min(t.rto * 2, kUpstreamTimeoutMs);
}
