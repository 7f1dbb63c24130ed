// xfr_request.cpp - one transfer request checked (source, zone, TSIG) and,
// unless it starts a stream, answered with one message.
#include "options.h"
#include "reply_writer.h"
#include "tsig_replay.h"
#include "xfr_policy.h"
#include "zone_serial.h"

#include <arpa/inet.h>

#include <array>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace {

uint64_t now_seconds() { return static_cast<uint64_t>(time(nullptr)); }

int32_t rcode_reply(const uint8_t *query, const dns_header &hdr, const dns_question &q,
                    uint8_t *reply, uint16_t rcode) {
    return dns_finish_response(reply, kMessageCap, query, hdr, q, false, rcode, 0);
}

// RFC 8945 section 5.3: the reply to a request whose TSIG checked is signed.
int32_t signed_if_asked(uint8_t *reply, int32_t len, const transfer_auth &auth) {
    if (len <= 0 || auth.state != request_tsig::valid) return len;
    reply_tail tail;
    tail.tsig = &auth.check;
    tail.signed_or_nothing = true;
    return reply_writer::resume(reply, kMessageCap, len, kHeaderLen).finish(tail);
}

// RFC 8945 section 5.2: FORMERR for a TSIG that does not read, else
// NOTAUTH carrying the TSIG error.
int32_t tsig_error_reply(const uint8_t *query, int32_t query_len, const dns_question &q,
                         const transfer_auth &auth, uint8_t *reply) {
    dns_header hdr;
    if (dns_parse_header(query, query_len, &hdr) != 0) return -1;
    if (auth.check.verdict == tsig_verdict::formerr)
        return rcode_reply(query, hdr, q, reply, kRcodeFormErr);
    const int32_t len = tsig_build_error_reply(query, query_len, active_options().key, auth.check,
                                               now_seconds(), reply, kMessageCap);
    // When the reply with the TSIG error cannot be built, a bare NOTAUTH still gives the client an
    // answer.
    return len > 0 ? len : rcode_reply(query, hdr, q, reply, kRcodeNotAuth);
}

// The facts of a request but the slot's, which is looked at last.
transfer_request facts_of(const uint8_t *query, const dns_question &q, const sockaddr_in *client,
                          bool over_tcp, const transfer_auth &auth) {
    (void)query;
    transfer_request r;
    r.qtype = q.qtype;
    r.over_tcp = over_tcp;
    {
        shared_guard lock(g_zone_lock);
        r.name_is_zone = question_names_zone(q);
    }
    r.source_allowed = client != nullptr &&
                       transfer_source_allowed(xfr_settings(), ntohl(client->sin_addr.s_addr));
    r.tsig = auth.state;
    return r;
}

}  // namespace

transfer_auth check_transfer_tsig(const uint8_t *query, int32_t query_len,
                                  const sockaddr_in * /*client*/) {
    transfer_auth auth;
    auth.check = tsig_check_request(query, query_len, active_options().key, now_seconds());
    switch (auth.check.verdict) {
    case tsig_verdict::unsigned_message:
        auth.state = request_tsig::none;
        break;
    case tsig_verdict::ok:
        auth.state = request_tsig::valid;
        break;
    default:
        auth.state = request_tsig::failed;
        break;
    }
    return auth;
}

transfer_answer answer_transfer_request(const uint8_t *query, int32_t query_len,
                                        const sockaddr_in *client, bool over_tcp,
                                        transfer_slot *slot, uint8_t *reply, int32_t *reply_len,
                                        transfer_auth &auth) {
    *reply_len = -1;
    dns_header hdr;
    dns_question q;
    if (dns_parse_header(query, query_len, &hdr) != 0 ||
        dns_parse_question(query, query_len, &q) != 0)
        return transfer_answer::refused;
    const transfer_settings &s = xfr_settings();
    // The key is checked only where transfers are on: while they are off
    // every transfer request is refused alike.
    if (s.on) auth = check_transfer_tsig(query, query_len, client);
    if (auth.state == request_tsig::failed && auth.check.verdict == tsig_verdict::formerr) {
        *reply_len = tsig_error_reply(query, query_len, q, auth, reply);
        return transfer_answer::refused;
    }
    const bool on = s.on && client != nullptr;
    transfer_request facts = facts_of(query, q, client, over_tcp, auth);
    transfer_answer answer = decide_transfer(on, s.key_required, facts);
    // A slot goes only to a request whose source and key have passed: one
    // refused for either never holds a slot, not even while it is checked,
    // so requests from outside or with a bad MAC cannot crowd out a
    // secondary's transfer.
    if (answer == transfer_answer::transfer) {
        facts.slot_free = slot != nullptr && slot->take();
        answer = decide_transfer(on, s.key_required, facts);
    }
    switch (answer) {
    case transfer_answer::transfer:
        return answer;
    case transfer_answer::soa_only:
        *reply_len = signed_if_asked(reply, transfer_soa_reply(query, q, reply, kMessageCap), auth);
        if (*reply_len < 0) *reply_len = rcode_reply(query, hdr, q, reply, kRcodeServFail);
        return answer;
    case transfer_answer::notauth_tsig:
        *reply_len = tsig_error_reply(query, query_len, q, auth, reply);
        return answer;
    case transfer_answer::notimp:
        *reply_len = signed_if_asked(reply, rcode_reply(query, hdr, q, reply, kRcodeNotImp), auth);
        return answer;
    case transfer_answer::notauth:
        *reply_len = signed_if_asked(reply, rcode_reply(query, hdr, q, reply, kRcodeNotAuth), auth);
        return answer;
    case transfer_answer::refused:
        break;
    }
    *reply_len = signed_if_asked(reply, rcode_reply(query, hdr, q, reply, kRcodeRefused), auth);
    return answer;
}

bool answer_transfer_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                           int32_t reply_cap, const sockaddr_in *client, const dns_question &q,
                           int32_t *reply_len) {
    *reply_len = -1;
    if (is_transfer_type(q.qtype)) {
        transfer_auth auth;
        if (reply_cap >= kMessageCap)
            answer_transfer_request(query, query_len, client, false, nullptr, reply, reply_len,
                                    auth);
        return true;
    }
    if (q.qtype != kTypeSoa || !g_serial_moves.load(std::memory_order_relaxed)) return false;
    {
        shared_guard lock(g_zone_lock);
        if (!question_names_zone(q)) return false;
    }
    if (reply_cap < kMessageCap) return false;
    // A secondary signs its SOA query when it has a key, and takes only a
    // signed answer (RFC 8945 section 5.3).
    const transfer_auth auth = check_transfer_tsig(query, query_len, client);
    if (auth.state == request_tsig::failed) {
        *reply_len = tsig_error_reply(query, query_len, q, auth, reply);
        return true;
    }
    *reply_len = signed_if_asked(reply, transfer_soa_reply(query, q, reply, reply_cap), auth);
    return *reply_len >= 0;
}
