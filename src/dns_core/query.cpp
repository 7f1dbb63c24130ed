// query.cpp - one DNS query to one reply: scope of the zone, answers from
// the published zone view (CNAME chains, split-horizon A records), negative
// answers with the zone SOA, and the hand-over to the forwarding path.
//
// Locking: none. The whole local answer, from the scope test to the
// negative reply, reads one view of the zone (zone_view.h), held by a
// served_zone_reader for the call, so a query sees one consistent zone.
//
// Per-query cost: no allocation, no file access, no conversion of text and
// no scan of the table: a name is one hash probe, its records are in wire
// form, and the apex SOA and NS records are copied as built with the view.
#include "dns_core.h"
#include "record_types.h"
#include "reply_writer.h"
#include "zone_view.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string_view>

namespace {

// A chain reaching its 8th CNAME record is refused, so an answer holds at
// most 7 CNAME records and the final address record.
constexpr int32_t kMaxCnames = 8;
// A local answer is only attempted with more than this many bytes of room
// after the echoed question.
constexpr int32_t kMinRoomAfterQuestion = 15;
constexpr int32_t kPointerLen = 2;

std::string_view text_view(const char *text, size_t cap) {
    return std::string_view(text, strnlen(text, cap));
}

// What the view knows about a name for one type: its CNAME records, its
// records of the asked type, and whether it has records at all.
struct key_facts {
    const served_name *name = nullptr;  // null: no name of the view
    const served_rrset *cname = nullptr;
    const served_rrset *of_type = nullptr;
    bool name_found = false;
};

key_facts facts_of(const served_zone &z, const served_name *name, uint16_t qtype) {
    key_facts facts;
    facts.name = name;
    if (name == nullptr || !name->has_records) return facts;
    facts.name_found = true;
    facts.cname = z.rrset_of(*name, kTypeCname);
    facts.of_type = z.rrset_of(*name, qtype);
    return facts;
}

// Split horizon: clients in 10/8, 172.16/12, 192.168/16 and 127/8 (RFC 1918
// and loopback) get the record's internal address when one is set.
bool is_private_client(const sockaddr_in *client) {
    if (client == nullptr) return false;
    const uint32_t a = ntohl(client->sin_addr.s_addr);
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 24) == 127;
}

uint16_t answer_flags(uint16_t query_flags) {
    uint16_t flags = kFlagQr | kFlagAa | static_cast<uint16_t>(query_flags & kFlagRd);
    if (g_upstream_count.load(std::memory_order_acquire) > 0) flags |= kFlagRa;
    return flags;
}

// Bytes built with the view, copied at pos. The new end, or -1 when they
// do not fit.
int32_t append_bytes(uint8_t *msg, int32_t cap, int32_t pos, const uint8_t *bytes, size_t len) {
    if (pos < 0 || pos > cap || len > static_cast<size_t>(cap - pos)) return -1;
    if (len > 0) std::memcpy(msg + pos, bytes, len);
    return pos + static_cast<int32_t>(len);
}

// A record at pos: its owner as name_len bytes of wire name (or, when
// name_at is not negative, a pointer to the name written there; RFC 1035
// section 4.1.4), then type, class IN, TTL and RDATA. The new end, or -1
// when it does not fit.
int32_t append_record(uint8_t *msg, int32_t cap, int32_t pos, const uint8_t *name,
                      int32_t name_len, int32_t name_at, uint16_t type, uint32_t ttl,
                      const uint8_t *rdata, int32_t rdlen) {
    const int32_t owner_len = name_at >= 0 ? kPointerLen : name_len;
    if (pos < 0 || pos > cap || rdlen < 0 || owner_len < 0 ||
        owner_len + kRrFixedLen > cap - pos || rdlen > cap - pos - owner_len - kRrFixedLen)
        return -1;
    uint8_t *rr = msg + pos;
    if (name_at >= 0) {
        write_u16(rr, static_cast<uint16_t>(0xC000 | name_at));
    } else {
        std::memcpy(rr, name, static_cast<size_t>(name_len));
    }
    rr += owner_len;
    write_u16(rr, type);
    write_u16(rr + 2, kClassIn);
    write_u32(rr + 4, ttl);
    write_u16(rr + 8, static_cast<uint16_t>(rdlen));
    if (rdlen > 0) std::memcpy(rr + kRrFixedLen, rdata, static_cast<size_t>(rdlen));
    return pos + owner_len + kRrFixedLen + rdlen;
}

