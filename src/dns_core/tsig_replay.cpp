// tsig_replay.cpp - the replay record of each TSIG key, shared by the query
// path and the transfer requests. Only requests whose MAC verified come
// here, each key's record has its own small lock, and no lock is taken for
// any other query.
#include "tsig_replay.h"
#include "sync.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

// The first half of a MAC tells accepted requests apart: two different
// requests share it with odds of 2^-128.
constexpr size_t kMacKept = 16;
constexpr size_t kMacsPerKey = 1024;
constexpr size_t kKeyRecords = 4;

// A request whose signed UDP reply was cut with TC may come once more, the
// same message over TCP (kdig sends it again as it was).
enum class retry_state : uint8_t { none, expected, taken };

struct accepted_mac {
    std::array<uint8_t, kMacKept> mac{};
    uint64_t time_signed = 0;
    bool used = false;
    retry_state retry = retry_state::none;
};

struct key_record {
    qv_mutex mutex;
    // The key's name in canonical wire form; 0 length while unused. A
    // record is found by the name's hash; another key landing in it starts
    // it afresh.
    std::array<uint8_t, kTsigNameCap> name GUARDED_BY(mutex){};
    int32_t name_len GUARDED_BY(mutex) = 0;
    uint64_t newest GUARDED_BY(mutex) = 0;
    // The latest Time Signed of a MAC given up while its request could still
    // pass the time check: nothing signed at or before it is taken.
    uint64_t given_up GUARDED_BY(mutex) = 0;
    std::array<accepted_mac, kMacsPerKey> macs GUARDED_BY(mutex){};
};

never_destroyed<std::array<key_record, kKeyRecords>> g_records_storage;
std::array<key_record, kKeyRecords> &g_records = g_records_storage.get();
std::atomic<uint64_t> g_visits{0};

size_t record_index(const uint8_t *name, int32_t len) {
    uint32_t h = 2166136261u;  // FNV-1a: the names are the server's own keys, not an attacker's
    for (int32_t i = 0; i < len; ++i) h = (h ^ name[i]) * 16777619u;
    return h % kKeyRecords;
}

// Whether mac can still pass the time check at now.
bool live(const accepted_mac &m, uint64_t now) {
    return m.used && now <= m.time_signed + kTsigFudge;
}

bool same_name(const key_record &r, const tsig_check &c) REQUIRES(r.mutex) {
    return r.name_len == c.key_name_len &&
           std::memcmp(r.name.data(), c.key_name, static_cast<size_t>(c.key_name_len)) == 0;
}

void start_afresh(key_record &r, const tsig_check &c) REQUIRES(r.mutex) {
    std::memcpy(r.name.data(), c.key_name, static_cast<size_t>(c.key_name_len));
    r.name_len = c.key_name_len;
    r.newest = 0;
    r.given_up = 0;
    for (accepted_mac &m : r.macs) m = accepted_mac{};
}

// The live entry of the check's MAC, or null. A cut MAC (badtrunc, never
// recorded) is compared over the part it has.
accepted_mac *find(key_record &r, const tsig_check &c, uint64_t now) REQUIRES(r.mutex) {
    const size_t n = c.mac_len < static_cast<int32_t>(kMacKept) ? static_cast<size_t>(c.mac_len)
                                                                 : kMacKept;
    for (accepted_mac &m : r.macs)
        if (live(m, now) && std::memcmp(m.mac.data(), c.mac, n) == 0) return &m;
    return nullptr;
}

// A free entry (unused or past its time), else the one signed first, which
// is then given up.
void remember(key_record &r, const tsig_check &c, uint64_t now) REQUIRES(r.mutex) {
    accepted_mac *slot = &r.macs[0];
    for (accepted_mac &m : r.macs) {
        if (!live(m, now)) {
            slot = &m;
            break;
        }
        if (m.time_signed < slot->time_signed) slot = &m;
    }
    if (live(*slot, now) && slot->time_signed > r.given_up) r.given_up = slot->time_signed;
    std::memcpy(slot->mac.data(), c.mac, kMacKept);
    slot->time_signed = c.time_signed;
    slot->used = true;
    slot->retry = retry_state::none;
    if (c.time_signed > r.newest) r.newest = c.time_signed;
}

}  // namespace

bool tsig_replay_pass(const tsig_check &check, uint64_t now, bool record) {
    g_visits.fetch_add(1, std::memory_order_relaxed);
    if (check.key_name_len <= 0 || check.key_name_len > kTsigNameCap || check.mac_len <= 0 ||
        (record && check.mac_len < static_cast<int32_t>(kMacKept)))
        return false;
    key_record &r = g_records[record_index(check.key_name, check.key_name_len)];
    exclusive_guard lock(r.mutex);
    if (!same_name(r, check)) start_afresh(r, check);
    // The same narrower fudge the time check used (tsig.cpp).
    const uint64_t fudge = check.fudge < kTsigFudge ? check.fudge : kTsigFudge;
    if (check.time_signed + fudge < r.newest) return false;
    if (r.given_up != 0 && check.time_signed <= r.given_up) return false;
    if (accepted_mac *m = find(r, check, now)) {
        // The one retry over TCP of a reply cut with TC; after it, a replay.
        if (!record || m->retry != retry_state::expected) return false;
        m->retry = retry_state::taken;
        return true;
    }
    if (record) remember(r, check, now);
    return true;
}

void tsig_replay_expect_retry(const tsig_check &check, uint64_t now) {
    if (check.key_name_len <= 0 || check.key_name_len > kTsigNameCap || check.mac_len <= 0) return;
    key_record &r = g_records[record_index(check.key_name, check.key_name_len)];
    exclusive_guard lock(r.mutex);
    if (!same_name(r, check)) return;
    accepted_mac *m = find(r, check, now);
    if (m != nullptr && m->retry == retry_state::none) m->retry = retry_state::expected;
}

uint64_t tsig_replay_visits() { return g_visits.load(std::memory_order_relaxed); }

void tsig_replay_reset() {
    for (key_record &r : g_records) {
        exclusive_guard lock(r.mutex);
        r.name_len = 0;
    }
}

tsig_check tsig_check_request(const uint8_t *msg, int32_t len, const tsig_key &key,
                              uint64_t now) {
    // The time window is checked with the MAC; the guard only after both,
    // which ranks a replay with the other BADTIME cases, ahead of BADTRUNC.
    tsig_check check = tsig_verify_request(msg, len, key, now, 0);
    if (check.verdict != tsig_verdict::ok && check.verdict != tsig_verdict::badtrunc) return check;
    const bool accepted = check.verdict == tsig_verdict::ok;
    if (!tsig_replay_pass(check, now, accepted)) check.verdict = tsig_verdict::badtime;
    return check;
}
