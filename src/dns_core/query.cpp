// query.cpp - one DNS query to one reply: checks, scope of the zone, answers
// from the zone table (CNAME chains, split-horizon A records), negative
// answers with the zone SOA, and the hand-over to the forwarding path.
//
// Locking: the whole local answer, from the scope test to the negative reply
// (whose SOA reads g_domain), runs under g_zone_lock held shared, so a query
// sees one consistent zone table. The lock is released before the cache and
// forwarding path.
//
// Per-query cost: no allocation and no file access. Keys are views into the
// question name or a CNAME target (no copies); the table is scanned once per
// key, and that scan yields every fact later steps need about the key.
#include "dns_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace {

// A chain reaching its 8th CNAME record is refused, so an answer holds at
// most 7 CNAME records and the final address record.
constexpr int32_t kMaxCnames = 8;
// A local answer is only attempted with more than this many bytes of room
// after the echoed question.
constexpr int32_t kMinRoomAfterQuestion = 15;
constexpr int32_t kEncodedNameCap = 512;


std::string_view text_view(const char *text, size_t cap) {
    return std::string_view(text, strnlen(text, cap));
}

// Record names are stored lower case; the match is byte for byte.
bool record_named(const zone_record &rec, std::string_view key) {
    if (key.empty()) return rec.name[0] == '\0';
    if (key.size() >= sizeof rec.name) return false;
    // Length and first byte reject almost every other record cheaply.
    return rec.name[key.size()] == '\0' && rec.name[0] == key[0] &&
           std::memcmp(rec.name + 1, key.data() + 1, key.size() - 1) == 0;
}

// What one scan of the table knows about a key: the first CNAME record, the
// first record of the asked type, and whether any record has the name.
struct key_facts {
    int32_t first_cname = -1;
    int32_t first_of_type = -1;
    bool name_found = false;
};

// stop_at_cname: the caller only follows the CNAME when there is one, so the
// rest of the table need not be read once it is found.
key_facts scan_key(std::string_view key, uint16_t qtype, int32_t count, bool stop_at_cname) REQUIRES_SHARED(g_zone_lock) {
    key_facts facts;
    for (int32_t i = 0; i < count; ++i) {
        const zone_record &rec = g_zones[i];
        if (!record_named(rec, key)) continue;
        facts.name_found = true;
        if (rec.type == kTypeCname && facts.first_cname < 0) {
            facts.first_cname = i;
            if (stop_at_cname) break;
        }
        if (rec.type == qtype && facts.first_of_type < 0) facts.first_of_type = i;
        if (facts.first_cname >= 0 && facts.first_of_type >= 0) break;
    }
    return facts;
}

// Split horizon: clients in 10/8, 172.16/12, 192.168/16 and 127/8 (RFC 1918
// and loopback) get the record's internal address when one is set.
bool is_private_client(const sockaddr_in *client) {
    if (client == nullptr) return false;
    const uint32_t a = ntohl(client->sin_addr.s_addr);
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 24) == 127;
}

const char *a_record_text(const zone_record &rec, const sockaddr_in *client) {
    // The chosen text is the only one tried: a bad internal address does not
    // fall back to the public one.
    if (rec.internal[0] != '\0' && is_private_client(client)) return rec.internal;
    return rec.value;
}

uint16_t answer_flags(uint16_t query_flags) {
    uint16_t flags = kFlagQr | kFlagAa | static_cast<uint16_t>(query_flags & kFlagRd);
    if (g_upstream_count.load(std::memory_order_acquire) > 0) flags |= kFlagRa;
    return flags;
}

void write_answer_header(uint8_t *reply, const dns_header &hdr, int32_t ancount,
                         int32_t nscount, uint16_t rcode = kRcodeNoError) {
    write_u16(reply, hdr.id);
    write_u16(reply + 2, static_cast<uint16_t>(answer_flags(hdr.flags) | rcode));
    write_u16(reply + 4, 1);
    write_u16(reply + 6, static_cast<uint16_t>(ancount));
    write_u16(reply + 8, static_cast<uint16_t>(nscount));
    write_u16(reply + 10, 0);
}

bool is_apex(std::string_view key) { return key == "@"; }

// RFC 8020: a name under which records exist is an empty non-terminal, not a
// name that does not exist. Only keys of the domain have descendants here:
// "b" has one when a record is named "<labels>.b".
bool has_descendant(std::string_view key, int32_t count) REQUIRES_SHARED(g_zone_lock) {
    for (int32_t i = 0; i < count; ++i) {
        const std::string_view name = text_view(g_zones[i].name, sizeof g_zones[i].name);
        if (name.size() > key.size() + 1 && name[name.size() - key.size() - 1] == '.' &&
            name.substr(name.size() - key.size()) == key)
            return true;
    }
    return false;
}

