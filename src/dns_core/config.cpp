// config.cpp - the runtime settings that serving threads read from globals
// of their own (the options fill them: options.cpp), and the thread-count
// text both thread options take.
#include "dns_core.h"

#include <sched.h>

#include <cstring>

std::atomic<int> g_udp_threads{1};
std::atomic<bool> g_bind_freebind{false};

int32_t default_ttl_setting() noexcept { return g_default_ttl.load(std::memory_order_relaxed); }
void set_default_ttl_setting(int32_t ttl) noexcept {
    g_default_ttl.store(ttl, std::memory_order_relaxed);
    publish_zone_view();  // the SOA TTL
}

int parse_thread_count(const char *text) {
    if (text == nullptr) return -1;
    if (std::strcmp(text, "auto") == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        if (cpus < 1) cpus = 1;
        return cpus < kMaxUdpThreads ? cpus : kMaxUdpThreads;
    }
    int value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
        if (value > kMaxUdpThreads) return -1;
    }
    return (text[0] != '\0' && value >= 1) ? value : -1;
}
