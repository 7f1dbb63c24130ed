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
    // The value's RDATA in wire form from its text (a CNAME's: the target as
    // a full name, cname_target_name read against the domain) into out (cap
    // bytes): its length, or -1 when the text is no such value or does not
    // fit. Null for a type without a codec.
    int32_t (*text_to_wire)(const char *text, uint8_t *out, int32_t cap);
    // The RDATA at rdata (rdlen bytes) of the message msg (len bytes; a name
    // may point back into it) as text into out (cap bytes); false when it
    // does not read. Null for a type without a codec.
    bool (*wire_to_text)(const uint8_t *msg, int32_t len, int32_t rdata, int32_t rdlen, char *out,
                         int32_t cap);
};

// Every row, the zone types in the order answers and transfers give their
// RRsets (A before AAAA).
std::span<const record_type> record_types() noexcept;
// The row of that code, or null.
const record_type *record_type_of(uint16_t code) noexcept;
// The row of a zone type of that name (letter case ignored), or null.
const record_type *zone_type_named(std::string_view word) noexcept;
// The name of a type of the table, or null.
const char *record_type_name(uint16_t code) noexcept;
// A zone type's value check: the text converts to wire form (for a CNAME,
// the target text names a name: see cname_target_name).
bool record_value_ok(const record_type &type, const char *text) noexcept;
