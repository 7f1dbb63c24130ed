// query_path.cpp - the way of one query through the engine: the checks every
// message passes (header, opcode, question, EDNS, class), the local answer
// from the zone (query.cpp), and otherwise the answer cache and the hand-over
// to the forwarding path. The reply's OPT record, its TSIG and the UDP size
// the client takes are settled here, once, for every kind of reply; what
// happened is handed back for the caller to count (query_account.h).
//
// Per-query cost: no allocation and no file access.
#include "dns_core.h"
#include "dns_cookie.h"
#include "options.h"
#include "query_parse.h"
#include "reply_writer.h"
#include "server_identity.h"
#include "query_tsig.h"
#include "update_message.h"
#include "xfr_policy.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

bool is_update(const dns_header &hdr) {
    return ((hdr.flags & kOpcodeMask) >> 11) == kOpcodeUpdate;
}

// A reply as one branch of the path leaves it, before its end is written:
// len bytes (-1: none), and whether reply_writer::finish adds an OPT (when
// the query had one) and with which extended RCODE bits.
struct reply_body {
    int32_t len = -1;
    bool with_opt = false;
    uint8_t extended_rcode = 0;
};

// RFC 6891 section 6.1.3: BADVERS is extended RCODE 1 over RCODE 0.
constexpr uint8_t kBadVersUpper = kExtRcodeBadVers;

// The SERVFAIL of a query that cannot go upstream, built whole (with its OPT).
reply_body cannot_forward(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, const edns_info &edns) {
    return {forward_servfail(query, query_len, reply, reply_cap, edns), false, 0};
}

// An authoritative server does not recurse for a client that did not ask
// for it (RD clear, RFC 1035 section 4.3.1), nor for one outside
// recursion-allow: a name it cannot answer from the zone is refused, never
// forwarded nor served from the answer cache. Counted as a failure.
reply_body refusal(const uint8_t *query, uint8_t *reply, int32_t reply_cap,
                   const dns_header &hdr, const dns_question &q) {
    return {begin_reply(reply, reply_cap, query, hdr, q, kRcodeRefused).finish(), true, 0};
}

void refuse_recursion(const uint8_t *query, uint8_t *reply, int32_t reply_cap,
                      const dns_header &hdr, const dns_question &q, query_result &result,
                      reply_body &body) {
    body = refusal(query, reply, reply_cap, hdr, q);
    result.action = body.len >= 1 ? query_action::send : query_action::drop;
    result.outcome = query_outcome::servfail;
    result.account.failure = true;
    result.account.source = answer_source::refused;
}

// A reply of hit bytes rebuilt whole from the answer cache, its OPT included.
void answered_from_cache(int32_t hit, query_result &result, reply_body &body) {
    body = {hit, false, 0};
    result.action = query_action::send;
    result.outcome = query_outcome::forwarded;
    result.account.cache_hit = true;
    result.account.source = answer_source::cache;
}

// The cache and forwarding path up to the network: a cache hit is answered
// here; a query that needs an upstream is handed back to the caller; a query
// that cannot go upstream (none configured, a buffer too small, a name that
// has no wire form of at most 255 octets) gets SERVFAIL.
// edns is what the query's OPT record said, for the SERVFAIL's OPT.
void cache_or_forward(const uint8_t *query, int32_t query_len, uint8_t *reply,
                      int32_t reply_cap, const edns_info &edns, query_result &result,
                      reply_body &body) {
    wire_question wq;
    client_view view;
    if (dns_parse_wire_question(query, query_len, &wq) == 0 &&
        read_client_view(query, query_len, &view)) {
        view.edns = edns;  // with the reply's server cookie
        // Built whole, with its OPT as this query asks: a UDP sender cuts it
        // to the client's size.
        const int32_t hit = cache_lookup(wq, view, reply_cap, reply, reply_cap);
        if (hit > 0) {
            answered_from_cache(hit, result, body);
            return;
        }
        if (forwarding_possible(query_len, reply_cap)) {
            result.action = query_action::forward;
            result.outcome = query_outcome::forwarded;
            result.account.source = answer_source::upstream;
            return;
        }
    }
    body = cannot_forward(query, query_len, reply, reply_cap, edns);
    result.action = body.len >= 1 ? query_action::send : query_action::drop;
    result.outcome = query_outcome::servfail;
    result.account.failure = true;
    result.account.source = answer_source::error;
}

