// update_message.cpp - reads an UPDATE message (RFC 2136 section 2) with the
// one name walker and a bounded cursor; nothing of it is trusted before it
// was read inside the message.
#include "update_message.h"

#include "wire_name.h"

#include <atomic>

namespace {

std::atomic<update_server> g_update_server{nullptr};

// A name as the zone table writes it: labels of printable bytes other than
// '.', joined by '.', lower case, no final dot. false for a label the table
// could not hold as text.
struct text_name {
    char text[kNameCap];
    int32_t len = 0;

    bool add(const uint8_t *label, int32_t n) {
        if (len + n + 1 >= kNameCap) return false;
        if (len > 0) text[len++] = '.';
        for (int32_t i = 0; i < n; ++i) {
            const auto c = static_cast<char>(label[i]);
            if (c <= ' ' || c == '.' || c == 0x7F) return false;
            text[len++] = ascii_lower(c);
        }
        return true;
    }
    std::string_view view() const { return {text, static_cast<size_t>(len)}; }
};

bool read_name(wire_cursor &at, text_name &name) {
    at.name(name_rules{}, [&](const uint8_t *label, int32_t n) { return name.add(label, n); });
    name.text[name.len] = '\0';
    return at.ok();
}

// One record of the prerequisite or update section. NOERROR, FORMERR when
// it does not read, NOTZONE when its owner is outside the zone.
uint16_t read_record(wire_cursor &at, std::string_view domain, update_rr &rr) {
    text_name owner;
    if (!read_name(at, owner)) return kRcodeFormErr;
    rr.type = at.u16();
    rr.rclass = at.u16();
    rr.ttl = at.u32();
    rr.rdlen = at.u16();
    rr.rdata = at.pos();
    at.skip(rr.rdlen);
    if (!at.ok()) return kRcodeFormErr;
    std::string_view key;
    if (!name_under_zone(owner.view(), domain, &key)) return kRcodeNotZone;
    zone_key_of(owner.text, domain, rr.key);
    return kRcodeNoError;
}

}  // namespace

int32_t read_table_name(const uint8_t *msg, int32_t len, int32_t pos, char *out) {
    wire_cursor at(msg, len, pos);
    text_name name;
    if (!read_name(at, name)) return -1;
    copy_text(out, kNameCap, name.text);
    return at.pos();
}

uint16_t read_update(const uint8_t *msg, int32_t len, std::string_view domain,
                     update_message &out) {
    wire_cursor at(msg, len);
    at.skip(4);
    const uint16_t zones = at.u16();
    const uint16_t prerequisites = at.u16();
    const uint16_t updates = at.u16();
    at.skip(2);
    if (!at.ok() || zones != 1) return kRcodeFormErr;
    text_name zone;
    if (!read_name(at, zone)) return kRcodeFormErr;
    const uint16_t zone_type = at.u16();
    const uint16_t zone_class = at.u16();
    if (!at.ok() || zone_type != kTypeSoa) return kRcodeFormErr;
    std::string_view key;
    if (zone_class != kClassIn || !name_under_zone(zone.view(), domain, &key) || key != "@")
        return kRcodeNotAuth;
    out.zone_end = at.pos();
    if (prerequisites + updates > kMaxUpdateRecords) return kRcodeRefused;
    out.prerequisites = prerequisites;
    out.updates = updates;
    for (int32_t i = 0; i < prerequisites + updates; ++i) {
        const uint16_t rcode = read_record(at, domain, out.rrs[static_cast<size_t>(i)]);
        if (rcode != kRcodeNoError) return rcode;
    }
    return kRcodeNoError;
}

void set_update_server(update_server server) noexcept {
    g_update_server.store(server, std::memory_order_release);
}

update_server installed_update_server() noexcept {
    return g_update_server.load(std::memory_order_acquire);
}
