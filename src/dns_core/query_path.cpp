// query_path.cpp - the way of one query through the engine: the checks every
// message passes (header, opcode, question, EDNS, class), the local answer
// from the zone (query.cpp), and otherwise the answer cache and the hand-over
// to the forwarding path. The reply's OPT record and the UDP size the client
// takes are settled here, once, for every kind of reply.
//
// Per-query cost: no allocation and no file access.
#include "dns_core.h"
#include "dns_cookie.h"
#include "options.h"
#include "query_parse.h"
#include "query_tsig.h"
#include "update_message.h"
#include "xfr_policy.h"

#include <mutex>
#include <shared_mutex>

namespace {

bool is_update(const dns_header &hdr) {
    return ((hdr.flags & kOpcodeMask) >> 11) == kOpcodeUpdate;
}

query_result reply_with(int32_t len, query_outcome outcome) {
    query_result result;
    result.action = len >= 1 ? query_action::send : query_action::drop;
    result.reply_len = len;
    result.outcome = outcome;
    return result;
}

// The reply to a query that cannot go upstream: SERVFAIL (a failure
// counted), with an OPT when the query had one.
query_result cannot_forward(const uint8_t *query, int32_t query_len, uint8_t *reply,
                            int32_t reply_cap, const edns_info &edns) {
    return reply_with(forward_servfail(query, query_len, reply, reply_cap, edns),
                      query_outcome::servfail);
}

// The cache and forwarding path up to the network: a cache hit is answered
// here; a query that needs an upstream is handed back to the caller; a query
// that cannot go upstream (none configured, a buffer too small, a name that
// has no wire form of at most 255 octets) gets SERVFAIL.
// edns is what the query's OPT record said, for the SERVFAIL's OPT.
query_result cache_or_forward(const uint8_t *query, int32_t query_len, uint8_t *reply,
                              int32_t reply_cap, const edns_info &edns) {
    wire_question wq;
    client_view view;
    if (dns_parse_wire_question(query, query_len, &wq) == 0 &&
        read_client_view(query, query_len, &view)) {
        view.edns = edns;  // with the reply's server cookie
        // Built whole, with its OPT as this query asks: a UDP sender cuts it
        // to the client's size.
        const int32_t hit = cache_lookup(wq, view, reply_cap, reply, reply_cap);
        if (hit > 0) return reply_with(hit, query_outcome::forwarded);
        if (forwarding_possible(query_len, reply_cap)) {
            query_result result;
            result.action = query_action::forward;
            result.outcome = query_outcome::forwarded;
            return result;
        }
    }
    return cannot_forward(query, query_len, reply, reply_cap, edns);
}

// A CNAME chain of the zone that leaves it, for a client that may recurse
// and asked for recursion: the target is answered from the cache or asked
// upstream, and the reply is the chain's records (their TTLs as the zone
// has them) followed by the upstream's answer for the target, its RCODE
// included. false when the chain cannot be followed: the zone's answer
// alone is the reply.
bool follow_chain(const uint8_t *query, int32_t query_len, uint8_t *reply, int32_t reply_cap,
                  const local_result &local, const dns_question &q, query_result *out) {
    wire_question target;
    client_view view;
    const int32_t chain_len = local.len - q.end;
    if (chain_len <= 0 || chain_len > kForwardChainCap ||
        !read_chain_target(reply, local.len, local.chain_target_at, q.qtype, q.qclass, &target) ||
        !read_client_view(query, query_len, &view) || view.question_end != q.end) {
        return false;
    }
    view.chain = reply + q.end;
    view.chain_len = chain_len;
    view.chain_records = local.chain_records;
    const int32_t hit = cache_lookup(target, view, reply_cap, reply, reply_cap);
    if (hit > 0) {
        *out = reply_with(hit, query_outcome::forwarded);
        return true;
    }
    if (!forwarding_possible(query_len, reply_cap)) return false;
    *out = query_result{};
    out->action = query_action::forward;
    out->outcome = query_outcome::forwarded;
    out->chain_len = chain_len;
    out->chain_records = local.chain_records;
    out->chain_target_at = local.chain_target_at;
    return true;
}

// An authoritative server does not recurse for a client that did not ask
// for it (RD clear, RFC 1035 section 4.3.1), nor for one outside
// recursion-allow: a name it cannot answer from the zone is refused, never
// forwarded nor served from the answer cache. Counted as a failure.
query_result refuse_recursion(const uint8_t *query, uint8_t *reply, int32_t reply_cap,
                              const dns_header &hdr, const dns_question &q,
                              const edns_info &edns) {
    stat_inc(g_stats.failures);
    const int32_t len =
        dns_finish_response(reply, reply_cap, query, hdr, q, false, kRcodeRefused, 0);
    return reply_with(dns_add_reply_opt(reply, reply_cap, len, edns), query_outcome::servfail);
}

// RA offers recursion: a client outside recursion-allow is never offered
// it, whatever the upstreams (the builders set RA while any is configured).
void offer_recursion_to(const sockaddr_in *client, uint8_t *reply, const query_result &result) {
    if (result.action != query_action::send || result.reply_len < kHeaderLen ||
        recursion_allowed(client)) {
        return;
    }
    write_u16(reply + 2, static_cast<uint16_t>(read_u16(reply + 2) & ~kFlagRa));
}

// A message the checks turn away: always a failure, with or without a reply.
query_screen turned_away(query_screen screen, int32_t reply_len) {
    stat_inc(g_stats.failures);
    screen.verdict = screen_verdict::reply;
    screen.reply_len = reply_len;
    return screen;
}

// RFC 6891 section 6.1.3: an EDNS version above 0 gets BADVERS, with an OPT
// of the version this server speaks, and the question echoed.
int32_t build_badvers(const uint8_t *query, uint8_t *reply, int32_t reply_cap,
                      const dns_header &hdr, const dns_question &q, const edns_info &edns) {
    const int32_t len = dns_finish_response(reply, reply_cap, query, hdr, q, false, 0, 0);
    if (len < 0) return -1;
    const int32_t with_opt = dns_append_opt(reply, reply_cap, len, edns, kExtRcodeBadVers);
    return with_opt < 0 ? len : with_opt;
}

// A transfer request answered in one message is logged by its reply: the
// SOA as a local answer, a refusal or error as a failure, which is counted
// here (the transfer rules count the SOA answers they give themselves).
query_outcome transfer_outcome(const uint8_t *reply, int32_t len) {
    if (len >= 12 && (read_u16(reply + 2) & 0xF) == kRcodeNoError) return query_outcome::local;
    stat_inc(g_stats.failures);
    return query_outcome::servfail;
}

}  // namespace

