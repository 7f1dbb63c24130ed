// tcp_transfer.cpp - AXFR and IXFR over TCP (RFC 5936, RFC 1995): the
// request checked against the transfer rules, then the stream built from
// the view published under the zone lock, so an edit made meanwhile goes
// out under the next serial. The loop drains a stream message by message
// as the connection's output room frees, and takes no other query on the
// connection meanwhile, so nothing is interleaved with it. With "log-level"
// info, one line tells each transfer served or refused.
#include "tcp_transfer.h"

#include "log_lines.h"
#include "options.h"
#include "tcp_loop.h"
#include "xfr_policy.h"

#include <arpa/inet.h>

#include <ctime>
#include <memory>
#include <new>
#include <utility>

namespace {

// One transfer under way, or one reply that the hook took (a refusal, an SOA).
class transfer_session {
public:
    // A stream; takes over the transfer slot, given back when the session
    // goes (or at once, should building the stream throw).
    transfer_session(transfer_slot &&slot, transfer_plan plan, const uint8_t *query,
                     int32_t question_end, const transfer_auth &auth)
        : slot_(std::move(slot)),
          stream_(std::move(plan), query, question_end,
                  auth.state == request_tsig::valid ? tsig_record_size(active_options().key) : 0) {
        // The signer keeps a reference to the active key, which lasts until
        // server stop, after every connection has closed.
        if (auth.state == request_tsig::valid)
            signer_ = std::make_unique<tsig_stream_signer>(active_options().key, auth.check);
    }
    // One message already built.
    transfer_session(const uint8_t *reply, int32_t len) : single_(reply, reply + len) {}
    transfer_session(const transfer_session &) = delete;
    transfer_session &operator=(const transfer_session &) = delete;