// rrset-order cyclic: where this thread's next RRset starts. Each thread
// turns its own counter, so no query waits for another; over many queries
// every record comes first as often as the others.
uint32_t next_rotation() {
    constinit thread_local uint32_t turn = 0;
    return turn++;
}

// How the walk of a CNAME record ended.
enum class cname_step : uint8_t { followed, left_zone, failed };

// One in-scope query answered from the zone view. Lives on the stack of one
// handle_query call; every buffer is fixed-size.
class zone_answer {
public:
    zone_answer(const served_zone &zone, const uint8_t *query, int32_t query_len, uint8_t *reply,
                int32_t reply_cap, const sockaddr_in *client, const dns_header &hdr,
                const dns_question &q)
        : z_(zone), query_(query), query_len_(query_len), reply_(reply), reply_cap_(reply_cap),
          client_(client), hdr_(hdr), q_(q), apex_(zone.find("@")), w_(reply, reply_cap) {}

    local_result run(std::string_view key, bool outside_domain) {
        in_domain_ = !outside_domain;
        flags_ = facts_of(z_, z_.find(key), q_.qtype);
        if (in_domain_) match_wildcard(key);
        // A name outside D is served only when a record has exactly that name.
        if (outside_domain && !flags_.name_found) return {};
        if (has_room() && try_local_reply(key)) return result_;
        return negative_or_forward();
    }

private:
    // RFC 4592: a name of the domain that does not exist takes the records
    // of the wildcard at its closest encloser, owned by the name asked.
    void match_wildcard(std::string_view key) {
        if (name_exists(flags_, true)) return;
        const served_name *wild = z_.wildcard_for(key);
        if (wild == nullptr) return;
        flags_ = facts_of(z_, wild, q_.qtype);
        synthesised_ = true;
    }

    bool has_room() const {
        return reply_cap_ >= kMessageCap && reply_cap_ - kMinRoomAfterQuestion > q_.end;
    }

    // The header once the counts are known; the question is already there.
    // arcount: the additional addresses (glue, targets' addresses).
    void set_header(int32_t ancount, int32_t nscount, uint16_t rcode = kRcodeNoError,
                    uint16_t extra_flags = 0, int32_t arcount = 0) {
        w_.set_flags(static_cast<uint16_t>(answer_flags(hdr_.flags) | rcode | extra_flags));
        w_.set_counts(static_cast<uint16_t>(ancount), static_cast<uint16_t>(nscount),
                      static_cast<uint16_t>(arcount));
    }

    bool is_apex(const served_name *name) const { return name != nullptr && name == apex_; }

    // The name exists: it has records, it is the apex (which always
    // exists), or records lie below it.
    bool name_exists(const key_facts &facts, bool in_domain) const {
        return facts.name_found ||
               (in_domain && facts.name != nullptr &&
                (is_apex(facts.name) || facts.name->has_descendants));
    }

    // The question's name in wire form, for the first record it owns: the
    // view's form of the name when the question spells it (its text is the
    // key and the domain, lower case), else the question's own text.
    void set_question_owner(std::string_view key) {
        const served_name *name = synthesised_ ? nullptr : flags_.name;
        const std::string_view asked = text_view(q_.name, sizeof q_.name);
        if (name != nullptr && in_domain_ && name->zone_owner_len >= 0 &&
            asked.size() == (key == "@" ? z_.domain.size() : key.size() + 1 + z_.domain.size())) {
            owner_ = z_.at(name->zone_owner_at);
            owner_len_ = name->zone_owner_len;
            return;
        }
        if (name != nullptr && !in_domain_ && name->own_owner_len >= 0) {
            owner_ = z_.at(name->own_owner_at);
            owner_len_ = name->own_owner_len;
            return;
        }
        // "@.<domain>" names the apex key: rare enough to encode here.
        owner_len_ = dns_encode_name(owner_buf_, sizeof owner_buf_, q_.name);
        owner_ = owner_buf_;
    }

