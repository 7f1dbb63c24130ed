// zone_api.cpp - the host's calls that count, list, find, add and remove zone records.
#include "front_end.h"
#include "record_types.h"
#include "quorvane_dns.h"
#include "zone_edit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// A value (up to 255 bytes: a CNAME target) of bytes that are no UTF-8 takes
// five bytes each as \\DDD, with room for the NUL.
constexpr int32_t kValueEscapeCap = 5 * (kRecordValueCap - 1) + 1;
// An internal address (63 bytes) of characters that all need a backslash
// takes 126 bytes, with room for the NUL.
constexpr int32_t kInternalEscapeCap = 128;

// An object with its separator and every field empty but the longest type
// text and TTL.
constexpr char kEmptiestLongObject[] =
    ",{\"name\":\"\",\"type\":\"UNKNOWN\",\"value\":\"\",\"internal\":\"\",\"ttl\":4294967295}";
// Without escapes an object is at most this long (a 255-char name and
// value, a 63-char internal address), and a table of 256 of them fits the
// list buffer whole.
constexpr size_t kLongestPlainObject =
    sizeof kEmptiestLongObject - 1 + (kNameCap - 1) + (kRecordValueCap - 1) + (kAddressCap - 1);
static_assert(kMaxZoneRecords * kLongestPlainObject + sizeof "[]" <= kJsonListCap);
// The longest object of all, every field escaped, fits the find buffer.
static_assert(sizeof kEmptiestLongObject + kNameEscapeCap + kValueEscapeCap + kInternalEscapeCap <=
              kJsonFindCap);

// Once fewer bytes than this are left, no further record is tried: the
// records not yet written are left out of the array.
constexpr size_t kListStopRemaining = 257;

const char *zone_type_text(uint16_t code) {
    const char *name = record_type_name(code);
    return name != nullptr ? name : "UNKNOWN";
}

// The escaped text fields of one record, held apart while its object is written.
struct escaped_record {
    char name[kNameEscapeCap];
    char value[kValueEscapeCap];
    char internal[kInternalEscapeCap];
    bool has_internal;
};

void escape_record(const zone_record &rec, escaped_record &out) {
    json_escape(out.name, kNameEscapeCap, rec.name);
    json_escape(out.value, kValueEscapeCap, rec.value);
    out.has_internal = rec.internal[0] != '\0';
    if (out.has_internal) json_escape(out.internal, kInternalEscapeCap, rec.internal);
}

// Writes sep and the record's object with snprintf semantics: the result is
// the length the whole text needs, which may exceed cap.
int write_record_object(char *out, size_t cap, const char *sep, const zone_record &rec,
                        const escaped_record &esc) {
    const char *type = zone_type_text(rec.type);
    const auto ttl = static_cast<unsigned>(rec.ttl);
    if (esc.has_internal) {
        return std::snprintf(out, cap,
                             "%s{\"name\":\"%s\",\"type\":\"%s\",\"value\":\"%s\","
                             "\"internal\":\"%s\",\"ttl\":%u}",
                             sep, esc.name, type, esc.value, esc.internal, ttl);
    }
    return std::snprintf(out, cap, "%s{\"name\":\"%s\",\"type\":\"%s\",\"value\":\"%s\",\"ttl\":%u}",
                         sep, esc.name, type, esc.value, ttl);
}

bool is_empty(const char *text) { return text == nullptr || text[0] == '\0'; }

// What an add does to a name, decided from the records it already has.
enum class add_plan { append, update, refuse };

struct add_target {
    add_plan plan;
    int32_t index;  // the A record to update
};

// A name that has records gets its first A record updated; IPv4 text never
// goes into an AAAA or CNAME record. A name without an A record gets one
// appended, unless it has a CNAME: a CNAME cannot stand beside other data
// (RFC 1034 section 3.6.2). A refusal sets errno: EEXIST for the CNAME,
// ENOSPC for a full table.
add_target plan_add(const zone_edit_table &t, const char *key) {
    bool has_cname = false;
    for (int32_t i = 0; i < t.count; ++i) {
        const zone_record &rec = t.records[i];
        if (std::strcmp(rec.name, key) != 0) continue;
        if (rec.type == kTypeA) return {add_plan::update, i};
        if (rec.type == kTypeCname) has_cname = true;
    }
    if (has_cname || t.count >= kMaxZoneRecords) {
        errno = has_cname ? EEXIST : ENOSPC;
        return {add_plan::refuse, -1};
    }
    return {add_plan::append, -1};
}

void append_a_record(zone_edit_table &t, const char *key, const char *address,
                     const char *internal) {
    zone_record &rec = t.records[t.count];
    copy_text(rec.name, sizeof rec.name, key);
    rec.type = kTypeA;
    copy_text(rec.value, sizeof rec.value, address);
    copy_text(rec.internal, sizeof rec.internal, is_empty(internal) ? "" : internal);
    rec.ttl = static_cast<uint32_t>(g_default_ttl.load());
    ++t.count;
}

