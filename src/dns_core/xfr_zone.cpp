// xfr_zone.cpp - the zone in the form a transfer carries: exactly what the
// query path serves a public client, read from the same view of the zone.
#include "xfr_zone.h"
#include "record_types.h"
#include "zone_view.h"

#include <cstring>

namespace {

constexpr int32_t kSerialFromEnd = 20;  // SERIAL REFRESH RETRY EXPIRE MINIMUM
constexpr int32_t kRrFixed = 10;        // TYPE CLASS TTL RDLENGTH

// A-Z folded in the labels of an uncompressed wire name: a length byte is at
// most 63 and so never a capital letter.
void lower_wire_name(wire_rr &rr) {
    for (size_t i = 0; i < rr.size() && rr[i] != '\0';) {
        const size_t label = static_cast<uint8_t>(rr[i]);
        for (size_t j = i + 1; j <= i + label && j < rr.size(); ++j) rr[j] = ascii_lower(rr[j]);
        i += label + 1;
    }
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

// One record of name as the view holds it, with its public RDATA.
void append_served(std::vector<wire_rr> &out, const served_zone &z, const served_name &name,
                   uint16_t type, const served_record &rec) {
    uint8_t fixed[kRrFixed];
    write_u16(fixed, type);
    write_u16(fixed + 2, kClassIn);
    write_u32(fixed + 4, rec.ttl);
    write_u16(fixed + 8, static_cast<uint16_t>(rec.rdlen));
    wire_rr rr(reinterpret_cast<const char *>(z.at(name.zone_owner_at)),
               static_cast<size_t>(name.zone_owner_len));
    rr.append(reinterpret_cast<const char *>(fixed), sizeof fixed);
    rr.append(reinterpret_cast<const char *>(z.at(rec.rdata_at)), static_cast<size_t>(rec.rdlen));
    out.push_back(std::move(rr));
}

// The records one name of the table contributes: owned by key.<domain> in
// lower case (the domain itself for "@").
void append_name(std::vector<wire_rr> &out, const served_zone &z, const served_name &name) {
    if (name.zone_owner_len < 0) return;
    // RFC 1034 section 3.6.2: a CNAME stands alone at its name, and the
    // apex, which holds the SOA and NS, can have none.
    const served_rrset *cname = z.rrset_of(name, kTypeCname);
    if (cname != nullptr && name.key != "@") {
        // The target as the query path writes it (a relative one under the
        // domain). One outside the zone is carried too: the query path
        // answers the CNAME itself, for the client's resolver to follow. One
        // that names nothing is not served, so it is not carried either.
        const served_record &rec = z.records[cname->first];
        if (rec.rdlen > 0) append_served(out, z, name, kTypeCname, rec);
        return;
    }
    for (const record_type &type : record_types()) {
        if (!type.zone || type.code == kTypeCname) continue;
        const served_rrset *set = z.rrset_of(name, type.code);
        if (set == nullptr) continue;
        for (uint32_t i = set->first; i < set->first + set->count; ++i) {
            if (z.records[i].rdlen >= 0) append_served(out, z, name, type.code, z.records[i]);
        }
    }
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
    const served_zone_reader reader;
    auto view = std::make_shared<zone_view>();
    view->serial = serial;
    const served_zone *z = reader.zone();
    if (z == nullptr) return view;
    std::string domain = z->domain;
    for (char &c : domain) c = ascii_lower(c);
    wire_rr soa;
    if (z->soa_ok) soa.assign(reinterpret_cast<const char *>(z->soa.data()), z->soa.size());
    lower_wire_name(soa);
    view->soa = wire_soa_with_serial(soa, serial);
    // The SOA's own TTL serves for the NS RRset as well.
    uint32_t apex_ttl = 0;
    {
        const size_t owner_end = domain.empty() ? 1 : domain.size() + 2;
        if (soa.size() >= owner_end + kRrFixed)
            apex_ttl = read_u32(reinterpret_cast<const uint8_t *>(soa.data() + owner_end + 4));
    }
    if (ns_names.empty()) {
        append_name_rr(view->records, domain, kTypeNs, apex_ttl, ("ns1." + domain).c_str());
    } else {
        for (const std::string &ns : ns_names) {
            char lower[kNameCap];
            str_lower(lower, ns.c_str(), sizeof lower);
            const size_t len = std::strlen(lower);
            if (len > 1 && lower[len - 1] == '.') lower[len - 1] = '\0';
            append_name_rr(view->records, domain, kTypeNs, apex_ttl, lower);
        }
    }
    for (const int32_t n : z->table_order) {
        append_name(view->records, *z, z->names[static_cast<size_t>(n)]);
    }
    return view;
}
