// zone_records_api.cpp - the host's calls that set, append and unset the
// records of one name and type, and that read the zone file again while
// serving.
#include "front_end.h"
#include "record_types.h"
#include "text_checks.h"
#include "quorvane_dns.h"
#include "zone_edit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

bool is_empty(const char *text) { return text == nullptr || text[0] == '\0'; }

// The record types a host may set: the ones the table holds.
uint16_t settable_type(const char *word) {
    if (word == nullptr) return 0;
    const record_type *type = zone_type_named(word);
    return type != nullptr ? type->code : 0;
}

// A CNAME target the zone file holds as one word that reads back as the
// same word: no blank, control byte or DEL, not beginning with '#' (a
// comment), not the root (a CNAME to nothing). Whether it names a name of
// at most 255 octets is for set_in_table, which knows the domain that a
// relative target stands under.
bool is_cname_target_word(const char *text) {
    const std::string_view t(text);
    return t.size() < static_cast<size_t>(kRecordValueCap) && t[0] != '#' && t != "." &&
           is_plain_text(t);
}

// The value fits its type, and an internal address goes only with an A
// record (split horizon is for IPv4 clients of private networks).
bool value_fits(uint16_t type, const char *value, const char *internal) {
    if (is_empty(value)) return false;
    const record_type *row = record_type_of(type);
    if (row == nullptr) return false;
    if (type == kTypeA) return record_value_ok(*row, value) &&
                               (is_empty(internal) || record_value_ok(*row, internal));
    if (!is_empty(internal)) return false;
    // A CNAME target is checked against the domain by the caller.
    if (type == kTypeCname) return is_cname_target_word(value);
    // A value is one line of the zone file: a control byte is written as
    // \DDD inside a quoted string.
    const std::string_view text(value);
    if (text.size() > static_cast<size_t>(kValueTextMax)) return false;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return record_value_ok(*row, value);
}

std::string_view domain_of(const zone_edit_table &t) {
    return std::string_view(t.domain, strnlen(t.domain, sizeof t.domain));
}

// Removes every record of key and type, keeping the order of the rest.
// Returns how many went.
int32_t drop_records(zone_edit_table &t, const char *key, uint16_t type) {
    zone_record *end = std::remove_if(t.records, t.records + t.count, [&](const zone_record &r) {
        return r.type == type && std::strcmp(r.name, key) == 0;
    });
    const auto dropped = static_cast<int32_t>(t.records + t.count - end);
    t.count -= dropped;
    return dropped;
}

struct set_request {
    const char *name;
    uint16_t type;
    const char *value;
    const char *internal;
    uint32_t ttl;
};

// A CNAME stands alone (RFC 1034 section 3.6.2): no CNAME beside other data
// of the name, no other data beside its CNAME. Returns the index of the
// first record of the key and type, -1 when there is none, or -2 (errno
// EEXIST) when the set would break that rule.
int32_t place_for_set(const zone_edit_table &t, const char *key, uint16_t type) {
    int32_t same = -1;
    for (int32_t i = 0; i < t.count; ++i) {
        const zone_record &r = t.records[i];
        if (std::strcmp(r.name, key) != 0) continue;
        if (r.type == type) {
            if (same < 0) same = i;
        } else if (r.type == kTypeCname || type == kTypeCname) {
            errno = EEXIST;
            return -2;
        }
    }
    return same;
}