    // The answer, the NODATA or NXDOMAIN after a chain, or the SERVFAIL of a
    // bad chain. false: no local reply could be made.
    bool try_local_reply(std::string_view key) {
        // The question goes back exactly as the client sent it; the header
        // is written once the counts are known.
        w_.begin(hdr_.id, answer_flags(hdr_.flags), query_, q_.end);
        pos_ = q_.end;
        owner_at_ = -1;
        if (flags_.name_found) set_question_owner(key);
        // RFC 1034 section 3.6.2: a query of type CNAME gets the CNAME
        // itself; for ANY (RFC 8482) it is the name's one RRset. Neither
        // follows it.
        const served_name *name = flags_.name;
        if ((q_.qtype == kTypeCname || q_.qtype == kTypeAny) && flags_.cname != nullptr) {
            if (append_cname(first_record(*flags_.cname), name) == cname_step::failed)
                return false;
            set_header(1, 0);
            return replied_local(pos_);
        }
        key_facts facts = flags_;
        const served_record *visited[kMaxCnames];  // each CNAME followed
        int32_t cnames = 0;
        while (facts.cname != nullptr && !apex_type_at(name)) {
            // Meeting a CNAME record again means meeting its name again: a
            // loop.
            const served_record &rec = first_record(*facts.cname);
            for (int32_t i = 0; i < cnames; ++i) {
                if (visited[i] == &rec) return chain_servfail();
            }
            visited[cnames++] = &rec;
            const cname_step step = append_cname(rec, name);
            if (step == cname_step::failed) return false;
            // A target outside the zone is for the client's resolver to
            // follow: the in-zone part of the chain is the answer, as
            // authoritative servers give it.
            if (step == cname_step::left_zone) {
                set_header(cnames, 0);
                return replied_chain(pos_, pos_ - rec.rdlen, cnames);
            }
            if (cnames == kMaxCnames) return chain_servfail();
            facts = facts_of(z_, name, q_.qtype);
        }
        return final_records(facts, cnames, cnames > 0 || in_domain_);
    }

    // An RRset that did not fit the message whole (RFC 2181 section 9).
    uint16_t tc_flag() const { return truncated_ ? kFlagTc : 0; }

    const served_record &first_record(const served_rrset &set) const {
        return z_.records[set.first];
    }

    // SOA and NS at the apex come from the zone's settings, not the table.
    bool apex_type_at(const served_name *name) const {
        return is_apex(name) && (q_.qtype == kTypeSoa || q_.qtype == kTypeNs);
    }

    // Writes the CNAME record for the current owner and moves to its target.
    cname_step append_cname(const served_record &rec, const served_name *&name) {
        if (rec.rdlen < 0) return cname_step::failed;
        const int32_t next =
            append_owned(pos_, kTypeCname, rec.ttl, z_.at(rec.rdata_at), rec.rdlen);
        if (next < 0) return cname_step::failed;
        pos_ = next;
        if (!rec.target_in_zone) return cname_step::left_zone;
        name = rec.target_name >= 0 ? &z_.names[static_cast<size_t>(rec.target_name)] : nullptr;
        owner_at_ = next - rec.rdlen;  // the target as the RDATA just written holds it
        return cname_step::followed;
    }

    // A record of the current owner at pos: the first one with the
    // question's name in full, every later one with a pointer to the target
    // that names it.
    int32_t append_owned(int32_t pos, uint16_t type, uint32_t ttl, const uint8_t *rdata,
                         int32_t rdlen) {
        return append_record(reply_, reply_cap_, pos, owner_, owner_len_, owner_at_, type, ttl,
                             rdata, rdlen);
    }