// A CNAME chain of the zone that leaves it, for a client that may recurse
// and asked for recursion: the target is answered from the cache or asked
// upstream, and the reply is the chain's records (their TTLs as the zone
// has them) followed by the upstream's answer for the target, its RCODE
// included. false when the chain cannot be followed: the zone's answer
// alone is the reply.
bool follow_chain(const uint8_t *query, int32_t query_len, uint8_t *reply, int32_t reply_cap,
                  const local_result &local, const dns_question &q, const edns_info &edns,
                  query_result &result, reply_body &body) {
    wire_question target;
    client_view view;
    const int32_t chain_len = local.len - q.end;
    if (chain_len <= 0 || chain_len > kForwardChainCap ||
        !read_chain_target(reply, local.len, local.chain_target_at, q.qtype, q.qclass, &target) ||
        !read_client_view(query, query_len, &view) || view.question_end != q.end) {
        return false;
    }
    // A copy: a cache hit is built over the reply that holds the chain.
    uint8_t chain[kForwardChainCap];
    std::memcpy(chain, reply + q.end, static_cast<size_t>(chain_len));
    view.edns = edns;  // with the reply's server cookie
    view.chain = chain;
    view.chain_len = chain_len;
    view.chain_records = local.chain_records;
    const int32_t hit = cache_lookup(target, view, reply_cap, reply, reply_cap);
    if (hit > 0) {
        answered_from_cache(hit, result, body);
        return true;
    }
    if (!forwarding_possible(query_len, reply_cap)) return false;
    result.action = query_action::forward;
    result.outcome = query_outcome::forwarded;
    result.account.source = answer_source::upstream;
    result.chain_len = chain_len;
    result.chain_records = local.chain_records;
    result.chain_target_at = local.chain_target_at;
    return true;
}

// RA offers recursion: a client outside recursion-allow is never offered
// it, whatever the upstreams (the builders set RA while any is configured).
void offer_recursion_to(const sockaddr_in *client, uint8_t *reply, int32_t len) {
    if (len < kHeaderLen || recursion_allowed(client)) return;
    write_u16(reply + 2, static_cast<uint16_t>(read_u16(reply + 2) & ~kFlagRa));
}

// What the checks every message passes decided: pass, or the reply (body)
// to send instead and where it is counted.
struct screened {
    screen_verdict verdict = screen_verdict::reply;
    reply_body body;
    bool question_ok = false;
    bool counted = false;  // queries_total: QR clear and a question that read
    answer_source source = answer_source::error;
    bool answered = false;  // body is an answer (CH identity), not a refusal or error
};

screened turned_away(screened s, reply_body body,
                     answer_source source = answer_source::error) {
    s.verdict = screen_verdict::reply;
    s.body = body;
    s.source = source;
    return s;
}

