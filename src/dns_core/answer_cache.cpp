// answer_cache.cpp - the answer cache: one stored answer per question (name
// in wire form with letters folded, QTYPE, QCLASS), served only for that
// question, rebuilt for each client and aged on a monotonic clock.
//
// The question's keyed hash picks its shard and gives a one-byte tag. A
// shard keeps the tags of its 64 slots side by side in one cache line, so a
// lookup compares them eight at a time and reads only the slots whose tag
// matches (one in 255 of the others, by chance).
// Slots never move, so a lookup under the shared lock can mark its entry as
// used with a relaxed atomic store. Nothing is allocated.
#include "dns_core.h"
#include "keyed_hash.h"
#include "random_source.h"

#include <bit>
#include <cstring>
#include <ctime>

std::atomic<int64_t> g_cache_clock_offset_ms{0};

namespace {

static_assert(kCacheShardSlots == 64, "a shard's tag matches are one 64-bit mask");
constexpr int kTagWords = kCacheShardSlots / 8;
static_assert((kCacheShards & (kCacheShards - 1)) == 0, "the shard is the hash's top bits");

struct cache_slot {
    wire_question key{};
    int64_t stored_ms = 0;
    int64_t expires_ms = 0;  // serves while the clock is below this
    std::atomic<int64_t> last_used_ms{0};
    stored_answer answer{};
};

// A tag is the hash's low byte, 0 read as 1: 0 marks a free slot.
constexpr uint8_t kFreeTag = 0;

struct cache_shard {
    reader_sharded_rw_lock lock;
    alignas(64) std::array<uint8_t, kCacheShardSlots> tags GUARDED_BY(lock){};
    std::array<cache_slot, kCacheShardSlots> slots GUARDED_BY(lock);
};

// Zero at load time (constant-initialised): a slot's pages stay untouched
// until an answer is stored there.
constinit std::array<cache_shard, kCacheShards> g_shards;

// The monotonic clock as of the last timer tick (a few milliseconds at
// most behind): read without the hardware counter, it costs a fraction of a
// full reading, and answers live for whole seconds.
int64_t cache_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 +
           g_cache_clock_offset_ms.load(std::memory_order_relaxed);
}

// Drawn once per process, on first use.
const sip_key &hash_key() {
    static const sip_key key = [] {
        sip_key k;
        k.k0 = (static_cast<uint64_t>(qv_rand32()) << 32) | qv_rand32();
        k.k1 = (static_cast<uint64_t>(qv_rand32()) << 32) | qv_rand32();
        return k;
    }();
    return key;
}

uint64_t key_hash(const wire_question &q) {
    uint8_t bytes[kWireNameCap + 4];
    const auto n = static_cast<size_t>(q.name_len);
    std::memcpy(bytes, q.name, n);
    bytes[n] = static_cast<uint8_t>(q.qtype >> 8);
    bytes[n + 1] = static_cast<uint8_t>(q.qtype);
    bytes[n + 2] = static_cast<uint8_t>(q.qclass >> 8);
    bytes[n + 3] = static_cast<uint8_t>(q.qclass);
    return siphash24(hash_key(), bytes, n + 4);
}

struct placed {
    cache_shard &shard;
    uint8_t tag;
};

placed place_of(const wire_question &q) {
    const uint64_t h = key_hash(q);
    constexpr int kShardBits = std::countr_zero(static_cast<unsigned>(kCacheShards));
    const auto tag = static_cast<uint8_t>(h);
    return {g_shards[static_cast<size_t>(h >> (64 - kShardBits))], tag != kFreeTag ? tag : uint8_t{1}};
}

bool same_key(const wire_question &a, const wire_question &b) {
    return a.qtype == b.qtype && a.qclass == b.qclass && a.name_len == b.name_len &&
           std::memcmp(a.name, b.name, static_cast<size_t>(a.name_len)) == 0;
}

// Bit i set when slot i carries tag. Eight tags per word: a byte of
// word ^ tag is zero exactly where the tags are equal, and the sum below
// sets a byte's top bit for every byte but a zero one (no carry crosses
// into the next byte, as the low seven bits are added apart).
uint64_t tag_matches(const std::array<uint8_t, kCacheShardSlots> &tags, uint8_t tag) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
    const uint64_t spread = 0x0101010101010101ull * tag;
    uint64_t mask = 0;
    for (int w = 0; w < kTagWords; ++w) {
        uint64_t word;
        std::memcpy(&word, tags.data() + w * 8, sizeof word);
        // Slot w*8 in the lowest byte, as on a little-endian machine.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        const uint64_t x = word ^ spread;
        const uint64_t zero_bytes = ~(((x & kLow7) + kLow7) | x | kLow7);
        // One bit per byte, at the byte's place among the shard's slots.
        for (uint64_t z = zero_bytes; z != 0; z &= z - 1)
            mask |= uint64_t{1} << (w * 8 + std::countr_zero(z) / 8);
    }
    return mask;
}

int32_t find_slot(const cache_shard &s, const wire_question &q, uint8_t tag)
    REQUIRES_SHARED(s.lock) {
    for (uint64_t m = tag_matches(s.tags, tag); m != 0; m &= m - 1) {
        const int i = std::countr_zero(m);
        if (same_key(s.slots[static_cast<size_t>(i)].key, q)) return i;
    }
    return -1;
}

