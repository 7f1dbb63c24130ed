// forward_policy.cpp - per-network shares of the forwarder's slots, the
// choice and waits of upstreams, and the back-off of names that get no
// answer (see forward_policy.h).
#include "forward_policy.h"
#include "random_source.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace {
// This floor wins over both limits in share(): with 10 slots an eighth is 1, yet a network may
// hold 2. A pool of one slot still gives 1.
constexpr int32_t kLeastShare = 2;
}  // namespace

// A new seed moves networks to other buckets, so the counts are cleared with it, and a bucket
// number charged before a reset must not be released after it.
void client_shares::reset(int32_t slots) {
    held_.fill(0);
    seed_ = qv_rand32() | 1u;
    slots_ = std::max<int32_t>(1, slots);
    reserve_ = slots_ / kClientShareDivisor;
    holding_ = 0;
}

// With 256 slots the reserve is 32, leaving 224. Up to 6 holding networks the cap of an eighth
// decides (32 each); with 7 it is 224 / 8 = 28.
int32_t client_shares::share(int32_t holding) const {
    // Room for one more network as large as each of those holding, so that
    // a network arriving late finds its share free.
    const int32_t shared = (slots_ - reserve_) / (std::max<int32_t>(holding, 0) + 1);
    // At least two, where the pool has them: a small pool (a low descriptor
    // limit) still lets a client have a second query under way.
    return std::max<int32_t>(std::min<int32_t>(kLeastShare, slots_),
                             std::min(slots_ / kClientShareDivisor, shared));
}

int32_t client_shares::charge(const forward_origin &origin, int32_t free_slots) {
    if (origin.client.sin_family != AF_INET) return kNoBucket;
    const uint32_t network = ntohl(origin.client.sin_addr.s_addr) >> 8;
    // A multiplicative hash keyed by the seed; the top bits pick the bucket.
    const uint32_t mixed = (network ^ seed_) * 0x9E3779B1u;
    const auto bucket = static_cast<int32_t>(mixed >> 20);  // 12 bits: 4096 buckets
    uint16_t &held = held_[static_cast<size_t>(bucket)];
    // The reserve: one slot each for networks that hold none.
    if (free_slots <= reserve_ && held > 0) return kOverShare;
    if (held >= share(holding_)) return kOverShare;
    // holding_ moves only when a bucket goes from 0 to 1 here, or back to 0 in release().
    if (held++ == 0) ++holding_;
    return bucket;
}

void client_shares::release(int32_t bucket) {
    // kNoBucket ends here too, so a caller can release whatever charge() gave an admitted query.
    if (bucket < 0 || bucket >= kBuckets) return;
    uint16_t &held = held_[static_cast<size_t>(bucket)];
    // The count is unsigned: going below zero would wrap to 65535 and shut the bucket's networks
    // out.
    if (held == 0) return;
    if (--held == 0) --holding_;
}

namespace {

bool valid_upstream(int32_t upstream) { return upstream >= 0 && upstream < kMaxUpstreams; }

}  // namespace

void upstream_selection::reset() { upstreams_.fill(state{}); }

int32_t upstream_selection::order(int32_t count, std::array<int8_t, kMaxUpstreams> *out) const {
    count = std::clamp<int32_t>(count, 0, kMaxUpstreams);
    for (int32_t i = 0; i < count; ++i) (*out)[static_cast<size_t>(i)] = static_cast<int8_t>(i);
    const auto rank = [&](int8_t u) {
        const state &s = upstreams_[static_cast<size_t>(u)];
        // false sorts before true, so down upstreams come last whatever their round trip. Among
        // the rest, one measured at 20 ms goes before an unmeasured one (376), and one at 400 ms
        // after it.
        return std::pair<bool, int32_t>(s.down, s.srtt == 0 ? kUnmeasuredRttMs : s.srtt);
    };
    // Stable: equal upstreams keep the order they were given in.
    std::stable_sort(out->begin(), out->begin() + count,
                     [&](int8_t a, int8_t b) { return rank(a) < rank(b); });
    return count;
}

int32_t upstream_selection::wait_ms(int32_t upstream) const {
    if (!valid_upstream(upstream)) return kFirstAttemptFloorMs;
    const state &s = upstreams_[static_cast<size_t>(upstream)];
    if (s.srtt == 0) return kFirstAttemptFloorMs;
    // For example, srtt 40 and rttvar 20 give 120, which the floor raises to 1000.
    return std::clamp(s.srtt + 4 * s.rttvar, kFirstAttemptFloorMs, kUpstreamTimeoutMs);
}