// The checks every message passes, in order, over what its one walk found.
screened screen_parsed(const parsed_query &p, const uint8_t *query, int32_t query_len,
                       uint8_t *reply, int32_t reply_cap, const dns_question &q) {
    screened s;
    const dns_header &hdr = p.hdr;
    // Under 12 bytes there is nothing to answer.
    if (!p.header_ok) return turned_away(s, {});
    // Whatever QDCOUNT says was read, so a refused message can be logged too.
    s.question_ok = p.question_ok;
    const bool has_question = s.question_ok && hdr.qdcount != 0;
    // A response is never answered: one spoofed from this server's own
    // address and port would otherwise make it answer itself for good, and
    // two servers would answer each other the same way.
    if ((hdr.flags & kFlagQr) != 0) return turned_away(s, {});
    s.counted = has_question;
    // NOTIFY and the rest are not carried out here (RFC 1035 section
    // 4.1.1, RCODE 4); UPDATE only where the front end makes updates.
    if ((hdr.flags & kOpcodeMask) != 0 && !(is_update(hdr) && installed_update_server()))
        return turned_away(s, {dns_build_notimp(query, query_len, reply, reply_cap)});
    // RFC 9619: a query holds exactly one question.
    if (!has_question || hdr.qdcount != 1)
        return turned_away(s, {dns_build_formerr(query, query_len, reply, reply_cap)});
    // A malformed additional section, two OPT records or one not owned by
    // the root: FORMERR without an OPT (RFC 6891 section 6.1.1).
    if (!p.records_read || p.records != edns_verdict::ok)
        return turned_away(s, {dns_build_formerr(query, query_len, reply, reply_cap)});
    const edns_info &edns = p.edns;
    // RFC 6891 section 6.1.3: an EDNS version above 0 gets BADVERS, with an
    // OPT of the version this server speaks, and the question echoed.
    if (edns.present && edns.version != 0) {
        const int32_t len = begin_reply(reply, reply_cap, query, hdr, q, 0).finish();
        return turned_away(s, {len, true, kBadVersUpper});
    }
    // The server's identity, while the identity option is set: a few CH
    // TXT names (server_identity.h).
    if (q.qclass == kClassCh) {
        const int32_t len = build_chaos_identity(query, reply, reply_cap, hdr, q);
        if (len >= 0) {
            s.answered = true;
            return turned_away(s, {len, true, 0}, answer_source::zone);
        }
    }
    // The zone holds IN data only; CHAOS and the other classes are not ours
    // to answer (RCODE 5). ANY (RFC 1035 section 3.2.5) takes the IN data.
    if (q.qclass != kClassIn && q.qclass != kClassAny)
        return turned_away(s, refusal(query, reply, reply_cap, hdr, q), answer_source::refused);
    s.verdict = screen_verdict::pass;
    return s;
}

// The reply's end: its OPT when the query had one and the body wants it,
// then its TSIG when the query's verified (check), within limit.
int32_t finish_body(uint8_t *reply, int32_t reply_cap, const dns_question &q,
                    const reply_body &body, const edns_info &edns, const tsig_check *check,
                    int32_t limit) {
    const bool opt = body.with_opt && edns.present;
    if (body.len < kHeaderLen || (!opt && check == nullptr)) return body.len;
    const int32_t question_end = q.end >= kHeaderLen && q.end <= body.len ? q.end : kHeaderLen;
    reply_writer w = reply_writer::resume(reply, reply_cap, body.len, question_end);
    // The reply's server cookie (settle_query_cookie) goes in its OPT.
    const reply_cookie_option cookie(edns);
    reply_tail tail;
    tail.edns = opt ? &edns : nullptr;
    tail.extended_rcode = body.extended_rcode;
    tail.options = cookie.bytes();
    tail.tsig = check;
    tail.limit = limit;
    const int32_t len = w.finish(tail);
    return len > 0 ? len : body.len;
}

// The reply's 12-bit RCODE, for the counts; -1 when there is none.
int16_t reply_rcode(const uint8_t *reply, int32_t len, const reply_body &body) {
    if (len < kHeaderLen) return -1;
    const int upper = body.with_opt ? body.extended_rcode : 0;
    return static_cast<int16_t>((upper << 4) | (read_u16(reply + 2) & 0x000F));
}