// RFC 1035 section 4.1.4: a record whose owner is a name already written in
// the reply, at name_at, given as a pointer to it. Each link of a chain is
// owned by the target of the link before it, so a chain of long names takes
// half the room: seven CNAMEs of 255-octet targets and the address after
// them fit in a message far below 4096 bytes. The new end, or -1 when the
// record does not fit.
int32_t append_rr_owned_at(uint8_t *msg, int32_t cap, int32_t pos, int32_t name_at,
                           uint16_t type, uint32_t ttl, const uint8_t *rdata, int32_t rdlen) {
    constexpr int32_t kPointerLen = 2;
    if (pos < 0 || pos > cap || rdlen < 0 || kPointerLen + kRrFixedLen > cap - pos ||
        rdlen > cap - pos - kPointerLen - kRrFixedLen)
        return -1;
    uint8_t *rr = msg + pos;
    write_u16(rr, static_cast<uint16_t>(0xC000 | name_at));
    write_u16(rr + 2, type);
    write_u16(rr + 4, kClassIn);
    write_u32(rr + 6, ttl);
    write_u16(rr + 10, static_cast<uint16_t>(rdlen));
    if (rdlen > 0) std::memcpy(rr + kPointerLen + kRrFixedLen, rdata, static_cast<size_t>(rdlen));
    return pos + kPointerLen + kRrFixedLen + rdlen;
}

// How the walk of a CNAME record ended.
enum class cname_step : uint8_t { followed, left_zone, failed };

// One in-scope query answered from the zone. Lives on the stack of one
// handle_query call; every buffer is fixed-size.
class zone_answer {
public:
    zone_answer(const uint8_t *query, int32_t query_len, uint8_t *reply, int32_t reply_cap,
                const sockaddr_in *client, const dns_header &hdr, const dns_question &q,
                std::string_view domain)
        : query_(query), query_len_(query_len), reply_(reply), reply_cap_(reply_cap),
          client_(client), hdr_(hdr), q_(q), domain_(domain),
          count_(g_zone_count < kMaxZoneRecords ? g_zone_count : kMaxZoneRecords) {}

    local_result run(std::string_view key, bool outside_domain) REQUIRES_SHARED(g_zone_lock) {
        in_domain_ = !outside_domain;
        flags_ = scan_key(key, q_.qtype, count_, false);
        // A name outside D is served only when a record has exactly that name.
        if (outside_domain && !flags_.name_found) return {};
        if (has_room() && try_local_reply(key)) return result_;
        return negative_or_forward(key);
    }

private:
    bool has_room() const {
        return reply_cap_ >= kMessageCap && reply_cap_ - kMinRoomAfterQuestion > q_.end;
    }

    // The name exists: it has records, it is the apex (which always
    // exists), or records lie below it.
    bool name_exists(const key_facts &facts, std::string_view key, bool in_domain) const
        REQUIRES_SHARED(g_zone_lock) {
        return facts.name_found || (in_domain && (is_apex(key) || has_descendant(key, count_)));
    }

    // The answer, the NODATA or NXDOMAIN after a chain, or the SERVFAIL of a
    // bad chain. false: no local reply could be made.
    bool try_local_reply(std::string_view key) REQUIRES_SHARED(g_zone_lock) {
        // The question goes back exactly as the client sent it; the header
        // is written once the counts are known.
        std::memcpy(reply_ + kHeaderLen, query_ + kHeaderLen,
                    static_cast<size_t>(q_.end - kHeaderLen));
        pos_ = q_.end;
        owner_ = q_.name;
        owner_at_ = -1;
        // RFC 1034 section 3.6.2: a query of type CNAME gets the CNAME
        // itself; for ANY (RFC 8482) it is the name's one RRset. Neither
        // follows it.
        if ((q_.qtype == kTypeCname || q_.qtype == kTypeAny) && flags_.first_cname >= 0) {
            if (append_cname(g_zones[flags_.first_cname], 1, key) == cname_step::failed)
                return false;
            write_answer_header(reply_, hdr_, 1, 0);
            return replied_local(pos_);
        }
        key_facts facts = flags_;
        int32_t visited[kMaxCnames];  // record index of each CNAME followed
        int32_t cnames = 0;
        while (facts.first_cname >= 0 && !apex_type_at(key)) {
            // The first CNAME of a key is fixed while the table is locked, so
            // meeting a record again means meeting its key again: a loop.
            for (int32_t i = 0; i < cnames; ++i) {
                if (visited[i] == facts.first_cname) return chain_servfail();
            }
            visited[cnames++] = facts.first_cname;
            const cname_step step = append_cname(g_zones[facts.first_cname], cnames, key);
            if (step == cname_step::failed) return false;
            // A target outside the zone is for the client's resolver to
            // follow: the in-zone part of the chain is the answer, as
            // authoritative servers give it.
            if (step == cname_step::left_zone) {
                write_answer_header(reply_, hdr_, cnames, 0);
                return replied_local(pos_);
            }
            if (cnames == kMaxCnames) return chain_servfail();
            facts = scan_key(key, q_.qtype, count_, true);
        }
        return final_records(facts, cnames, key, cnames > 0 || in_domain_);
    }