void upstream_selection::answered(int32_t upstream, int64_t sent_ms, int64_t now) {
    if (!valid_upstream(upstream)) return;
    state &s = upstreams_[static_cast<size_t>(upstream)];
    // At least 1, since an srtt of 0 means no measurement; the averaging below then never falls
    // back to 0.
    const auto r = static_cast<int32_t>(std::clamp<int64_t>(now - sent_ms, 1, kUpstreamTimeoutMs));
    if (s.srtt == 0) {
        s.srtt = r;
        s.rttvar = r / 2;
    } else {
        // The variation is updated first because it needs the old srtt. From srtt 100 and rttvar
        // 50, a reply after 180 ms gives rttvar (150 + 80) / 4 = 57, then srtt (700 + 180) / 8 =
        // 110.
        s.rttvar = (3 * s.rttvar + std::abs(s.srtt - r)) / 4;
        s.srtt = (7 * s.srtt + r) / 8;
    }
    s.last_answer_ms = now;
    s.down = false;
    s.probing = false;
    s.probe_interval_ms = kFirstProbeIntervalMs;
}

void upstream_selection::timed_out(int32_t upstream, int64_t sent_ms, int64_t now) {
    if (!valid_upstream(upstream)) return;
    state &s = upstreams_[static_cast<size_t>(upstream)];
    // For one already down, a further time-out must not push its probe back.
    if (s.down || s.last_answer_ms >= sent_ms) return;
    s.down = true;
    s.probing = false;
    s.probe_interval_ms = kFirstProbeIntervalMs;
    s.probe_at_ms = now + s.probe_interval_ms;
}

// Marks and returns the lowest due upstream, one per call. It is not due again until answered() or
// probe_unanswered() clears the mark.
int32_t upstream_selection::probe_due(int32_t count, int64_t now) {
    count = std::clamp<int32_t>(count, 0, kMaxUpstreams);
    for (int32_t i = 0; i < count; ++i) {
        state &s = upstreams_[static_cast<size_t>(i)];
        if (s.down && !s.probing && now >= s.probe_at_ms) {
            s.probing = true;
            return i;
        }
    }
    return -1;
}

void upstream_selection::probe_unanswered(int32_t upstream, int64_t now) {
    if (!valid_upstream(upstream)) return;
    state &s = upstreams_[static_cast<size_t>(upstream)];
    // An ordinary reply may have brought the upstream back meanwhile; its fresh state is then left
    // alone.
    if (!s.probing) return;
    s.probing = false;
    // Successive unanswered probes give waits of 2, 4, 8, 16, 32 and then 60 s.
    s.probe_interval_ms = std::min(s.probe_interval_ms * 2, kMaxProbeIntervalMs);
    s.probe_at_ms = now + s.probe_interval_ms;
}

bool upstream_selection::down(int32_t upstream) const {
    return valid_upstream(upstream) && upstreams_[static_cast<size_t>(upstream)].down;
}

int32_t upstream_selection::srtt_ms(int32_t upstream) const {
    return valid_upstream(upstream) ? upstreams_[static_cast<size_t>(upstream)].srtt : 0;
}

void name_backoff::reset() { entries_.fill(entry{}); }

// Each bucket remembers one name, and the full hash must match: 5 and 1029 share bucket 5, but
// neither is found under the other.
const name_backoff::entry *name_backoff::find(uint32_t hash) const {
    const entry &e = entries_[hash % kNameBackoffBuckets];
    return e.failures != 0 && e.hash == hash ? &e : nullptr;
}

// Once the hold is over the entry stays, so wait_ms() still lengthens attempts and the next
// failure doubles the hold.
bool name_backoff::held(uint32_t hash, int64_t now) const {
    const entry *e = find(hash);
    return e != nullptr && now < e->hold_until_ms;
}

int32_t name_backoff::wait_ms(uint32_t hash) const {
    const entry *e = find(hash);
    if (e == nullptr) return 0;
    const int shift = std::min<int>(e->failures, 8);
    // One failure gives 2000 ms and two give 4000, before the cap; the bounded shift keeps the
    // product within 32 bits.
    return std::min<int32_t>(kFirstAttemptFloorMs << shift, kUpstreamTimeoutMs);
}

void name_backoff::failed(uint32_t hash, int64_t now) {
    entry &e = entries_[hash % kNameBackoffBuckets];
    // Another name in this bucket is forgotten, and the new one starts from no failures.
    if (e.failures == 0 || e.hash != hash) e = entry{hash, 0, 0};
    // Stops at 255, as wrapping to 0 would mark the entry empty.
    if (e.failures < 255) ++e.failures;
    const int shift = std::min<int>(e.failures - 1, 15);
    // The first failure holds for 1 s, the fifth for 16 s, and from the sixth the 30 s cap
    // applies.
    e.hold_until_ms = now + std::min<int64_t>(int64_t{kFirstNameHoldMs} << shift, kMaxNameHoldMs);
}

void name_backoff::answered(uint32_t hash) {
    entry &e = entries_[hash % kNameBackoffBuckets];
    // Only the name's own entry is cleared, not that of another name in its bucket.
    if (e.failures != 0 && e.hash == hash) e = entry{};
}
