// record_types.h - the one table of record types: code, name, and for the
// types a zone record may have, the value's text to wire form, wire form to
// text and the check of a value. The zone file, the host's calls and their
// JSON texts, the checker, the zone view and the client of dns_resolve all
// read it, so that a new type is one row here and its codec.
#pragma once

#include "dns_core.h"

#include <span>
#include <string_view>

struct record_type {
    uint16_t code;
    const char *name;
    // A type a zone record may have (the rest are only named: for the query
    // log, the JSON texts and the reports).
    bool zone;
    // What a value of the type is, as the checker's messages say it ("an
    // IPv4 address"); null for a type without a codec.
    const char *value_is;
    // The value's RDATA in wire form from its text into out (cap bytes): its
    // length, or -1 when the text is no such value or does not fit. A name
    // inside it (a CNAME, PTR, MX or SRV target) is read against domain as
    // cname_target_name reads a CNAME target. Null for a type without a
    // codec.
    int32_t (*text_to_wire)(const char *text, std::string_view domain, uint8_t *out, int32_t cap);
    // The RDATA at rdata (rdlen bytes) of the message msg (len bytes; a name
    // may point back into it) as text into out (cap bytes); false when it
    // does not read. Null for a type without a codec.
    bool (*wire_to_text)(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                         int32_t cap);
    // How a zone-file line holds the value: this many blank-separated words
    // (a quoted word may hold blanks), or 0 for one or more quoted strings
    // (TXT: or a single unquoted word).
    int8_t value_words;
    // Where the RDATA holds a name of the zone's records (a CNAME, PTR, MX
    // or SRV target); -1 for none.
    int8_t target_at;
    // The target's addresses go in the additional section (RFC 1035 section
    // 3.3.9, RFC 2782).
    bool target_additional;
};

// The most a value's text takes, its NUL excluded (kRecordValueCap - 1).
inline constexpr int32_t kValueTextMax = kRecordValueCap - 1;
// Room for any RDATA a zone value makes, and for the text of any RDATA a
// message can hold.
inline constexpr int32_t kValueWireCap = kRecordValueCap;
inline constexpr int32_t kValueTextCap = 4 * kMessageCap + 8;

// Every row, the zone types in the order answers and transfers give their
// RRsets (A before AAAA).
std::span<const record_type> record_types() noexcept;
// The row of that code, or null.
const record_type *record_type_of(uint16_t code) noexcept;
// The row of a zone type of that name (letter case ignored), or null.
const record_type *zone_type_named(std::string_view word) noexcept;
// The name of a type of the table, or null.
const char *record_type_name(uint16_t code) noexcept;
// A zone type's value check: the text converts to wire form (a name inside
// it names a name: see cname_target_name).
bool record_value_ok(const record_type &type, const char *text) noexcept;
// How many bytes of text, which starts at the first byte of a value on a
// zone-file line, make the value of that type: its words as value_words
// counts them, up to the end of the last (the text's length when it ends
// first). The words after it are the line's TTL and internal address.
size_t record_value_span(const record_type &type, std::string_view text) noexcept;