    // SOA and NS at the apex come from the zone's settings, not the table.
    bool apex_type_at(std::string_view key) const {
        return is_apex(key) && (q_.qtype == kTypeSoa || q_.qtype == kTypeNs);
    }

    // Writes the CNAME record for owner_ and moves owner_ and key to its
    // target.
    cname_step append_cname(const zone_record &rec, int32_t cnames, std::string_view &key) {
        // Two target buffers in turn: the owner of this record is the target
        // of the previous one, still held in the other buffer.
        char *target = targets_[cnames & 1];
        const std::string_view value = text_view(rec.value, sizeof rec.value);
        if (cname_target_name(value, domain_, target) != target_fault::none)
            return cname_step::failed;
        const size_t len = std::strlen(target);
        uint8_t encoded[kEncodedNameCap];
        const int32_t encoded_len = dns_encode_name(encoded, sizeof encoded, target);
        if (encoded_len < 0) return cname_step::failed;
        const int32_t next = append_owned(pos_, kTypeCname, rec.ttl, encoded, encoded_len);
        if (next < 0) return cname_step::failed;
        pos_ = next;
        if (!name_under_zone(std::string_view(target, len), domain_, &key)) return cname_step::left_zone;
        owner_ = target;
        owner_at_ = next - encoded_len;  // the target as the RDATA just written holds it
        return cname_step::followed;
    }

    // A record of owner_ at pos: the first one with the question's name in
    // full, every later one with a pointer to the target that names it.
    int32_t append_owned(int32_t pos, uint16_t type, uint32_t ttl, const uint8_t *rdata,
                         int32_t rdlen) {
        if (owner_at_ < 0) {
            return dns_append_rr(reply_, reply_cap_, pos, owner_, type, ttl, rdata, rdlen);
        }
        return append_rr_owned_at(reply_, reply_cap_, pos, owner_at_, type, ttl, rdata, rdlen);
    }

    // The records of the last name of the chain (the question's name when
    // there is no chain).
    bool final_records(const key_facts &facts, int32_t cnames, std::string_view key,
                       bool in_domain) REQUIRES_SHARED(g_zone_lock) {
        if (apex_type_at(key)) return apex_answer(cnames);
        if (q_.qtype == kTypeAny) return any_answer(facts, key, in_domain);
        if (facts.first_of_type >= 0) {
            const int32_t next = append_address(g_zones[facts.first_of_type], pos_);
            if (next < 0) return false;
            write_answer_header(reply_, hdr_, cnames + 1, 0);
            return replied_local(next);
        }
        if (name_exists(facts, key, in_domain)) return nodata(cnames);
        // The question's own name goes to negative_or_forward; a chain that
        // ends at a name that does not exist is NXDOMAIN (RFC 6604: the
        // RCODE tells of the last name) with its CNAME records.
        if (cnames > 0) return nxdomain_after_chain(cnames);
        return false;
    }

    // An A or AAAA record of owner_ at pos. The new end, or -1.
    int32_t append_address(const zone_record &rec, int32_t pos) {
        uint8_t rdata[16];
        int32_t rdlen = 0;
        if (rec.type == kTypeA) {
            if (inet_pton(AF_INET, a_record_text(rec, client_), rdata) != 1) return -1;
            rdlen = 4;
        } else if (rec.type == kTypeAaaa) {
            if (inet_pton(AF_INET6, rec.value, rdata) != 1) return -1;
            rdlen = 16;
        } else {
            return -1;
        }
        return append_owned(pos, rec.type, rec.ttl, rdata, rdlen);
    }

    // The apex SOA (as the negative answers carry it) or NS RRset, AA.
    bool apex_answer(int32_t cnames) {
        int32_t added = 1;
        const int32_t next = q_.qtype == kTypeSoa
                                 ? dns_append_zone_soa(reply_, reply_cap_, pos_)
                                 : dns_append_apex_ns(reply_, reply_cap_, pos_, &added);
        if (next < 0) return false;
        write_answer_header(reply_, hdr_, cnames + added, 0);
        return replied_local(next);
    }