// A reply built whole by the transfer rules or the maker of updates, told
// by its RCODE: NOERROR is a local answer from the zone, any other a
// failure (REFUSED and NOTAUTH: refused; the rest: an error).
void answered_by_rcode(const uint8_t *reply, int32_t len, query_result &result) {
    const uint16_t rcode = len >= kHeaderLen ? (read_u16(reply + 2) & 0xF) : 0;
    const bool noerror = len >= kHeaderLen && rcode == kRcodeNoError;
    result.action = len >= 1 ? query_action::send : query_action::drop;
    result.outcome = noerror ? query_outcome::local : query_outcome::servfail;
    result.account.failure = !noerror;
    result.account.source = noerror ? answer_source::zone
                            : rcode == kRcodeRefused || rcode == kRcodeNotAuth
                                ? answer_source::refused
                                : answer_source::error;
}

// A transfer request answered in one message is logged by its reply: the
// SOA as a local answer, a refusal or error as a failure. Only the SOA of a
// moving serial counts in queries_local (a transfer type's SOA-only answer
// does not).
void transfer_answered(const uint8_t *reply, int32_t len, uint16_t qtype,
                       query_result &result) {
    answered_by_rcode(reply, len, result);
    result.account.local = result.outcome == query_outcome::local && !is_transfer_type(qtype);
}

}  // namespace

query_screen screen_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, dns_header &hdr, dns_question &q,
                          edns_info &edns) {
    parsed_query p;
    parse_query(query, query_len, q, p);
    const screened s = screen_parsed(p, query, query_len, reply, reply_cap, q);
    if (p.header_ok) hdr = p.hdr;
    edns = p.edns;
    query_screen screen;
    screen.verdict = s.verdict;
    screen.question_ok = s.question_ok;
    screen.reply_len = finish_body(reply, reply_cap, q, s.body, edns, nullptr, 0);
    return screen;
}