    // The records of the last name of the chain (the question's name when
    // there is no chain).
    bool final_records(const key_facts &facts, int32_t cnames, bool in_domain) {
        if (apex_type_at(facts.name)) return apex_answer(cnames);
        if (q_.qtype == kTypeAny) return any_answer(facts, in_domain);
        if (facts.of_type != nullptr) {
            int32_t added = 0;
            int32_t next = append_rrset(*facts.of_type, pos_, &added);
            if (next < 0) return false;
            int32_t extra = 0;
            next = append_target_addresses(*facts.of_type, next, &extra);
            set_header(cnames + added, 0, kRcodeNoError, tc_flag(), extra);
            return replied_local(next);
        }
        if (name_exists(facts, in_domain)) return nodata(cnames);
        // The question's own name goes to negative_or_forward; a chain that
        // ends at a name that does not exist is NXDOMAIN (RFC 6604: the
        // RCODE tells of the last name) with its CNAME records.
        if (cnames > 0) return nxdomain_after_chain(cnames);
        return false;
    }

    // The RRset of a zone type (A, AAAA) for the current owner at pos, in
    // table order (with rrset-order cyclic, rotated by one more for each
    // query), the records
    // after the first owned by a pointer to its owner. Per record, a
    // private client gets the internal address when one is set, and the
    // chosen address is the only one tried: a record whose address does not
    // convert is left out. Once a record does not fit, it and the rest are
    // left out, with TC. *added receives the records written. The new end,
    // or -1 when none is.
    int32_t append_rrset(const served_rrset &set, int32_t pos, int32_t *added) {
        *added = 0;
        // A CNAME is no answer of its own type here; records of a type the
        // zone cannot serve have no RDATA, so they are all left out.
        if (set.type == kTypeCname) return -1;
        const bool private_client = set.type == kTypeA && is_private_client(client_);
        int32_t name_at = owner_at_;
        const uint32_t start = z_.cyclic && set.count > 1 ? next_rotation() % set.count : 0;
        for (uint32_t n = 0; n < set.count; ++n) {
            const uint32_t i = start + n < set.count ? start + n : start + n - set.count;
            const served_record &rec = z_.records[set.first + i];
            const bool internal = private_client && rec.internal_len != 0;
            const int32_t rdlen = internal ? rec.internal_len : rec.rdlen;
            if (rdlen < 0) continue;
            const int32_t next =
                append_record(reply_, reply_cap_, pos, owner_, owner_len_, name_at, set.type,
                              rec.ttl, z_.at(internal ? rec.internal_at : rec.rdata_at), rdlen);
            if (next < 0) {
                truncated_ = *added > 0;
                break;
            }
            if (name_at < 0) name_at = pos;
            pos = next;
            ++*added;
        }
        return *added > 0 ? pos : -1;
    }

    int32_t append_soa(int32_t pos) const {
        if (!z_.soa_ok) return -1;
        return append_bytes(reply_, reply_cap_, pos, z_.soa.data(), z_.soa.size());
    }

    int32_t append_apex_ns(int32_t pos, int32_t *added) const {
        *added = 0;
        if (!z_.apex_ns_ok) return -1;
        const int32_t next =
            append_bytes(reply_, reply_cap_, pos, z_.apex_ns.data(), z_.apex_ns.size());
        if (next >= 0) *added = z_.apex_ns_records;
        return next;
    }

    // The apex SOA (as the negative answers carry it) or NS RRset, AA; the
    // NS names' addresses of the zone go in the additional section (glue).
    bool apex_answer(int32_t cnames) {
        int32_t added = 1;
        int32_t next = q_.qtype == kTypeSoa ? append_soa(pos_) : append_apex_ns(pos_, &added);
        if (next < 0) return false;
        int32_t extra = 0;
        if (q_.qtype == kTypeNs) {
            additional_names names;
            for (const int32_t n : z_.apex_ns_targets) next = append_addresses_of(n, next, names, &extra);
        }
        set_header(cnames + added, 0, kRcodeNoError, 0, extra);
        return replied_local(next);
    }

    // The names whose addresses the additional section holds, each once.
    struct additional_names {
        static constexpr int kMax = 16;
        int32_t name[kMax];
        int count = 0;
        bool add(int32_t n) {
            for (int i = 0; i < count; ++i) {
                if (name[i] == n) return false;
            }
            if (count == kMax) return false;
            name[count++] = n;
            return true;
        }
    };

