// update_apply.cpp - the prerequisites (RFC 2136 section 3.2), the prescan
// of the updates (section 3.4.1) and the updates themselves (section 3.4.2),
// on a copy of the zone table.
//
// The SOA and the apex NS RRset are not records of the table: the server
// builds them from its settings, raises the serial on every change itself,
// and an update that would edit them is refused. A CNAME beside other data
// of its name is refused, as the host's calls refuse it, where the RFC
// would drop the record silently.
#include "update_apply.h"

#include "record_types.h"

#include <algorithm>
#include <cstring>

namespace {

// OPT, and the QTYPE-only range (RFC 6895 section 3.1: 128-255).
bool is_meta_type(uint16_t type) { return type == kTypeOpt || (type >= 128 && type <= 255); }

// The records the server builds itself rather than holds in the table.
bool built_by_server(const update_rr &rr) {
    return rr.type == kTypeSoa || (rr.type == kTypeNs && std::strcmp(rr.key, "@") == 0);
}

// A type the table can hold a record of.
bool held_by_table(uint16_t type) {
    const record_type *row = record_type_of(type);
    return row != nullptr && row->zone && row->text_to_wire != nullptr;
}

bool same_key(const zone_record &r, const update_rr &rr) {
    return std::strcmp(r.name, rr.key) == 0;
}

bool name_in_use(const update_table &t, const update_rr &rr) {
    if (std::strcmp(rr.key, "@") == 0) return true;  // the SOA is there
    return std::any_of(t.records, t.records + t.count,
                       [&](const zone_record &r) { return same_key(r, rr); });
}

bool rrset_exists(const update_table &t, const update_rr &rr) {
    if (std::strcmp(rr.key, "@") == 0 && (rr.type == kTypeSoa || rr.type == kTypeNs)) return true;
    return std::any_of(t.records, t.records + t.count, [&](const zone_record &r) {
        return same_key(r, rr) && r.type == rr.type;
    });
}

// The value of the record rr carries, as the table holds values: as its
// type writes it, with a name inside it (a CNAME, PTR, MX or SRV target, the
// value's last word) in full with its final dot.
bool value_text(const uint8_t *msg, int32_t len, const update_rr &rr, char *out) {
    const record_type *row = record_type_of(rr.type);
    if (row == nullptr || row->wire_to_text == nullptr ||
        !row->wire_to_text(msg, len, rr.rdata, rr.rdlen, out, kRecordValueCap))
        return false;
    const size_t n = std::strlen(out);
    if (row->target_at >= 0 && n > 0 && out[n - 1] != '.') {
        if (n + 2 > static_cast<size_t>(kRecordValueCap)) return false;
        out[n] = '.';
        out[n + 1] = '\0';
    }
    return record_value_ok(*row, out);
}

// The value in wire form as the zone serves it: names read against the
// domain, lower case.
int32_t value_wire(const record_type &row, const char *value, std::string_view domain,
                   uint8_t *out) {
    return row.text_to_wire != nullptr ? row.text_to_wire(value, domain, out, kValueWireCap) : -1;
}

// The record of the table holds the value rr carries.
bool holds_value(const update_table &t, const zone_record &r, const uint8_t *msg, int32_t len,
                 const update_rr &rr) {
    if (r.type != rr.type || !same_key(r, rr)) return false;
    const record_type *row = record_type_of(r.type);
    char given[kRecordValueCap];
    uint8_t have_wire[kValueWireCap];
    uint8_t given_wire[kValueWireCap];
    if (row == nullptr || !value_text(msg, len, rr, given)) return false;
    const int32_t have = value_wire(*row, r.value, t.domain, have_wire);
    return have >= 0 && have == value_wire(*row, given, t.domain, given_wire) &&
           std::memcmp(have_wire, given_wire, static_cast<size_t>(have)) == 0;
}

// RFC 2136 section 3.2.3: the RRset of the zone is exactly the records the
// prerequisites of its name and type list, in any order.
bool rrset_equals(const update_table &t, const uint8_t *msg, int32_t len, const update_message &m,
                  const update_rr &first) {
    if (built_by_server(first)) return false;  // not compared by value
    const auto listed = [&](const zone_record &r) {
        for (int32_t i = 0; i < m.prerequisites; ++i) {
            const update_rr &p = m.rrs[static_cast<size_t>(i)];
            if (p.rclass == kClassIn && holds_value(t, r, msg, len, p)) return true;
        }
        return false;
    };
    bool any = false;
    for (int32_t i = 0; i < t.count; ++i) {
        const zone_record &r = t.records[i];
        if (r.type != first.type || !same_key(r, first)) continue;
        if (!listed(r)) return false;
        any = true;
    }
    if (!any) return false;
    for (int32_t i = 0; i < m.prerequisites; ++i) {
        const update_rr &p = m.rrs[static_cast<size_t>(i)];
        if (p.rclass != kClassIn || p.type != first.type || std::strcmp(p.key, first.key) != 0)
            continue;
        if (!std::any_of(t.records, t.records + t.count,
                         [&](const zone_record &r) { return holds_value(t, r, msg, len, p); }))
            return false;
    }
    return true;
}

update_outcome refused(uint16_t rcode, const char *why) { return {rcode, false, why}; }

update_outcome check_prerequisites(const update_table &t, const uint8_t *msg, int32_t len,
                                   const update_message &m) {
    for (int32_t i = 0; i < m.prerequisites; ++i) {
        const update_rr &rr = m.rrs[static_cast<size_t>(i)];
        if (rr.ttl != 0) return refused(kRcodeFormErr, "a prerequisite with a TTL");
        if (rr.rclass == kClassAny || rr.rclass == kClassNone) {
            if (rr.rdlen != 0) return refused(kRcodeFormErr, "a prerequisite with data");
            const bool wanted = rr.rclass == kClassAny;
            if (rr.type == kTypeAny) {
                if (name_in_use(t, rr) != wanted)
                    return refused(wanted ? kRcodeNxDomain : kRcodeYxDomain,
                                   wanted ? "a name not in use" : "a name in use");
            } else if (rrset_exists(t, rr) != wanted) {
                return refused(wanted ? kRcodeNxRrset : kRcodeYxRrset,
                               wanted ? "an RRset that does not exist" : "an RRset that exists");
            }
        } else if (rr.rclass == kClassIn) {
            if (is_meta_type(rr.type)) return refused(kRcodeFormErr, "a prerequisite of a meta type");
            if (!rrset_equals(t, msg, len, m, rr))
                return refused(kRcodeNxRrset, "an RRset with other records");
        } else {
            return refused(kRcodeFormErr, "a prerequisite of another class");
        }
    }
    return {};
}

update_outcome prescan_updates(const uint8_t *msg, int32_t len, const update_message &m) {
    for (int32_t i = m.prerequisites; i < m.prerequisites + m.updates; ++i) {
        const update_rr &rr = m.rrs[static_cast<size_t>(i)];
        if (rr.rclass == kClassIn) {
            if (is_meta_type(rr.type)) return refused(kRcodeFormErr, "an update of a meta type");
        } else if (rr.rclass == kClassAny) {
            if (rr.ttl != 0 || rr.rdlen != 0 || (is_meta_type(rr.type) && rr.type != kTypeAny))
                return refused(kRcodeFormErr, "a malformed RRset deletion");
        } else if (rr.rclass == kClassNone) {
            if (rr.ttl != 0 || is_meta_type(rr.type))
                return refused(kRcodeFormErr, "a malformed record deletion");
        } else {
            return refused(kRcodeFormErr, "an update of another class");
        }
        if (rr.rclass == kClassAny && rr.type == kTypeAny) continue;
        if (built_by_server(rr))
            return refused(kRcodeRefused, "the SOA and apex NS records are the server's own");
        if (rr.rclass != kClassAny && !held_by_table(rr.type))
            return refused(kRcodeRefused, "a record type the zone does not hold");
        char value[kRecordValueCap];
        if (rr.rclass == kClassIn && !value_text(msg, len, rr, value))
            return refused(kRcodeFormErr, "a record whose data does not read");
        if (rr.rclass == kClassIn && rr.ttl > static_cast<uint32_t>(kMaxTtl))
            return refused(kRcodeFormErr, "a TTL over the largest the zone takes");
    }
    return {};
}

// Removes the records pred picks, keeping the order of the rest.
template <class Pred>
bool remove_records(update_table &t, Pred pred) {
    zone_record *end = std::remove_if(t.records, t.records + t.count, pred);
    const bool any = end != t.records + t.count;
    t.count = static_cast<int32_t>(end - t.records);
    return any;
}

update_outcome add_record(update_table &t, const uint8_t *msg, int32_t len, const update_rr &rr) {
    zone_record *same = nullptr;
    bool changed = false;
    for (int32_t i = 0; i < t.count; ++i) {
        zone_record &r = t.records[i];
        if (!same_key(r, rr)) continue;
        if ((r.type == kTypeCname) != (rr.type == kTypeCname))
            return refused(kRcodeRefused, "a CNAME beside other data of its name");
        if (r.type != rr.type) continue;
        // The RRset keeps one TTL (RFC 2181 section 5.2): the newest.
        if (r.ttl != rr.ttl) {
            r.ttl = rr.ttl;
            changed = true;
        }
        if (rr.type == kTypeCname || holds_value(t, r, msg, len, rr)) same = &r;
    }
    char value[kRecordValueCap];
    value_text(msg, len, rr, value);  // read in the prescan
    if (same != nullptr) {
        // A name has one CNAME: a new target replaces it (RFC 2136 section
        // 3.4.2.2); the same record again changes nothing more.
        if (rr.type == kTypeCname && std::strcmp(same->value, value) != 0) {
            copy_text(same->value, sizeof same->value, value);
            changed = true;
        }
        return {kRcodeNoError, changed, nullptr};
    }
    if (t.count >= t.cap) return refused(kRcodeServFail, "the zone table is full");
    zone_record &r = t.records[t.count++];
    r = zone_record{};
    copy_text(r.name, sizeof r.name, rr.key);
    r.type = rr.type;
    copy_text(r.value, sizeof r.value, value);
    r.ttl = rr.ttl;
    return {kRcodeNoError, true, nullptr};
}

update_outcome apply_one(update_table &t, const uint8_t *msg, int32_t len, const update_rr &rr) {
    if (rr.rclass == kClassIn) return add_record(t, msg, len, rr);
    bool changed = false;
    if (rr.rclass == kClassAny && rr.type == kTypeAny) {
        changed = remove_records(t, [&](const zone_record &r) { return same_key(r, rr); });
    } else if (rr.rclass == kClassAny) {
        changed = remove_records(
            t, [&](const zone_record &r) { return same_key(r, rr) && r.type == rr.type; });
    } else {
        changed = remove_records(
            t, [&](const zone_record &r) { return holds_value(t, r, msg, len, rr); });
    }
    return {kRcodeNoError, changed, nullptr};
}

}  // namespace

update_outcome carry_out_update(update_table &table, const uint8_t *msg, int32_t len,
                                const update_message &m) {
    update_outcome outcome = check_prerequisites(table, msg, len, m);
    if (outcome.rcode != kRcodeNoError) return outcome;
    outcome = prescan_updates(msg, len, m);
    if (outcome.rcode != kRcodeNoError) return outcome;
    for (int32_t i = m.prerequisites; i < m.prerequisites + m.updates; ++i) {
        const update_outcome one = apply_one(table, msg, len, m.rrs[static_cast<size_t>(i)]);
        if (one.rcode != kRcodeNoError) return one;
        outcome.changed = outcome.changed || one.changed;
    }
    return outcome;
}
