// xfr_zone.cpp - the zone in the form a transfer carries: exactly what the
// query path serves a public client from the table.
#include "xfr_zone.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr int32_t kSerialFromEnd = 20;  // SERIAL REFRESH RETRY EXPIRE MINIMUM
constexpr int32_t kRrFixed = 10;        // TYPE CLASS TTL RDLENGTH

struct table_copy {
    std::vector<zone_record> records;
    std::string domain;  // lower case, no trailing dot
    wire_rr soa;
};

// A-Z folded in the labels of an uncompressed wire name: a length byte is at
// most 63 and so never a capital letter.
void lower_wire_name(wire_rr &rr) {
    for (size_t i = 0; i < rr.size() && rr[i] != '\0';) {
        const size_t label = static_cast<uint8_t>(rr[i]);
        for (size_t j = i + 1; j <= i + label && j < rr.size(); ++j) rr[j] = ascii_lower(rr[j]);
        i += label + 1;
    }
}

table_copy copy_table() {
    table_copy copy;
    shared_guard lock(g_zone_lock);
    const int32_t count = g_zone_count < kMaxZoneRecords ? g_zone_count : kMaxZoneRecords;
    copy.records.assign(g_zones.begin(), g_zones.begin() + count);
    char domain[kDomainCap];
    str_lower(domain, g_domain, sizeof domain);
    copy.domain = domain;
    uint8_t soa[kMessageCap];
    const int32_t len = dns_append_zone_soa(soa, sizeof soa, 0);
    if (len > 0) copy.soa.assign(reinterpret_cast<const char *>(soa), static_cast<size_t>(len));
    return copy;
}

bool append_rr(std::vector<wire_rr> &out, const std::string &owner, uint16_t type, uint32_t ttl,
               const uint8_t *rdata, int32_t rdlen) {
    uint8_t buf[kWireNameCap + kRrFixed + kWireNameCap + 16];
    const int32_t len = dns_append_rr(buf, sizeof buf, 0, owner.c_str(), type, ttl, rdata, rdlen);
    if (len < 0) return false;
    out.emplace_back(reinterpret_cast<const char *>(buf), static_cast<size_t>(len));
    return true;
}

bool append_name_rr(std::vector<wire_rr> &out, const std::string &owner, uint16_t type,
                    uint32_t ttl, const char *target) {
    uint8_t rdata[kWireNameCap + 1];
    const int32_t rdlen = dns_encode_name(rdata, sizeof rdata, target);
    return rdlen > 0 && append_rr(out, owner, type, ttl, rdata, rdlen);
}

struct name_facts {
    int32_t cname = -1;
    int32_t a = -1;
    int32_t aaaa = -1;
};

name_facts facts_of(const std::vector<zone_record> &records, const char *key) {
    name_facts f;
    for (size_t i = 0; i < records.size(); ++i) {
        const zone_record &rec = records[i];
        if (std::strcmp(rec.name, key) != 0) continue;
        const auto index = static_cast<int32_t>(i);
        if (rec.type == kTypeCname && f.cname < 0) f.cname = index;
        if (rec.type == kTypeA && f.a < 0) f.a = index;
        if (rec.type == kTypeAaaa && f.aaaa < 0) f.aaaa = index;
    }
    return f;
}

void append_address(std::vector<wire_rr> &out, const std::string &owner, const zone_record &rec) {
    uint8_t rdata[16];
    if (rec.type == kTypeA && inet_pton(AF_INET, rec.value, rdata) == 1) {
        append_rr(out, owner, kTypeA, rec.ttl, rdata, 4);
    } else if (rec.type == kTypeAaaa && inet_pton(AF_INET6, rec.value, rdata) == 1) {
        append_rr(out, owner, kTypeAaaa, rec.ttl, rdata, 16);
    }
}

// The records one name of the table contributes.
void append_name(std::vector<wire_rr> &out, const table_copy &t, const char *key) {
    const bool apex = std::strcmp(key, "@") == 0;
    const std::string owner = apex ? t.domain : std::string(key) + "." + t.domain;
    uint8_t probe[kWireNameCap + 1];
    if (dns_encode_name(probe, sizeof probe, owner.c_str()) < 0) return;
    const name_facts f = facts_of(t.records, key);
    // RFC 1034 section 3.6.2: a CNAME stands alone at its name, and the
    // apex, which holds the SOA and NS, can have none.
    if (f.cname >= 0 && !apex) {
        // The target as the query path writes it (a relative one under the
        // domain). One outside the zone is carried too: the query path
        // answers the CNAME itself, for the client's resolver to follow. One
        // that names nothing is not served, so it is not carried either.
        const zone_record &rec = t.records[static_cast<size_t>(f.cname)];
        char target[kNameCap];
        if (cname_target_name(rec.value, t.domain, target) == target_fault::none)
            append_name_rr(out, owner, kTypeCname, rec.ttl, target);
        return;
    }
    if (f.a >= 0) append_address(out, owner, t.records[static_cast<size_t>(f.a)]);
    if (f.aaaa >= 0) append_address(out, owner, t.records[static_cast<size_t>(f.aaaa)]);
}

bool seen_before(const std::vector<zone_record> &records, size_t index) {
    for (size_t i = 0; i < index; ++i) {
        if (std::strcmp(records[i].name, records[index].name) == 0) return true;
    }
    return false;
}

}  // namespace

uint32_t wire_soa_serial(const wire_rr &soa) {
    if (soa.size() < kSerialFromEnd) return 0;
    return read_u32(reinterpret_cast<const uint8_t *>(soa.data() + soa.size() - kSerialFromEnd));
}

wire_rr wire_soa_with_serial(const wire_rr &soa, uint32_t serial) {
    wire_rr out = soa;
    if (out.size() >= kSerialFromEnd)
        write_u32(reinterpret_cast<uint8_t *>(out.data() + out.size() - kSerialFromEnd), serial);
    return out;
}

std::shared_ptr<const zone_view> build_zone_view(uint32_t serial,
                                                 const std::vector<std::string> &ns_names) {
    table_copy t = copy_table();
    auto view = std::make_shared<zone_view>();
    view->serial = serial;
    lower_wire_name(t.soa);
    view->soa = wire_soa_with_serial(t.soa, serial);
    // The SOA's own TTL serves for the NS RRset as well.
    uint32_t apex_ttl = 0;
    {
        const size_t owner_end = t.domain.empty() ? 1 : t.domain.size() + 2;
        if (t.soa.size() >= owner_end + kRrFixed)
            apex_ttl = read_u32(reinterpret_cast<const uint8_t *>(t.soa.data() + owner_end + 4));
    }
    if (ns_names.empty()) {
        append_name_rr(view->records, t.domain, kTypeNs, apex_ttl, ("ns1." + t.domain).c_str());
    } else {
        for (const std::string &ns : ns_names) {
            char lower[kNameCap];
            str_lower(lower, ns.c_str(), sizeof lower);
            const size_t len = std::strlen(lower);
            if (len > 1 && lower[len - 1] == '.') lower[len - 1] = '\0';
            append_name_rr(view->records, t.domain, kTypeNs, apex_ttl, lower);
        }
    }
    for (size_t i = 0; i < t.records.size(); ++i) {
        if (!seen_before(t.records, i)) append_name(view->records, t, t.records[i].name);
    }
    return view;
}