    // Whole framed messages into out while room is left for one more.
    size_t fill(uint8_t *out, size_t room, bool *done) noexcept {
        size_t used = 0;
        if (!slot_) {
            *done = true;
            if (single_.size() + 2 > room) return 0;
            write_u16(out, static_cast<uint16_t>(single_.size()));
            std::copy(single_.begin(), single_.end(), out + 2);
            return single_.size() + 2;
        }
        while (room - used >= 2 + static_cast<size_t>(kMessageCap) && !stream_.done()) {
            uint8_t *msg = out + used + 2;
            int32_t len = stream_.next_message(msg, kMessageCap);
            if (len > 0 && signer_ != nullptr)
                len = signer_->sign_next(msg, len, kMessageCap, static_cast<uint64_t>(time(nullptr)));
            // RFC 5936 section 2.2: a stream that cannot go on ends, and the
            // connection with it (the loop closes on a zero write).
            if (len <= 0) {
                *done = true;
                return 0;
            }
            write_u16(out + used, static_cast<uint16_t>(len));
            used += 2 + static_cast<size_t>(len);
        }
        *done = stream_.done();
        return used;
    }

private:
    // First, so that it is given back when a later member's construction throws.
    transfer_slot slot_;
    transfer_stream stream_{transfer_plan{}, nullptr, 0, 0};
    std::vector<uint8_t> single_;
    std::unique_ptr<tsig_stream_signer> signer_;
};

// Filling copies records already built and signs them: nothing allocates.
size_t session_fill(void *state, uint8_t *out, size_t room, bool *done) noexcept {
    return static_cast<transfer_session *>(state)->fill(out, room, done);
}

void session_finish(void *state) { delete static_cast<transfer_session *>(state); }

bool offer(transfer_session *session, tcp_stream *stream) {
    if (session == nullptr) return false;
    stream->fill = session_fill;
    stream->finish = session_finish;
    stream->state = session;
    return true;
}

// A transfer request as the TCP loop counts it, once, where it takes it: a
// stream as a zone answer, any one-message answer (or none) as a failure.
void account_transfer(const dns_question &q, bool streamed, const uint8_t *reply,
                      int32_t reply_len) {
    query_account a;
    a.question = true;
    a.qtype = q.qtype;
    a.failure = !streamed;
    if (streamed) {
        a.rcode = kRcodeNoError;
        a.source = answer_source::zone;
    } else if (reply_len >= kHeaderLen) {
        a.rcode = static_cast<int16_t>(read_u16(reply + 2) & 0xF);
        a.source = a.rcode == kRcodeNoError ? answer_source::zone
                   : a.rcode == kRcodeRefused || a.rcode == kRcodeNotAuth
                       ? answer_source::refused
                       : answer_source::error;
    }
    account_query(a, query_transport::tcp);
}

bool is_transfer_request(const uint8_t *query, uint16_t len, dns_question &q) {
    dns_header hdr;
    return dns_parse_header(query, len, &hdr) == 0 &&
           (hdr.flags & (kFlagQr | kOpcodeMask)) == 0 && hdr.qdcount != 0 &&
           dns_parse_question(query, len, &q) == 0 && is_transfer_type(q.qtype);
}

struct address_text {
    char text[INET_ADDRSTRLEN] = "?";
    explicit address_text(const sockaddr_in &peer) noexcept {
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
};

const char *plan_text(transfer_plan::form kind, uint16_t qtype) {
    switch (kind) {
    case transfer_plan::form::soa_only: return "IXFR (up to date: the SOA alone)";
    case transfer_plan::form::incremental: return "IXFR (the changes)";
    case transfer_plan::form::full: return qtype == kTypeIxfr ? "IXFR (the full zone)" : "AXFR";
    case transfer_plan::form::none: break;
    }
    return "transfer";
}

void log_served(const transfer_plan &plan, uint16_t qtype, const sockaddr_in &peer) {
    if (!info_lines_on() || !plan.view) return;
    const address_text client(peer);
    log_info("%s of serial %u served to %s", plan_text(plan.kind, qtype), plan.view->serial,
             client.text);
}

const char *refusal_text(transfer_answer answer) {
    switch (answer) {
    case transfer_answer::notimp: return "NOTIMP";
    case transfer_answer::notauth: return "NOTAUTH";
    case transfer_answer::notauth_tsig: return "NOTAUTH: the TSIG does not verify";
    case transfer_answer::soa_only: return "the SOA alone";
    case transfer_answer::refused:
    case transfer_answer::transfer: break;
    }
    return "REFUSED";
}

void log_refused(transfer_answer answer, uint16_t qtype, const sockaddr_in &peer) {
    unsigned long long left_out = 0;
    if (!info_lines_on() || !refusal_line_allowed(&left_out)) return;
    const address_text client(peer);
    const char *kind = qtype == kTypeIxfr ? "IXFR" : "AXFR";
    if (left_out == 0) {
        log_info("%s from %s refused (%s)", kind, client.text, refusal_text(answer));
        return;
    }
    log_info("%s from %s refused (%s); %llu more refusals not logged", kind, client.text,
             refusal_text(answer), left_out);
}

// The plan and the stream hold their records in vectors, whose allocation
// may throw: a transfer that cannot get its memory is answered on the
// query path instead (the one catch of the transfer path, at its entry
// from the loop).
bool transfer_hook(const uint8_t *query, uint16_t len, const sockaddr_in &peer,
                   tcp_stream *stream) noexcept {
    try {
        dns_question q;
        if (!is_transfer_request(query, len, q)) return false;
        // Held only when the answer is a transfer; given back here when
        // no session takes it over.
        transfer_slot slot;
        uint8_t reply[kMessageCap];
        int32_t reply_len = -1;
        transfer_auth auth;
        const transfer_answer answer =
            answer_transfer_request(query, len, &peer, true, &slot, reply, &reply_len, auth);
        if (answer == transfer_answer::transfer) {
            uint32_t client_serial = 0;
            const bool ixfr =
                q.qtype == kTypeIxfr && ixfr_request_serial(query, len, q.end, &client_serial);
            transfer_plan plan = plan_transfer(ixfr, client_serial);
            log_served(plan, q.qtype, peer);
            if (plan.kind != transfer_plan::form::none) {
                account_transfer(q, true, nullptr, 0);
                return offer(new (std::nothrow) transfer_session(std::move(slot), std::move(plan),
                                                                 query, q.end, auth),
                             stream);
            }
            reply_len = dns_build_servfail(query, len, reply, kMessageCap);
        } else {
            log_refused(answer, q.qtype, peer);
        }
        account_transfer(q, false, reply, reply_len);
        if (reply_len <= 0) return false;  // the query path answers it
        return offer(new (std::nothrow) transfer_session(reply, reply_len), stream);
    } catch (...) {
        return false;
    }
}

}  // namespace

void tcp_transfers_attach() { g_tcp_stream_hook.store(transfer_hook, std::memory_order_release); }
void tcp_transfers_detach() { g_tcp_stream_hook.store(nullptr, std::memory_order_release); }