// A free or expired slot of the shard, else its least recently used one:
// a flood of long-lived answers that nobody asks again then gives way to
// the answers clients use.
int32_t claim_slot(const cache_shard &s, int64_t now) REQUIRES(s.lock) {
    int32_t victim = 0;
    int64_t oldest = INT64_MAX;
    for (int32_t i = 0; i < kCacheShardSlots; ++i) {
        const cache_slot &slot = s.slots[static_cast<size_t>(i)];
        if (s.tags[static_cast<size_t>(i)] == kFreeTag || now >= slot.expires_ms) return i;
        const int64_t used_at = slot.last_used_ms.load(std::memory_order_relaxed);
        if (used_at < oldest) {
            oldest = used_at;
            victim = i;
        }
    }
    return victim;
}

void remove_if_expired(cache_shard &s, const wire_question &q, uint8_t tag, int64_t now) {
    exclusive_guard lock(s.lock);
    const int32_t i = find_slot(s, q, tag);
    if (i >= 0 && now >= s.slots[static_cast<size_t>(i)].expires_ms)
        s.tags[static_cast<size_t>(i)] = kFreeTag;
}

// Written only when the millisecond moved on: a hot entry asked on every
// core then costs its line one write per millisecond, not one per hit.
void mark_used(cache_slot &slot, int64_t now) {
    if (slot.last_used_ms.load(std::memory_order_relaxed) != now)
        slot.last_used_ms.store(now, std::memory_order_relaxed);
}

void copy_answer(stored_answer &to, const stored_answer &a) {
    // Only the bytes in use: the rest of the record buffer is never read.
    std::memcpy(to.records, a.records, static_cast<size_t>(a.records_len));
    to.records_len = a.records_len;
    to.count = a.count;
    to.ancount = a.ancount;
    to.nscount = a.nscount;
    to.arcount = a.arcount;
    std::memcpy(to.end_at, a.end_at, sizeof(uint16_t) * a.count);
    std::memcpy(to.ttl_at, a.ttl_at, sizeof(uint16_t) * a.count);
    std::memcpy(to.asked_owner, a.asked_owner, sizeof(bool) * a.count);
    to.rcode = a.rcode;
    to.authentic = a.authentic;
    to.truncated = a.truncated;
    to.complete = a.complete;
    to.ttl = a.ttl;
}

int32_t live_entries(const cache_shard &s, int64_t now) REQUIRES_SHARED(s.lock) {
    int32_t n = 0;
    for (int32_t i = 0; i < kCacheShardSlots; ++i) {
        n += (s.tags[static_cast<size_t>(i)] != kFreeTag &&
              now < s.slots[static_cast<size_t>(i)].expires_ms)
                 ? 1
                 : 0;
    }
    return n;
}

}  // namespace

int32_t cache_lookup(const wire_question &q, const client_view &c, int32_t limit,
                     uint8_t *reply, int32_t cap) {
    const placed p = place_of(q);
    const int64_t now = cache_now_ms();
    {
        shared_guard lock(p.shard.lock);
        const int32_t i = find_slot(p.shard, q, p.tag);
        if (i < 0) return -1;
        cache_slot &s = p.shard.slots[static_cast<size_t>(i)];
        if (now < s.expires_ms) {
            const auto aged = static_cast<uint32_t>((now - s.stored_ms) / 1000);
            const int32_t len = build_stored_reply(s.answer, c, aged, limit, reply, cap);
            if (len < 0) return -1;
            mark_used(s, now);
            return len;
        }
    }
    remove_if_expired(p.shard, q, p.tag, now);
    return -1;
}

void cache_store(const wire_question &q, const stored_answer &a) {
    if (a.ttl == 0) return;
    const placed p = place_of(q);
    exclusive_guard lock(p.shard.lock);
    const int64_t now = cache_now_ms();
    const int32_t existing = find_slot(p.shard, q, p.tag);
    const auto i = static_cast<size_t>(existing >= 0 ? existing : claim_slot(p.shard, now));
    cache_slot &s = p.shard.slots[i];
    p.shard.tags[i] = p.tag;
    s.key = q;
    s.stored_ms = now;
    s.expires_ms = now + static_cast<int64_t>(a.ttl) * 1000;
    s.last_used_ms.store(now, std::memory_order_relaxed);
    copy_answer(s.answer, a);
}

void cache_clear() {
    for (cache_shard &s : g_shards) {
        exclusive_guard lock(s.lock);
        s.tags.fill(kFreeTag);
    }
}

int32_t cache_shard_entries(int shard) {
    if (shard < 0 || shard >= kCacheShards) return 0;
    cache_shard &s = g_shards[static_cast<size_t>(shard)];
    shared_guard lock(s.lock);
    return live_entries(s, cache_now_ms());
}

int32_t cache_entries() {
    int32_t n = 0;
    for (int shard = 0; shard < kCacheShards; ++shard) n += cache_shard_entries(shard);
    return n;
}

int cache_shard_of(const wire_question &q) {
    return static_cast<int>(&place_of(q).shard - g_shards.data());
}
