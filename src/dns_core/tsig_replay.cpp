// tsig_replay.cpp - the newest Time Signed accepted from each recent source,
// shared by the query path and the transfer requests. Only signed requests
// come here, so one small mutex is enough.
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

}  // namespace

uint64_t tsig_latest_signed_from(uint32_t addr) {
    exclusive_guard lock(g_seen_mutex);
    for (const signed_seen &s : g_seen) {
        if (s.time_signed != 0 && s.addr == addr) return s.time_signed;
    }
    return 0;
}

void tsig_note_signed_from(uint32_t addr, uint64_t time_signed) {
    exclusive_guard lock(g_seen_mutex);
    for (signed_seen &s : g_seen) {
        if (s.time_signed != 0 && s.addr == addr) {
            if (time_signed > s.time_signed) s.time_signed = time_signed;
            return;
        }
    }
    g_seen[g_seen_next] = {addr, time_signed};
    g_seen_next = (g_seen_next + 1) % kSourcesKept;
}