int32_t dns_add_reply_opt(uint8_t *reply, int32_t reply_cap, int32_t len,
                          const edns_info &edns) {
    if (!edns.present || len < 12) return len;
    const int32_t with_opt = dns_append_opt(reply, reply_cap, len, edns);
    // A reply with no room left for the OPT goes without it rather than
    // not at all; a buffer of 4096 bytes always has the room over UDP.
    return with_opt < 0 ? len : with_opt;
}

namespace {

// The checks every message passes, in order, over what its one walk found.
query_screen screen_parsed(const parsed_query &p, const uint8_t *query, int32_t query_len,
                           uint8_t *reply, int32_t reply_cap, const dns_question &q) {
    query_screen screen;
    const dns_header &hdr = p.hdr;
    // Under 12 bytes there is nothing to answer.
    if (!p.header_ok) return turned_away(screen, -1);
    // Whatever QDCOUNT says was read, so a refused message can be logged too.
    screen.question_ok = p.question_ok;
    const bool has_question = screen.question_ok && hdr.qdcount != 0;
    // A response is never answered: one spoofed from this server's own
    // address and port would otherwise make it answer itself for good, and
    // two servers would answer each other the same way.
    if ((hdr.flags & kFlagQr) != 0) return turned_away(screen, -1);
    if (has_question) stat_inc(g_stats.queries_total);
    // NOTIFY and the rest are not carried out here (RFC 1035 section
    // 4.1.1, RCODE 4); UPDATE only where the front end makes updates.
    if ((hdr.flags & kOpcodeMask) != 0 && !(is_update(hdr) && installed_update_server())) {
        return turned_away(screen, dns_build_notimp(query, query_len, reply, reply_cap));
    }
    // RFC 9619: a query holds exactly one question.
    if (!has_question || hdr.qdcount != 1) {
        return turned_away(screen, dns_build_formerr(query, query_len, reply, reply_cap));
    }
    // A malformed additional section, two OPT records or one not owned by
    // the root: FORMERR without an OPT (RFC 6891 section 6.1.1).
    if (!p.records_read || p.records != edns_verdict::ok) {
        return turned_away(screen, dns_build_formerr(query, query_len, reply, reply_cap));
    }
    const edns_info &edns = p.edns;
    if (edns.present && edns.version != 0) {
        return turned_away(screen, build_badvers(query, reply, reply_cap, hdr, q, edns));
    }
    // The zone holds IN data only; CHAOS and the other classes are not ours
    // to answer (RCODE 5). ANY (RFC 1035 section 3.2.5) takes the IN data.
    if (q.qclass != kClassIn && q.qclass != kClassAny) {
        const int32_t len =
            dns_finish_response(reply, reply_cap, query, hdr, q, false, kRcodeRefused, 0);
        return turned_away(screen, dns_add_reply_opt(reply, reply_cap, len, edns));
    }
    screen.verdict = screen_verdict::pass;
    return screen;
}

}  // namespace

