// tsig_replay.cpp - the newest Time Signed accepted from each recent source,
// shared by the query path and the transfer requests. Only requests whose
// MAC verified come here, so one small mutex is enough.
#include "tsig_replay.h"
#include "sync.h"

#include <array>
#include <cstddef>

namespace {

struct signed_seen {
    uint32_t addr = 0;
    uint64_t time_signed = 0;
};
constexpr size_t kSourcesKept = 64;
qv_mutex g_seen_mutex;
std::array<signed_seen, kSourcesKept> g_seen GUARDED_BY(g_seen_mutex);
size_t g_seen_next GUARDED_BY(g_seen_mutex) = 0;
uint64_t g_visits GUARDED_BY(g_seen_mutex) = 0;

}  // namespace

bool tsig_replay_pass(uint32_t addr, uint64_t time_signed, bool record) {
    exclusive_guard lock(g_seen_mutex);
    ++g_visits;
    for (signed_seen &s : g_seen) {
        if (s.time_signed != 0 && s.addr == addr) {
            if (time_signed < s.time_signed) return false;
            if (record) s.time_signed = time_signed;
            return true;
        }
    }
    if (record) {
        g_seen[g_seen_next] = {addr, time_signed};
        g_seen_next = (g_seen_next + 1) % kSourcesKept;
    }
    return true;
}

uint64_t tsig_replay_visits() {
    exclusive_guard lock(g_seen_mutex);
    return g_visits;
}

tsig_check tsig_check_request(const uint8_t *msg, int32_t len, const tsig_key &key, uint64_t now,
                              uint32_t source) {
    // The time window is checked with the MAC; the guard only after both,
    // which ranks a replay with the other BADTIME cases, ahead of BADTRUNC.
    tsig_check check = tsig_verify_request(msg, len, key, now, 0);
    if (check.verdict != tsig_verdict::ok && check.verdict != tsig_verdict::badtrunc) return check;
    const bool accepted = check.verdict == tsig_verdict::ok;
    if (!tsig_replay_pass(source, check.time_signed, accepted)) check.verdict = tsig_verdict::badtime;
    return check;
}
