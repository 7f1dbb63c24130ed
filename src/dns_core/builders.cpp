// builders.cpp - replies without answer records (FORMERR, SERVFAIL, the
// NXDOMAIN/NODATA frame) and the zone SOA record.
//
// Header-flag policy of every reply the engine builds itself: QR set, opcode
// 0, TC 0, Z 0, RD copied from the query, RA only while upstream resolvers
// are configured, AA chosen by the caller.
//
// Locking: the builders take no lock. dns_append_zone_soa, and
// dns_finish_response when it is asked for the SOA, read g_domain, so their
// callers hold g_zone_lock shared. dns_build_formerr and dns_build_servfail
// read no text setting and need no lock.
#include "dns_core.h"
#include "options.h"
#include "reply_writer.h"
#include "zone_serial.h"

#include <cstring>

namespace {

// The engine builds every reply in a 4096-byte buffer; a smaller one means
// the caller is not the server and gets nothing.
constexpr int32_t kReplyCapNeeded = kMessageCap;

constexpr uint32_t kSoaFallbackTtl = 60;
constexpr int32_t kSoaRdataCap = 512;

uint32_t soa_ttl() {
    const int32_t ttl = g_default_ttl.load(std::memory_order_relaxed);
    return ttl != 0 ? static_cast<uint32_t>(ttl) : kSoaFallbackTtl;
}

}  // namespace

uint16_t engine_reply_flags(uint16_t query_flags, uint16_t rcode, uint16_t extra) {
    uint16_t flags = kFlagQr | static_cast<uint16_t>(query_flags & kFlagRd);
    // Acquire pairs with the upstream option's release store of the count.
    if (g_upstream_count.load(std::memory_order_acquire) > 0) flags |= kFlagRa;
    return static_cast<uint16_t>(flags | rcode | extra);
}

reply_writer begin_reply(uint8_t *reply, int32_t reply_cap, const uint8_t *query,
                         const dns_header &hdr, const dns_question &q, uint16_t rcode,
                         uint16_t extra_flags) {
    reply_writer w(reply, reply_cap);
    // The first question goes back byte for byte (RFC 1035 section 4.1.1):
    // letter case and any compression pointer stay as the client sent them.
    w.begin(hdr.id, engine_reply_flags(hdr.flags, rcode, extra_flags), query,
            q.end < kHeaderLen ? -1 : q.end);
    return w;
}

int32_t dns_build_formerr(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap) {
    if (query_len < kHeaderLen || reply_cap < kReplyCapNeeded) return -1;
    // Only the ID and RD are taken: the rest of the query may be unreadable.
    reply_writer w(reply, reply_cap);
    w.begin(read_u16(query), engine_reply_flags(read_u16(query + 2), kRcodeFormErr, 0), query,
            kHeaderLen);  // no question section, no records
    return w.finish();
}

int32_t dns_build_notimp(const uint8_t *query, int32_t query_len, uint8_t *reply,
                         int32_t reply_cap) {
    dns_header hdr;
    if (dns_parse_header(query, query_len, &hdr) != 0 || reply_cap < kReplyCapNeeded) return -1;
    // The opcode goes back as asked, so the client can match the reply to
    // its request (dnspython, for one, checks it).
    const uint16_t flags = engine_reply_flags(hdr.flags, kRcodeNotImp, hdr.flags & kOpcodeMask);
    dns_question q;
    const bool echoed =
        hdr.qdcount != 0 && dns_parse_question(query, query_len, &q) == 0 && q.end <= reply_cap;
    reply_writer w(reply, reply_cap);
    w.begin(hdr.id, flags, query, echoed ? q.end : kHeaderLen);
    return w.finish();
}

int32_t dns_build_servfail(const uint8_t *query, int32_t query_len, uint8_t *reply,
                           int32_t reply_cap) {
    dns_header hdr;
    dns_question q;
    if (dns_parse_header(query, query_len, &hdr) != 0) return -1;
    if (dns_parse_question(query, query_len, &q) != 0) return -1;
    return dns_finish_response(reply, reply_cap, query, hdr, q, false, kRcodeServFail, 0);
}

int32_t dns_finish_response(uint8_t *reply, int32_t reply_cap, const uint8_t *query,
                            const dns_header &hdr, const dns_question &q, bool want_soa,
                            uint16_t rcode, uint16_t extra_flags) {
    reply_writer w = begin_reply(reply, reply_cap, query, hdr, q, rcode, extra_flags);
    if (!w.ok()) return -1;
    if (!want_soa) return w.finish();
    const int32_t with_soa = dns_append_zone_soa(reply, reply_cap, w.size());
    // A SOA that cannot be built never costs the reply (RFC 2308 section 3
    // asks for it, but the negative answer itself is what matters).
    if (with_soa >= 0) {
        w.advance_to(with_soa);
        w.set_counts(0, 1, 0);
    }
    return w.finish();
}

int32_t dns_append_zone_soa(uint8_t *reply, int32_t reply_cap, int32_t pos) {
    // RFC 1035 section 3.3.13: the names and timers of the soa-* options;
    // the serial is g_zone_serial.
    soa_fields fields;
    if (!zone_soa_fields(&fields)) return -1;
    uint8_t rdata[kSoaRdataCap];
    const int32_t mname_len = dns_encode_name(rdata, kSoaRdataCap, fields.mname.data());
    if (mname_len < 0) return -1;
    const int32_t rname_len =
        dns_encode_name(rdata + mname_len, kSoaRdataCap - mname_len, fields.rname.data());
    if (rname_len < 0) return -1;
    int32_t rdlen = mname_len + rname_len;

    const uint32_t ttl = soa_ttl();
    // MINIMUM is the negative-caching TTL (RFC 2308): the TTL unless
    // soa-minimum sets it.
    const uint32_t minimum = fields.minimum != 0 ? fields.minimum : ttl;
    const uint32_t numbers[] = {g_zone_serial.load(std::memory_order_relaxed), fields.refresh,
                                fields.retry, fields.expire, minimum};
    for (uint32_t value : numbers) {
        if (rdlen > kSoaRdataCap - 4) return -1;
        write_u32(rdata + rdlen, value);
        rdlen += 4;
    }
    return dns_append_rr(reply, reply_cap, pos, g_domain, kTypeSoa, ttl, rdata, rdlen);
}

int32_t dns_append_apex_ns(uint8_t *reply, int32_t reply_cap, int32_t pos, int32_t *added) {
    *added = 0;
    const uint32_t ttl = soa_ttl();  // the apex records share one TTL
    apex_ns_list names;
    const int32_t count = apex_ns_names(names);
    for (int32_t i = 0; i < count; ++i) {
        uint8_t rdata[kWireNameCap];
        const int32_t rdlen =
            dns_encode_name(rdata, sizeof rdata, names[static_cast<size_t>(i)].data());
        if (rdlen < 0) continue;  // a name with no wire form is left out
        const int32_t next = dns_append_rr(reply, reply_cap, pos, g_domain, kTypeNs, ttl, rdata,
                                           rdlen);
        if (next < 0) return -1;
        pos = next;
        ++*added;
    }
    return pos;
}