// The zone key of the request's name, with its CNAME target checked: the
// target is stored as given and read as the zone file reads it, so it must
// name a name, never one cut to fit. false with errno set.
bool request_key(const zone_edit_table &t, const set_request &req, char *key) {
    if (!zone_key_for_host(req.name, domain_of(t), key)) return false;
    if (req.type == kTypeCname &&
        cname_target_name(req.value, domain_of(t), nullptr) != target_fault::none) {
        errno = EINVAL;
        return false;
    }
    // A PTR, MX or SRV target under the domain must still name a name.
    const record_type *row = record_type_of(req.type);
    uint8_t wire[kValueWireCap];
    if (row != nullptr && req.type != kTypeCname && row->target_at >= 0 &&
        row->text_to_wire != nullptr &&
        row->text_to_wire(req.value, domain_of(t), wire, sizeof wire) < 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

void write_record(zone_record &rec, const char *key, const set_request &req) {
    copy_text(rec.name, sizeof rec.name, key);
    rec.type = req.type;
    copy_text(rec.value, sizeof rec.value, req.value);
    copy_text(rec.internal, sizeof rec.internal, is_empty(req.internal) ? "" : req.internal);
    rec.ttl = req.ttl;
}

// The set on the table: the name then holds this one record of the type,
// in the place of the first one it had, or appended. false with errno set.
bool set_in_table(zone_edit_table &t, const set_request &req) {
    char key[kNameCap];
    if (!request_key(t, req, key)) return false;
    int32_t index = place_for_set(t, key, req.type);
    if (index == -2) return false;
    if (index < 0) {
        if (t.count >= kMaxZoneRecords) {
            errno = ENOSPC;
            return false;
        }
        index = t.count++;
    }
    write_record(t.records[index], key, req);
    // Other records of that name and type after the one set go.
    for (int32_t i = t.count - 1; i > index; --i) {
        if (t.records[i].type == req.type && std::strcmp(t.records[i].name, key) == 0) {
            std::copy(t.records + i + 1, t.records + t.count, t.records + i);
            --t.count;
        }
    }
    return true;
}

// The record appended to the RRset of its name and type, at the end of the
// table (an RRset is served in table order). false with errno set: EEXIST
// for a second CNAME, a CNAME beside other records or a record the set
// already holds.
bool append_in_table(zone_edit_table &t, const set_request &req) {
    char key[kNameCap];
    if (!request_key(t, req, key)) return false;
    const int32_t same = place_for_set(t, key, req.type);
    if (same == -2) return false;
    for (int32_t i = same; i >= 0 && i < t.count; ++i) {
        const zone_record &r = t.records[i];
        if (r.type != req.type || std::strcmp(r.name, key) != 0) continue;
        if (req.type == kTypeCname || ascii_iequal(r.value, req.value)) {
            errno = EEXIST;
            return false;
        }
    }
    if (t.count >= kMaxZoneRecords) {
        errno = ENOSPC;
        return false;
    }
    write_record(t.records[t.count++], key, req);
    return true;
}

bool unset_in_table(zone_edit_table &t, const char *name, uint16_t type) {
    char key[kNameCap];
    if (!zone_key_for_host(name, domain_of(t), key)) return false;
    if (drop_records(t, key, type) > 0) return true;
    errno = ENOENT;
    return false;
}

// The checks dns_zone_set and dns_zone_append share, then the change that
// apply makes to the table with the request they passed.
template <class Apply>
int edit_records(const char *name, const char *type_word, const char *value,
                 const char *internal, int ttl, Apply apply) {
    const uint16_t type = settable_type(type_word);
    if (type == 0 || ttl < 0 || ttl > kMaxTtl || !value_fits(type, value, internal)) {
        errno = EINVAL;
        return -1;
    }
    const set_request req{name, type, value, internal,
                          static_cast<uint32_t>(ttl != 0 ? ttl : g_default_ttl.load())};
    return edit_zone([&](zone_edit_table &t) { return apply(t, req); });
}

int zone_set(const char *name, const char *type_word, const char *value, const char *internal,
             int ttl) {
    return edit_records(name, type_word, value, internal, ttl, set_in_table);
}

int zone_append(const char *name, const char *type_word, const char *value,
                const char *internal, int ttl) {
    return edit_records(name, type_word, value, internal, ttl, append_in_table);
}

int zone_unset(const char *name, const char *type_word) {
    const uint16_t type = settable_type(type_word);
    if (type == 0) {
        errno = EINVAL;
        return -1;
    }
    return edit_zone([&](zone_edit_table &t) { return unset_in_table(t, name, type); });
}

int zone_reload() {
    shared_guard api(g_api_lock);
    if (!g_initialized.load()) return -1;
    // A file that cannot be read leaves the table as it was.
    return reload_zone_file() < 0 ? -1 : 0;
}

}  // namespace

extern "C" int dns_zone_set(const char *name, const char *type, const char *value,
                            const char *internal, int ttl) {
    try {
        if (refused_in_forked_child()) return -1;
        return zone_set(name, type, value, internal, ttl);
    } catch (...) {
        return -1;
    }
}

extern "C" int dns_zone_append(const char *name, const char *type, const char *value,
                               const char *internal, int ttl) {
    try {
        if (refused_in_forked_child()) return -1;
        return zone_append(name, type, value, internal, ttl);
    } catch (...) {
        return -1;
    }
}

extern "C" int dns_zone_unset(const char *name, const char *type) {
    try {
        if (refused_in_forked_child()) return -1;
        return zone_unset(name, type);
    } catch (...) {
        return -1;
    }
}

extern "C" int dns_zone_reload(void) {
    try {
        if (refused_in_forked_child()) return -1;
        return zone_reload();
    } catch (...) {
        return -1;
    }
}
