// config.cpp - fills the engine's settings from the DNS_* environment variables.
#include "dns_core.h"
#include "dns_cookie.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

std::atomic<int> g_udp_threads{1};

int udp_thread_setting() noexcept { return g_udp_threads.load(std::memory_order_relaxed); }
void set_udp_thread_setting(int count) noexcept {
    g_udp_threads.store(count, std::memory_order_relaxed);
}
int32_t default_ttl_setting() noexcept { return g_default_ttl.load(std::memory_order_relaxed); }
void set_default_ttl_setting(int32_t ttl) noexcept {
    g_default_ttl.store(ttl, std::memory_order_relaxed);
    publish_zone_view();  // the SOA TTL
}

const char *env_value(const char *name) {
    const char *value = std::getenv(name);
    return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

int32_t configured_upstreams(std::array<uint32_t, kMaxUpstreams> *out) {
    // Never past the array, whatever the count says.
    const int32_t count = std::min(g_upstream_count.load(std::memory_order_acquire), kMaxUpstreams);
    for (int32_t i = 0; i < count; ++i)
        (*out)[static_cast<size_t>(i)] = g_upstreams[static_cast<size_t>(i)].load(std::memory_order_relaxed);
    return count;
}

void forget_upstreams() {
    g_upstream_count.store(0, std::memory_order_release);
    forget_upstream_cookies();
}

namespace {

constexpr int32_t kTtlWhenUnset = 60;

// Used when DNS_UPSTREAM names no valid address: two public resolvers.
constexpr const char *kBuiltInResolvers[] = {"9.9.9.9", "1.1.1.1"};

// The address is stored before the count that makes it visible is
// published, so a forwarding thread that reads the count with acquire
// order only ever sees filled slots.
void append_upstream(uint32_t address) {
    const int32_t count = g_upstream_count.load(std::memory_order_relaxed);
    if (count >= kMaxUpstreams) return;
    g_upstreams[count].store(address, std::memory_order_relaxed);
    g_upstream_count.store(count + 1, std::memory_order_release);
}

void append_upstream_text(char *piece) {
    trim(piece);
    in_addr address{};
    if (inet_pton(AF_INET, piece, &address) == 1) append_upstream(address.s_addr);
}

// "host" or "host:port": the port is dropped (the front end reads it itself).
void apply_listen(const char *value) {
    char work[kListenAddrCap];
    copy_text(work, sizeof work, value);
    char *colon = std::strrchr(work, ':');
    if (colon != nullptr) *colon = '\0';
    copy_text(g_listen_addr, sizeof g_listen_addr, work);
}

// A comma-separated list; runs of commas and empty pieces are skipped, and
// addresses are appended after those already held, up to kMaxUpstreams.
void apply_upstreams(const char *value) {
    char work[512];
    copy_text(work, sizeof work, value);
    char *cursor = work;
    while (*cursor != '\0' && g_upstream_count.load(std::memory_order_relaxed) < kMaxUpstreams) {
        char *comma = std::strchr(cursor, ',');
        char *next = (comma != nullptr) ? comma + 1 : cursor + std::strlen(cursor);
        if (comma != nullptr) *comma = '\0';
        if (*cursor != '\0') append_upstream_text(cursor);
        cursor = next;
    }
}

void ensure_some_upstream() {
    if (g_upstream_count.load(std::memory_order_relaxed) != 0) return;
    for (const char *text : kBuiltInResolvers) {
        in_addr address{};
        if (inet_pton(AF_INET, text, &address) == 1) append_upstream(address.s_addr);
    }
}

// Base 10 with leading blanks and a sign; stops at the first non-digit and
// gives 0 without digits. A value beyond the signed 32-bit range is clamped.
int32_t parse_ttl(const char *value) {
    const long long parsed = std::strtoll(value, nullptr, 10);
    if (parsed > INT32_MAX) return INT32_MAX;
    if (parsed < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(parsed);
}

void apply_zone_settings(const char *zone_file, const char *domain) {
    if (zone_file == nullptr && domain == nullptr) return;
    exclusive_guard lock(g_zone_lock);
    if (zone_file != nullptr) copy_text(g_zone_file, sizeof g_zone_file, zone_file);
    if (domain != nullptr) copy_domain(g_domain, domain);
}

}  // namespace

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

void load_config() {
    // Serialises concurrent callers (and zone writers, which read
    // g_zone_file); it guards no network or file call here.
    exclusive_guard writers(g_zone_write_mutex);

    if (const char *listen = env_value("DNS_LISTEN")) apply_listen(listen);
    // Server cookies are learnt again from the upstreams of this start: one
    // replaced since by a server without cookies is not held to them.
    forget_upstream_cookies();
    if (const char *upstreams = env_value("DNS_UPSTREAM")) apply_upstreams(upstreams);
    ensure_some_upstream();

    const char *zone_file = env_value("DNS_ZONE_FILE");
    const char *ttl = env_value("DNS_DEFAULT_TTL");
    g_default_ttl.store(ttl != nullptr ? parse_ttl(ttl) : kTtlWhenUnset,
                        std::memory_order_relaxed);
    apply_zone_settings(zone_file, env_value("DNS_DOMAIN"));
    publish_zone_view();  // the SOA TTL
    // A value that is not a thread count leaves the setting as it was.
    if (const char *threads = env_value("DNS_THREADS")) {
        const int count = parse_thread_count(threads);
        if (count > 0) g_udp_threads.store(count, std::memory_order_relaxed);
    }
}