    // RFC 1035 section 3.3.9, RFC 2782: the A and AAAA records of the MX
    // and SRV targets of set that are names of the zone, after pos, as far
    // as they fit (an additional record left out costs nothing, RFC 2181
    // section 9). *extra receives the records written. The new end.
    int32_t append_target_addresses(const served_rrset &set, int32_t pos, int32_t *extra) {
        const record_type *type = record_type_of(set.type);
        if (type == nullptr || !type->target_additional) return pos;
        additional_names names;
        for (uint32_t i = set.first; i < set.first + set.count; ++i) {
            pos = append_addresses_of(z_.records[i].target_name, pos, names, extra);
        }
        return pos;
    }

    // The A then AAAA records of the name of the view n (-1: none), owned by
    // its name in full, the split horizon applied as in an answer.
    int32_t append_addresses_of(int32_t n, int32_t pos, additional_names &names, int32_t *extra) {
        if (n < 0 || !names.add(n)) return pos;
        const served_name &name = z_.names[static_cast<size_t>(n)];
        if (name.zone_owner_len < 0) return pos;
        for (const uint16_t type : {kTypeA, kTypeAaaa}) {
            const served_rrset *set = z_.rrset_of(name, type);
            if (set == nullptr) continue;
            const bool private_client = type == kTypeA && is_private_client(client_);
            // An RRset goes whole or not at all.
            const int32_t set_start = pos;
            const int32_t extra_start = *extra;
            int32_t name_at = -1;
            for (uint32_t i = set->first; i < set->first + set->count; ++i) {
                const served_record &rec = z_.records[i];
                const bool internal = private_client && rec.internal_len != 0;
                const int32_t rdlen = internal ? rec.internal_len : rec.rdlen;
                if (rdlen < 0) continue;
                const int32_t next = append_record(
                    reply_, reply_cap_, pos, z_.at(name.zone_owner_at), name.zone_owner_len,
                    name_at, type, rec.ttl, z_.at(internal ? rec.internal_at : rec.rdata_at),
                    rdlen);
                if (next < 0) {
                    *extra = extra_start;
                    return set_start;
                }
                if (name_at < 0) name_at = pos;
                pos = next;
                ++*extra;
            }
        }
        return pos;
    }

    // RFC 8482 lets ANY be answered with a subset; here it is the name's
    // data as the other queries see it: its RRsets of the zone's types, A
    // and then AAAA (and at
    // the apex the SOA and the NS RRset before them). A name with none of
    // them gets NODATA, or NXDOMAIN when it does not exist.
    bool any_answer(const key_facts &facts, bool in_domain) {
        int32_t answers = 0;
        int32_t pos = pos_;
        if (is_apex(facts.name) && in_domain) {
            int32_t ns = 0;
            pos = append_soa(pos);
            if (pos >= 0) pos = append_apex_ns(pos, &ns);
            if (pos < 0) return false;
            answers = 1 + ns;
        }
        for (const record_type &type : record_types()) {
            if (facts.name == nullptr) break;
            if (!type.zone || type.code == kTypeCname) continue;
            const served_rrset *set = z_.rrset_of(*facts.name, type.code);
            if (set == nullptr) continue;
            int32_t added = 0;
            const int32_t next = append_rrset(*set, pos, &added);
            if (next < 0) continue;  // addresses that do not convert are left out
            pos = next;
            answers += added;
        }
        if (answers == 0) {
            if (name_exists(facts, in_domain)) return nodata(0);
            return false;
        }
        set_header(answers, 0, kRcodeNoError, tc_flag());
        return replied_local(pos);
    }

    // RFC 2308 section 2.2: the name exists without the asked type; the SOA
    // goes in the authority section, behind any CNAME records.
    bool nodata(int32_t cnames) {
        const int32_t with_soa = append_soa(pos_);
        const bool soa_fitted = with_soa >= 0;
        set_header(cnames, soa_fitted ? 1 : 0);
        return replied_local(soa_fitted ? with_soa : pos_);
    }