    // RFC 8482 lets ANY be answered with a subset; here it is the name's
    // data as the other queries see it: the first A and the first AAAA
    // record (and at the apex the SOA and the NS RRset before them). A name
    // with none of them gets NODATA, or NXDOMAIN when it does not exist.
    bool any_answer(const key_facts &facts, std::string_view key, bool in_domain) REQUIRES_SHARED(g_zone_lock) {
        int32_t answers = 0;
        int32_t pos = pos_;
        if (is_apex(key) && in_domain) {
            int32_t ns = 0;
            pos = dns_append_zone_soa(reply_, reply_cap_, pos);
            if (pos >= 0) pos = dns_append_apex_ns(reply_, reply_cap_, pos, &ns);
            if (pos < 0) return false;
            answers = 1 + ns;
        }
        for (const uint16_t type : {kTypeA, kTypeAaaa}) {
            const key_facts of_type = scan_key(key, type, count_, false);
            if (of_type.first_of_type < 0) continue;
            const int32_t next = append_address(g_zones[of_type.first_of_type], pos);
            if (next < 0) continue;  // an address that does not convert is left out
            pos = next;
            ++answers;
        }
        if (answers == 0) {
            if (name_exists(facts, key, in_domain)) return nodata(0);
            return false;
        }
        write_answer_header(reply_, hdr_, answers, 0);
        return replied_local(pos);
    }

    // RFC 2308 section 2.2: the name exists without the asked type; the SOA
    // goes in the authority section, behind any CNAME records.
    bool nodata(int32_t cnames) {
        const int32_t with_soa = dns_append_zone_soa(reply_, reply_cap_, pos_);
        const bool soa_fitted = with_soa >= 0;
        write_answer_header(reply_, hdr_, cnames, soa_fitted ? 1 : 0);
        return replied_local(soa_fitted ? with_soa : pos_);
    }

    // Counted and logged as a negative answer, like every NXDOMAIN.
    bool nxdomain_after_chain(int32_t cnames) {
        const int32_t with_soa = dns_append_zone_soa(reply_, reply_cap_, pos_);
        const bool soa_fitted = with_soa >= 0;
        write_answer_header(reply_, hdr_, cnames, soa_fitted ? 1 : 0, kRcodeNxDomain);
        stat_inc(g_stats.nxdomain);
        result_ = {local_end::replied, soa_fitted ? with_soa : pos_, query_outcome::nxdomain,
                   result_.counted_failure};
        return true;
    }

    bool chain_servfail() {
        stat_inc(g_stats.failures);
        const int32_t len = dns_build_servfail(query_, query_len_, reply_, reply_cap_);
        if (len <= 0) {
            result_.counted_failure = true;
            return false;
        }
        return replied_local(len);
    }

    bool replied_local(int32_t len) {
        stat_inc(g_stats.queries_local);
        result_ = {local_end::replied, len, query_outcome::local, result_.counted_failure};
        return true;
    }

    // No local reply: a name with the asked type or a CNAME may still be
    // answered upstream; any other gets NXDOMAIN (RFC 8020: nothing at or
    // below the name) or NODATA (the name exists, none of the type) with
    // the SOA.
    local_result negative_or_forward(std::string_view key) REQUIRES_SHARED(g_zone_lock) {
        local_result out = result_;
        if (flags_.first_of_type >= 0 || flags_.first_cname >= 0) {
            out.end = local_end::forward;
            return out;
        }
        stat_inc(g_stats.nxdomain);
        const uint16_t rcode =
            name_exists(flags_, key, in_domain_) ? kRcodeNoError : kRcodeNxDomain;
        out.end = local_end::replied;
        out.len = dns_finish_response(reply_, reply_cap_, query_, hdr_, q_, true, rcode, kFlagAa);
        out.outcome = query_outcome::nxdomain;
        return out;
    }

    const uint8_t *query_;
    int32_t query_len_;
    uint8_t *reply_;
    int32_t reply_cap_;
    const sockaddr_in *client_;
    const dns_header &hdr_;
    const dns_question &q_;
    std::string_view domain_;
    int32_t count_;  // fixed while the table is locked
    bool in_domain_ = true;  // the question's name is D or under it
    key_facts flags_;
    int32_t pos_ = 0;
    const char *owner_ = nullptr;
    int32_t owner_at_ = -1;  // where owner_ stands in the reply; -1: not written yet
    char targets_[2][kNameCap];
    local_result result_;
};

}  // namespace

local_result answer_from_zone(const uint8_t *query, int32_t query_len, uint8_t *reply,
                              int32_t reply_cap, const sockaddr_in *client,
                              const dns_header &hdr, const dns_question &q) {
    const std::string_view domain = text_view(g_domain, sizeof g_domain);
    const std::string_view name = text_view(q.name, sizeof q.name);
    std::string_view key;
    const bool outside_domain = !name_under_zone(name, domain, &key);
    if (outside_domain) {
        // A name outside D with a record of exactly that name is served from
        // the zone, but a single-label name (and the root) never is.
        if (name.find('.') == std::string_view::npos) return {};
        key = name;
    }
    zone_answer answer(query, query_len, reply, reply_cap, client, hdr, q, domain);
    return answer.run(key, outside_domain);
}

