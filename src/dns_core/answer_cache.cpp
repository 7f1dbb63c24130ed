// answer_cache.cpp - the answer cache: one stored answer per question (name
// in wire form with letters folded, QTYPE, QCLASS), served only for that
// question, rebuilt for each client and aged on a monotonic clock.
//
// Slots never move, so a lookup under the shared lock can mark its entry as
// used with a relaxed atomic store. Nothing is allocated.
#include "dns_core.h"
#include "monotonic_clock.h"

#include <time.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

std::atomic<int64_t> g_cache_clock_offset_ms{0};

namespace {

struct cache_slot {
    bool used = false;
    uint32_t hash = 0;
    wire_question key;
    int64_t stored_ms = 0;
    int64_t expires_ms = 0;  // serves while the clock is below this
    std::atomic<int64_t> last_used_ms{0};
    stored_answer answer;
};

// Trivially zero at load time: the slots' pages are untouched until used.
rw_lock g_lock;
std::array<cache_slot, kCacheSlots> g_slots GUARDED_BY(g_lock);

int64_t cache_now_ms() {
    return monotonic_ms() + g_cache_clock_offset_ms.load(std::memory_order_relaxed);
}

// FNV-1a over the key: a cheap first test before the byte comparison.
uint32_t key_hash(const wire_question &q) {
    uint32_t h = 2166136261u;
    const auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
    for (int32_t i = 0; i < q.name_len; ++i) mix(q.name[i]);
    mix(static_cast<uint8_t>(q.qtype >> 8));
    mix(static_cast<uint8_t>(q.qtype));
    mix(static_cast<uint8_t>(q.qclass >> 8));
    mix(static_cast<uint8_t>(q.qclass));
    return h;
}

bool same_key(const cache_slot &s, const wire_question &q, uint32_t hash) {
    return s.used && s.hash == hash && s.key.qtype == q.qtype && s.key.qclass == q.qclass &&
           s.key.name_len == q.name_len &&
           std::memcmp(s.key.name, q.name, static_cast<size_t>(q.name_len)) == 0;
}

int32_t find_slot(const wire_question &q, uint32_t hash) REQUIRES_SHARED(g_lock) {
    for (int32_t i = 0; i < kCacheSlots; ++i) {
        if (same_key(g_slots[static_cast<size_t>(i)], q, hash)) return i;
    }
    return -1;
}

// Caller holds the lock exclusively. A free or expired slot, else the
// least recently used one: a flood of long-lived answers that nobody asks
// again then gives way to the answers clients use.
int32_t claim_slot(int64_t now) REQUIRES(g_lock) {
    int32_t victim = 0;
    int64_t oldest = INT64_MAX;
    for (int32_t i = 0; i < kCacheSlots; ++i) {
        const cache_slot &s = g_slots[static_cast<size_t>(i)];
        if (!s.used || now >= s.expires_ms) return i;
        const int64_t used_at = s.last_used_ms.load(std::memory_order_relaxed);
        if (used_at < oldest) {
            oldest = used_at;
            victim = i;
        }
    }
    return victim;
}

void remove_if_expired(const wire_question &q, uint32_t hash, int64_t now) {
    exclusive_guard lock(g_lock);
    const int32_t i = find_slot(q, hash);
    if (i >= 0 && now >= g_slots[static_cast<size_t>(i)].expires_ms) {
        g_slots[static_cast<size_t>(i)].used = false;
    }
}

}  // namespace

int32_t cache_lookup(const wire_question &q, const client_view &c, int32_t limit,
                     uint8_t *reply, int32_t cap) {
    const uint32_t hash = key_hash(q);
    const int64_t now = cache_now_ms();
    {
        shared_guard lock(g_lock);
        const int32_t i = find_slot(q, hash);
        if (i < 0) return -1;
        cache_slot &s = g_slots[static_cast<size_t>(i)];
        if (now < s.expires_ms) {
            const auto aged = static_cast<uint32_t>((now - s.stored_ms) / 1000);
            const int32_t len = build_stored_reply(s.answer, c, aged, limit, reply, cap);
            if (len < 0) return -1;
            s.last_used_ms.store(now, std::memory_order_relaxed);
            stat_inc(g_stats.cache_hits);
            return len;
        }
    }
    remove_if_expired(q, hash, now);
    return -1;
}

void cache_store(const wire_question &q, const stored_answer &a) {
    if (a.ttl == 0) return;
    const uint32_t hash = key_hash(q);
    exclusive_guard lock(g_lock);
    const int64_t now = cache_now_ms();
    const int32_t existing = find_slot(q, hash);
    cache_slot &s = g_slots[static_cast<size_t>(existing >= 0 ? existing : claim_slot(now))];
    s.used = true;
    s.hash = hash;
    s.key = q;
    s.stored_ms = now;
    s.expires_ms = now + static_cast<int64_t>(a.ttl) * 1000;
    s.last_used_ms.store(now, std::memory_order_relaxed);
    // Only the bytes in use: the rest of the record buffer is never read.
    std::memcpy(s.answer.records, a.records, static_cast<size_t>(a.records_len));
    s.answer.records_len = a.records_len;
    s.answer.count = a.count;
    s.answer.ancount = a.ancount;
    s.answer.nscount = a.nscount;
    s.answer.arcount = a.arcount;
    std::memcpy(s.answer.end_at, a.end_at, sizeof(uint16_t) * a.count);
    std::memcpy(s.answer.ttl_at, a.ttl_at, sizeof(uint16_t) * a.count);
    std::memcpy(s.answer.asked_owner, a.asked_owner, sizeof(bool) * a.count);
    s.answer.rcode = a.rcode;
    s.answer.authentic = a.authentic;
    s.answer.truncated = a.truncated;
    s.answer.complete = a.complete;
    s.answer.ttl = a.ttl;
}

void cache_clear() {
    exclusive_guard lock(g_lock);
    for (cache_slot &s : g_slots) s.used = false;
}

int32_t cache_entries() {
    shared_guard lock(g_lock);
    const int64_t now = cache_now_ms();
    int32_t n = 0;
    for (const cache_slot &s : g_slots) n += (s.used && now < s.expires_ms) ? 1 : 0;
    return n;
}