query_result answer_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                          int32_t reply_cap, const sockaddr_in *client, dns_question &q,
                          int32_t reply_limit) {
    parsed_query p;
    parse_query(query, query_len, q, p);
    // The reply's server cookie, and whether the client's is ours, settled
    // once for every kind of reply below.
    settle_query_cookie(p.edns, client);
    const screened screen = screen_parsed(p, query, query_len, reply, reply_cap, q);
    const dns_header &hdr = p.hdr;
    const edns_info &edns = p.edns;
    query_result result;
    result.account.question = screen.counted;
    if (screen.counted) result.account.qtype = q.qtype;
    reply_body body;
    tsig_check check;
    int32_t tsig_reply_len = -1;
    // A reply built whole elsewhere (transfer rules, the maker of updates,
    // a TSIG error) may be signed already: its header stays as it is.
    bool built_whole = false;
    if (screen.verdict != screen_verdict::pass) {
        body = screen.body;
        result.action = body.len >= 1 ? query_action::send : query_action::drop;
        result.outcome = screen.answered ? query_outcome::local : query_outcome::servfail;
        result.account.failure = !screen.answered;
        result.account.local = screen.answered;
        result.account.source = screen.source;
        result.question_ok = screen.question_ok;
    } else if (is_update(hdr)) {
        // Signed with the key, or not signed: what update-allow asks is
        // for the front end to say. A failed TSIG check gets its own error
        // reply. The update's reply carries no OPT; one whose request
        // verified is signed below.
        const bool tsig_failed =
            p.has_tsig &&
            tsig_screen_query(query, query_len, client, reply, reply_cap, &check, &tsig_reply_len);
        if (!tsig_failed)
            tsig_reply_len = installed_update_server()(query, query_len, reply, reply_cap, client, check);
        body = {tsig_reply_len, false, 0};
        built_whole = true;
        answered_by_rcode(reply, body.len, result);
        if (tsig_failed) result.account.source = answer_source::error;
        result.question_ok = true;
    } else if (int32_t len = -1;
               answer_transfer_query(query, query_len, reply, reply_cap, client, q, &len)) {
        // A transfer is never a lookup: the TCP loop streams the ones it
        // may, and every other gets its one-message answer here, as the
        // transfer rules build it. A signed one must end with its TSIG, so
        // an OPT goes only behind an unsigned one.
        body = {len, len > 0 && read_u16(reply + 10) == 0, 0};
        built_whole = !body.with_opt;
        transfer_answered(reply, len, q.qtype, result);
        result.question_ok = true;
    } else if (p.has_tsig &&
               tsig_screen_query(query, query_len, client, reply, reply_cap, &check, &tsig_reply_len)) {
        // A failed TSIG check: its own error reply, nothing else. (The
        // transfer rules above check and sign their own.)
        body = {tsig_reply_len, false, 0};
        built_whole = true;
        result.action = body.len >= 1 ? query_action::send : query_action::drop;
        result.outcome = query_outcome::servfail;
        result.account.failure = true;
        result.question_ok = true;
    } else {
        const local_result local =
            answer_from_zone(query, query_len, reply, reply_cap, client, hdr, q);
        const bool chain = local.end == local_end::replied && local.chain_target_at >= 0;
        if (chain && !p.has_tsig && (hdr.flags & kFlagRd) != 0 && recursion_allowed(client) &&
            g_upstream_count.load(std::memory_order_acquire) > 0 &&
            follow_chain(query, query_len, reply, reply_cap, local, q, edns, result, body)) {
            // The chain's target goes through the cache or the forwarder.
        } else if (local.end == local_end::replied) {
            body = {local.len, true, 0};
            result.action = body.len >= 1 ? query_action::send : query_action::drop;
            result.outcome = local.outcome;
            result.account.source = answer_source::zone;
            result.account.local = local.outcome == query_outcome::local;
            result.account.nxdomain = local.outcome == query_outcome::nxdomain;
        } else if ((hdr.flags & kFlagRd) == 0 || !recursion_allowed(client)) {
            // A client outside recursion-allow never reaches the cache or
            // the upstreams either.
            refuse_recursion(query, reply, reply_cap, hdr, q, result, body);
        } else {
            cache_or_forward(query, query_len, reply, reply_cap, edns, result, body);
        }
        // A chain SERVFAIL is a failure; one that could not be built and went
        // on to the forward cannot be logged as forwarded.
        if (local.failure) {
            result.account.failure = true;
            if (result.outcome == query_outcome::forwarded) result.outcome = query_outcome::servfail;
        }
        result.question_ok = true;
    }
    result.edns = edns;
    result.udp_limit = edns_udp_limit(edns);
    const tsig_check *signer = nullptr;
    if (check.verdict == tsig_verdict::ok) {
        // A signed query is never sent upstream, which does not have the
        // key: it is REFUSED as a query without RD is, a failure, with the
        // OPT. Its reply is signed, last, after its OPT (RFC 8945 section 5.1).
        if (result.action == query_action::forward) {
            refuse_recursion(query, reply, reply_cap, hdr, q, result, body);
            result.question_ok = true;
        }
        if (result.action == query_action::send) signer = &check;
    }
    result.reply_len = body.len;
    if (result.action == query_action::send && !built_whole) offer_recursion_to(client, reply, body.len);
    if (result.action == query_action::send) {
        result.reply_len = finish_body(reply, reply_cap, q, body, edns, signer,
                                       reply_limit > 0 ? reply_limit : result.udp_limit);
    }
    result.account.rcode = result.action == query_action::send
                               ? reply_rcode(reply, result.reply_len, body)
                               : static_cast<int16_t>(-1);
    return result;
}

int32_t handle_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                     int32_t reply_cap, const sockaddr_in *client, query_outcome *outcome) {
    dns_question q;
    query_result result = answer_query(query, query_len, reply, reply_cap, client, q);
    if (result.action == query_action::forward) {
        // No forwarder here: the reply of a forward that cannot start.
        result.reply_len = forward_servfail(query, query_len, reply, reply_cap, result.edns);
        result.outcome = query_outcome::servfail;
        result.account = forward_end_account(q.qtype, reply, result.reply_len, false);
    }
    account_query(result.account, query_transport::engine);
    if (outcome != nullptr) *outcome = result.outcome;
    return result.reply_len;
}