// "www", "WWW.home.arpa" and "www.home.arpa." are one name; false (EINVAL)
// for a name that is no name under the zone.
bool key_of(const zone_edit_table &t, const char *name, char (&key)[kNameCap]) {
    return zone_key_for_host(name, std::string_view(t.domain, strnlen(t.domain, sizeof t.domain)),
                             key);
}

// The add on the table copy; false when it is refused.
bool add_to_table(zone_edit_table &t, const char *name, const char *address,
                  const char *internal) {
    char key[kNameCap];
    if (!key_of(t, name, key)) return false;
    const add_target target = plan_add(t, key);
    if (target.plan == add_plan::refuse) return false;
    if (target.plan == add_plan::update) {
        zone_record &rec = t.records[target.index];
        copy_text(rec.value, sizeof rec.value, address);
        if (!is_empty(internal)) copy_text(rec.internal, sizeof rec.internal, internal);
    } else {
        append_a_record(t, key, address, internal);
    }
    return true;
}

// The removal on the table copy; false (ENOENT) when the name has no record.
bool remove_from_table(zone_edit_table &t, const char *name) {
    char key[kNameCap];
    if (!key_of(t, name, key)) return false;
    for (int32_t i = 0; i < t.count; ++i) {
        if (std::strcmp(t.records[i].name, key) != 0) continue;
        // Closing the gap keeps the order of the rest, which is the order of
        // the file and of the answers.
        std::copy(t.records + i + 1, t.records + t.count, t.records + i);
        --t.count;
        return true;
    }
    errno = ENOENT;
    return false;
}

// An add writes A records only: the address, and the internal address when
// one is given, pass the A type's value check.
bool add_values_ok(const char *address, const char *internal) {
    const record_type &a = *record_type_of(kTypeA);
    return !is_empty(address) && record_value_ok(a, address) &&
           (is_empty(internal) || record_value_ok(a, internal));
}

int zone_add(const char *name, const char *address, const char *internal) {
    if (!add_values_ok(address, internal)) {
        errno = EINVAL;
        return -1;
    }
    return edit_zone(
        [&](zone_edit_table &t) { return add_to_table(t, name, address, internal); });
}

int zone_remove(const char *name) {
    return edit_zone([&](zone_edit_table &t) { return remove_from_table(t, name); });
}

// Builds the array in the calling thread's list buffer in one pass. An object that would not
// leave room for the closing "]" ends the array there, so the text is always
// whole JSON inside the buffer.
const char *zone_list() {
    shared_guard api(g_api_lock);
    if (!g_initialized.load()) return "[]";
    char *out = thread_result_buffer(result_kind::list);
    if (out == nullptr) return "[]";
    shared_guard zone(g_zone_lock);
    size_t len = 0;
    out[len++] = '[';
    size_t remaining = kJsonListCap - len;
    escaped_record esc;
    for (int32_t i = 0; i < g_zone_count; ++i) {
        escape_record(g_zones[i], esc);
        const int n = write_record_object(out + len, remaining, i == 0 ? "" : ",",
                                          g_zones[i], esc);
        // "]" and the NUL must still fit after the object.
        if (n < 0 || static_cast<size_t>(n) + 2 > remaining) break;
        len += static_cast<size_t>(n);
        remaining -= static_cast<size_t>(n);
        if (remaining < kListStopRemaining) break;
    }
    out[len++] = ']';
    out[len] = '\0';
    return out;
}

const char *zone_find(const char *name) {
    shared_guard api(g_api_lock);
    if (!g_initialized.load()) return nullptr;
    char *out = thread_result_buffer(result_kind::find);
    if (out == nullptr) return nullptr;
    shared_guard zone(g_zone_lock);
    const int32_t index = find_host_name(name);
    if (index < 0) return nullptr;
    escaped_record esc;
    escape_record(g_zones[index], esc);
    // The longest object always fits in the 4096-byte buffer (see above).
    write_record_object(out, kJsonFindCap, "", g_zones[index], esc);
    return out;
}

int zone_count() {
    shared_guard api(g_api_lock);
    shared_guard zone(g_zone_lock);
    return g_zone_count;
}

}  // namespace

extern "C" int dns_zone_count(void) {
    try {
        if (refused_in_forked_child()) return -1;
        return zone_count();
    } catch (...) {
        return 0;
    }
}

extern "C" const char *dns_zone_list(void) {
    try {
        if (refused_in_forked_child()) return "[]";
        return zone_list();
    } catch (...) {
        return "[]";
    }
}

extern "C" int dns_zone_add(const char *name, const char *address, const char *internal_address) {
    try {
        if (refused_in_forked_child()) return -1;
        return zone_add(name, address, internal_address);
    } catch (...) {
        return -1;
    }
}

extern "C" int dns_zone_remove(const char *name) {
    try {
        if (refused_in_forked_child()) return -1;
        return zone_remove(name);
    } catch (...) {
        return -1;
    }
}

extern "C" const char *dns_zone_find(const char *name) {
    try {
        if (refused_in_forked_child()) return nullptr;
        return zone_find(name);
    } catch (...) {
        return nullptr;
    }
}
