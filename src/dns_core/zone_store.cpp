// zone_store.cpp - process-wide settings, the zone table and its text routines.
#include "dns_core.h"

#include <cstdio>
#include <cstring>

char g_domain[kDomainCap] = "home.arpa";  // RFC 8375: the domain for home networks
std::atomic<int32_t> g_default_ttl{60};
char g_zone_file[kZoneFileCap] = "/etc/quorvane-dns/zones.conf";
std::array<std::atomic<uint32_t>, kMaxUpstreams> g_upstreams{};
std::atomic<int32_t> g_upstream_count{0};
std::atomic<uint16_t> g_upstream_port{53};

std::array<zone_record, kMaxZoneRecords> g_zones{};
int32_t g_zone_count = 0;
zone_table_lock g_zone_lock;
qv_mutex g_zone_write_mutex;

dns_stats g_stats;

namespace {

constexpr bool is_trailing_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_leading_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void copy_text(char *dst, size_t cap, const char *src) {
    if (cap == 0) return;
    size_t n = 0;
    if (src != nullptr) {
        while (n + 1 < cap && src[n] != '\0') {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = '\0';
}

void trim(char *text) {
    size_t len = std::strlen(text);
    // The first character is never removed from the end, so a lone line feed
    // survives; the start step only strips spaces and tabs.
    while (len > 1 && is_trailing_blank(text[len - 1])) text[--len] = '\0';
    if (len == 0 || !is_leading_blank(text[0])) return;
    size_t start = 0;
    while (is_leading_blank(text[start])) ++start;
    std::memmove(text, text + start, len - start + 1);
}

void str_lower(char *dst, const char *src, size_t cap) {
    if (cap == 0) return;
    size_t n = 0;
    while (n + 1 < cap && src[n] != '\0') {
        dst[n] = ascii_lower(src[n]);
        ++n;
    }
    dst[n] = '\0';
}

void copy_domain(char *dst, const char *src) {
    copy_text(dst, kDomainCap, src);
    // "example.com." names the same zone as "example.com": one trailing dot
    // is dropped, so that names are compared without it.
    const size_t len = std::strlen(dst);
    if (len > 1 && dst[len - 1] == '.') dst[len - 1] = '\0';
}

bool name_under_zone(std::string_view name, std::string_view domain, std::string_view *key) {
    if (ascii_iequal(name, domain)) {
        *key = "@";
        return true;
    }
    if (name.size() < domain.size() + 2) return false;
    const size_t cut = name.size() - domain.size();
    if (name[cut - 1] != '.' || !ascii_iequal(name.substr(cut), domain)) return false;
    *key = name.substr(0, cut - 1);
    return true;
}

void zone_key_of(const char *name, std::string_view domain, char *key) {
    std::string_view full(name);
    // One trailing dot ends a fully qualified name; it is not part of it.
    if (full.size() > 1 && full.back() == '.') full.remove_suffix(1);
    std::string_view under;
    if (name_under_zone(full, domain, &under)) {
        const size_t len = under.size() < kNameCap - 1 ? under.size() : kNameCap - 1;
        for (size_t i = 0; i < len; ++i) key[i] = ascii_lower(under[i]);
        key[len] = '\0';
        return;
    }
    // Outside the zone the name is its own key, trailing dot and all.
    str_lower(key, name, kNameCap);
}

void zone_file_name_of(const char *key, std::string_view domain, char *out) {
    char read_back[kNameCap];
    zone_key_of(key, domain, read_back);
    if (std::strcmp(read_back, key) == 0) {
        copy_text(out, kZoneFileNameCap, key);
        return;
    }
    std::snprintf(out, kZoneFileNameCap, "%s.%.*s.", key, static_cast<int>(domain.size()),
                  domain.data());
}

void set_zone_domain(const char *domain) {
    exclusive_guard zone(g_zone_lock);
    copy_text(g_domain, sizeof g_domain, domain);
}

void get_zone_domain(char *out, size_t cap) {
    shared_guard zone(g_zone_lock);
    copy_text(out, cap, g_domain);
}

bool copy_zone_record_of_key(const char *key, zone_record *out) {
    shared_guard zone(g_zone_lock);
    if (g_zone_count == 0) return false;
    int32_t pick = 0;
    for (int32_t i = 0; i < g_zone_count; ++i) {
        if (std::strcmp(g_zones[static_cast<size_t>(i)].name, key) == 0) {
            pick = i;
            break;
        }
    }
    *out = g_zones[static_cast<size_t>(pick)];
    return true;
}

int32_t find_zone_record(const char *name) {
    char key[kNameCap];
    zone_key_of(name, std::string_view(g_domain, strnlen(g_domain, sizeof g_domain)), key);
    const int32_t count = g_zone_count;
    for (int32_t i = 0; i < count; ++i) {
        if (std::strcmp(g_zones[i].name, key) == 0) return i;
    }
    return -1;
}