    // Counted and logged as a negative answer, like every NXDOMAIN.
    bool nxdomain_after_chain(int32_t cnames) {
        const int32_t with_soa = append_soa(pos_);
        const bool soa_fitted = with_soa >= 0;
        set_header(cnames, soa_fitted ? 1 : 0, kRcodeNxDomain);
        result_ = {local_end::replied, soa_fitted ? with_soa : pos_, query_outcome::nxdomain,
                   result_.failure};
        return true;
    }

    // A chain that loops or runs too long: a failure, whether or not its
    // SERVFAIL can be built (answered as a local reply when it can).
    bool chain_servfail() {
        result_.failure = true;
        const int32_t len = dns_build_servfail(query_, query_len_, reply_, reply_cap_);
        if (len <= 0) return false;
        return replied_local(len);
    }

    bool replied_local(int32_t len) {
        result_ = {local_end::replied, len, query_outcome::local, result_.failure};
        return true;
    }

    // A chain that left the zone: a local answer unless the query path
    // follows the target.
    bool replied_chain(int32_t len, int32_t target_at, int32_t cnames) {
        result_ = {local_end::replied, len, query_outcome::local, result_.failure};
        result_.chain_target_at = target_at;
        result_.chain_records = static_cast<uint16_t>(cnames);
        return true;
    }

    // The question echoed with the SOA in the authority section (RFC 2308
    // section 3; a SOA that does not fit never costs the reply). -1 when the
    // question does not fit.
    int32_t negative_reply(uint16_t rcode) {
        if (q_.end < kHeaderLen || !w_.begin(hdr_.id, answer_flags(hdr_.flags), query_, q_.end))
            return -1;
        const int32_t with_soa = append_soa(q_.end);
        set_header(0, with_soa >= 0 ? 1 : 0, rcode);
        return with_soa >= 0 ? with_soa : q_.end;
    }

    // No local reply: a name with the asked type or a CNAME may still be
    // answered upstream; any other gets NXDOMAIN (RFC 8020: nothing at or
    // below the name) or NODATA (the name exists, none of the type) with
    // the SOA.
    local_result negative_or_forward() {
        local_result out = result_;
        if (flags_.of_type != nullptr || flags_.cname != nullptr) {
            out.end = local_end::forward;
            return out;
        }
        const uint16_t rcode = name_exists(flags_, in_domain_) ? kRcodeNoError : kRcodeNxDomain;
        out.end = local_end::replied;
        out.len = negative_reply(rcode);
        out.outcome = query_outcome::nxdomain;
        return out;
    }

    const served_zone &z_;
    const uint8_t *query_;
    int32_t query_len_;
    uint8_t *reply_;
    int32_t reply_cap_;
    const sockaddr_in *client_;
    const dns_header &hdr_;
    const dns_question &q_;
    const served_name *apex_;
    bool in_domain_ = true;  // the question's name is D or under it
    bool synthesised_ = false;  // the records are a wildcard's (RFC 4592)
    key_facts flags_;
    int32_t pos_ = 0;
    const uint8_t *owner_ = nullptr;  // the question's name in wire form
    int32_t owner_len_ = -1;
    int32_t owner_at_ = -1;  // where the current owner stands in the reply; -1: not written yet
    bool truncated_ = false;
    uint8_t owner_buf_[kWireNameCap + 1];
    reply_writer w_;
    local_result result_;
};

}  // namespace

local_result answer_from_zone(const uint8_t *query, int32_t query_len, uint8_t *reply,
                              int32_t reply_cap, const sockaddr_in *client,
                              const dns_header &hdr, const dns_question &q) {
    const served_zone_reader reader;
    const served_zone *zone = reader.zone();
    if (zone == nullptr) return {};
    const std::string_view name = text_view(q.name, sizeof q.name);
    std::string_view key;
    const bool outside_domain = !name_under_zone(name, zone->domain, &key);
    if (outside_domain) {
        // A name outside D with a record of exactly that name is served from
        // the zone, but a single-label name (and the root) never is.
        if (name.find('.') == std::string_view::npos) return {};
        key = name;
    }
    zone_answer answer(*zone, query, query_len, reply, reply_cap, client, hdr, q);
    return answer.run(key, outside_domain);
}
