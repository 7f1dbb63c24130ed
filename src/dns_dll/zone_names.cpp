// zone_names.cpp - turns a name given by the host into the zone key it
// stands for, refusing any name that is no DNS name under the zone.
#include "front_end.h"
#include "text_checks.h"

#include <cstring>

namespace {

// The zone file splits words at blanks, one record a line, and a line that
// begins with '#' is a comment: a name holding a blank, a control byte or
// DEL, or beginning with '#', would not read back as the name written.
bool fits_zone_file(std::string_view name) {
    return (name.empty() || name[0] != '#') && is_plain_text(name);
}

// Labels of 1 to 63 bytes. "@" stands for the domain itself, so it is no
// label of another name: such a key would be read back as the apex.
bool labels_ok(std::string_view key) {
    if (label_fault(key) != nullptr) return false;
    size_t start = 0;
    while (true) {
        const size_t dot = key.find('.', start);
        if (key.substr(start, dot == std::string_view::npos ? dot : dot - start) == "@") return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

void store_key(std::string_view key, char *out) {
    for (size_t i = 0; i < key.size(); ++i) out[i] = ascii_lower(key[i]);
    out[key.size()] = '\0';
}

bool key_for_host(const char *name, std::string_view domain, char *key) {
    if (name == nullptr || name[0] == '\0') return false;
    std::string_view full(name);
    if (full.size() > kZoneFileNameCap || !fits_zone_file(full)) return false;
    if (full == "@") {
        store_key("@", key);
        return true;
    }
    // One final dot makes the name absolute (RFC 1035 section 5.1).
    const bool absolute = full.back() == '.';
    if (absolute) full.remove_suffix(1);
    if (full.empty()) return false;  // the root, or ".."
    std::string_view relative;
    if (ascii_iequal(full, domain)) {
        store_key("@", key);
        return true;
    }
    // The domain is stripped once: "dev.test.dev.test" in dev.test is the
    // name dev.test under it.
    if (!name_under_zone(full, domain, &relative)) {
        if (absolute) return false;  // a name outside the zone
        // Without the final dot the name is relative to the domain, dotted
        // or not, as the zone file reads it: "a.b" is a.b.<domain>.
        relative = full;
    }
    if (!labels_ok(relative)) return false;
    if (relative.size() + 1 + domain.size() > kMaxNameTextLen) return false;
    store_key(relative, key);
    return true;
}

}  // namespace

bool zone_key_for_host(const char *name, std::string_view domain, char *key) {
    if (key_for_host(name, domain, key)) return true;
    errno = EINVAL;
    return false;
}

std::string_view zone_domain() { return std::string_view(g_domain, strnlen(g_domain, sizeof g_domain)); }

int32_t find_zone_key(const char *key) {
    for (int32_t i = 0; i < g_zone_count; ++i) {
        if (std::strcmp(g_zones[i].name, key) == 0) return i;
    }
    return -1;
}

int32_t find_host_name(const char *name) {
    char key[kNameCap];
    if (!zone_key_for_host(name, zone_domain(), key)) return -1;
    const int32_t index = find_zone_key(key);
    if (index < 0) errno = ENOENT;
    return index;
}