query_screen screen_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, dns_header &hdr, dns_question &q,
                          edns_info &edns) {
    parsed_query p;
    parse_query(query, query_len, q, p);
    const query_screen screen = screen_parsed(p, query, query_len, reply, reply_cap, q);
    if (p.header_ok) hdr = p.hdr;
    edns = p.edns;
    return screen;
}

namespace {

// The reply to a query whose TSIG checked is signed, last, after its OPT
// (RFC 8945 section 5.1). A signed query is never sent upstream, which does
// not have the key: it is REFUSED here instead.
void sign_checked_reply(const uint8_t *query, uint8_t *reply, int32_t reply_cap,
                        int32_t reply_limit, const dns_header &hdr, const dns_question &q,
                        const edns_info &edns, const tsig_check &check, query_result &result) {
    if (result.action == query_action::forward) {
        // Refused as a query without RD is: a failure, with the OPT.
        result = refuse_recursion(query, reply, reply_cap, hdr, q, edns);
        result.question_ok = true;
    }
    if (result.action != query_action::send) return;
    result.reply_len = tsig_sign_query_reply(reply, result.reply_len, reply_cap, reply_limit,
                                             q.end, edns, check);
}

}  // namespace

query_result answer_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, const sockaddr_in *client, dns_question &q,
                          int32_t reply_limit) {
    parsed_query p;
    parse_query(query, query_len, q, p);
    // The reply's server cookie, and whether the client's is ours, settled
    // once for every kind of reply below.
    settle_query_cookie(p.edns, client);
    const query_screen screen = screen_parsed(p, query, query_len, reply, reply_cap, q);
    const dns_header &hdr = p.hdr;
    const edns_info &edns = p.edns;
    query_result result;
    tsig_check check;
    int32_t tsig_reply_len = -1;
    if (screen.verdict != screen_verdict::pass) {
        result = reply_with(screen.reply_len, query_outcome::servfail);
        result.question_ok = screen.question_ok;
        offer_recursion_to(client, reply, result);
    } else if (is_update(hdr)) {
        // Signed with the key, or not signed: what update-allow asks is
        // for the front end to say.
        if (!p.has_tsig ||
            !tsig_screen_query(query, query_len, client, reply, reply_cap, &check, &tsig_reply_len))
            tsig_reply_len = installed_update_server()(query, query_len, reply, reply_cap, client, check);
        // Logged as a local answer when it was carried out, else as a failure.
        const bool done = tsig_reply_len >= 12 && (read_u16(reply + 2) & 0xF) == kRcodeNoError;
        result = reply_with(tsig_reply_len, done ? query_outcome::local : query_outcome::servfail);
        result.question_ok = true;
    } else if (int32_t len = -1;
               answer_transfer_query(query, query_len, reply, reply_cap, client, q, &len)) {
        // A transfer is never a lookup: the TCP loop streams the ones it
        // may, and every other gets its one-message answer here, as the
        // transfer rules build it. A signed one must end with its TSIG, so
        // an OPT goes only behind an unsigned one.
        const bool unsigned_reply = len > 0 && read_u16(reply + 10) == 0;
        if (unsigned_reply) len = dns_add_reply_opt(reply, reply_cap, len, edns);
        result = reply_with(len, transfer_outcome(reply, len));
        if (unsigned_reply) offer_recursion_to(client, reply, result);
        result.question_ok = true;
    } else if (p.has_tsig &&
               tsig_screen_query(query, query_len, client, reply, reply_cap, &check, &tsig_reply_len)) {
        // A failed TSIG check: its own error reply, nothing else. (The
        // transfer rules above check and sign their own.)
        result = reply_with(tsig_reply_len, query_outcome::servfail);
        result.question_ok = true;
    } else {
        const local_result local =
            answer_from_zone(query, query_len, reply, reply_cap, client, hdr, q);
        const bool chain = local.end == local_end::replied && local.chain_target_at >= 0;
        if (chain && !p.has_tsig && (hdr.flags & kFlagRd) != 0 && recursion_allowed(client) &&
            g_upstream_count.load(std::memory_order_acquire) > 0 &&
            follow_chain(query, query_len, reply, reply_cap, local, q, &result)) {
            // The chain's target goes through the cache or the forwarder.
        } else if (local.end == local_end::replied) {
            if (chain) stat_inc(g_stats.queries_local);
            result = reply_with(dns_add_reply_opt(reply, reply_cap, local.len, edns),
                                local.outcome);
        } else if ((hdr.flags & kFlagRd) == 0 || !recursion_allowed(client)) {
            // A client outside recursion-allow never reaches the cache or
            // the upstreams either.
            result = refuse_recursion(query, reply, reply_cap, hdr, q, edns);
        } else {
            result = cache_or_forward(query, query_len, reply, reply_cap, edns);
        }
        offer_recursion_to(client, reply, result);
        // This call already counted a failure: it cannot be logged as forwarded.
        if (local.counted_failure && result.outcome == query_outcome::forwarded) {
            result.outcome = query_outcome::servfail;
        }
        result.question_ok = true;
    }
    result.edns = edns;
    result.udp_limit = edns_udp_limit(edns);
    if (check.verdict == tsig_verdict::ok) {
        sign_checked_reply(query, reply, reply_cap, reply_limit > 0 ? reply_limit : result.udp_limit,
                           hdr, q, edns, check, result);
    }
    return result;
}

int32_t handle_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                     int32_t reply_cap, const sockaddr_in *client, query_outcome *outcome) {
    dns_question q;
    query_result result = answer_query(query, query_len, reply, reply_cap, client, q);
    if (result.action == query_action::forward) {
        // No forwarder here: the reply of a forward that cannot start.
        const query_result failed = cannot_forward(query, query_len, reply, reply_cap, result.edns);
        result.reply_len = failed.reply_len;
        result.outcome = failed.outcome;
    }
    if (outcome != nullptr) *outcome = result.outcome;
    return result.reply_len;
}
