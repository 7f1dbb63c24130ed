// tcp_transfer.cpp - AXFR and IXFR over TCP (RFC 5936, RFC 1995): the
// request checked against the transfer rules, then the stream built from
// the view published under the zone lock, so an edit made meanwhile goes
// out under the next serial.
#include "tcp_transfer.h"

#include "xfr_policy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <mutex>
#include <new>
#include <shared_mutex>

namespace {

std::atomic<int> g_transfers_running{0};

// A slot of the kMaxTransfers, taken before a session exists.
bool take_transfer_slot() {
    int n = g_transfers_running.load(std::memory_order_relaxed);
    while (n < kMaxTransfers) {
        if (g_transfers_running.compare_exchange_weak(n, n + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

}  // namespace

class transfer_session {
public:
    transfer_session(transfer_plan plan, const uint8_t *query, int32_t question_end)
        : stream_(std::move(plan), query, question_end, 0) {}
    int32_t next(uint8_t *out) { return stream_.next_message(out, kMessageCap); }

private:
    transfer_stream stream_;
};

void transfer_session_deleter::operator()(transfer_session *s) const noexcept {
    delete s;
    g_transfers_running.fetch_sub(1, std::memory_order_relaxed);
}

int transfers_running() { return g_transfers_running.load(std::memory_order_relaxed); }

int32_t transfer_session_next(transfer_session &session, uint8_t *out) {
    try {
        return session.next(out);
    } catch (...) {
        return -1;
    }
}

tcp_transfer_verdict tcp_transfer_begin(const uint8_t *query, uint16_t len, int fd,
                                        uint8_t *reply, int32_t *reply_len,
                                        transfer_session_ptr &session) {
    dns_header hdr;
    dns_question q;
    if (dns_parse_header(query, len, &hdr) != 0 || (hdr.flags & (kFlagQr | kOpcodeMask)) != 0 ||
        hdr.qdcount == 0 || dns_parse_question(query, len, &q) != 0 || !is_transfer_type(q.qtype))
        return tcp_transfer_verdict::not_transfer;
    stat_inc(g_stats.queries_total);
    const transfer_settings &s = xfr_settings();
    transfer_request r;
    r.qtype = q.qtype;
    r.over_tcp = true;
    {
        std::shared_lock lock(g_zone_lock);
        r.name_is_zone = question_names_zone(q);
    }
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    r.source_allowed = getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) == 0 &&
                       peer.sin_family == AF_INET &&
                       transfer_source_allowed(s, ntohl(peer.sin_addr.s_addr));
    r.tsig = request_tsig::none;
    const bool slot = take_transfer_slot();
    r.slot_free = slot;
    const transfer_answer answer = decide_transfer(s.on, s.key_required, r);
    if (answer == transfer_answer::transfer) {
        uint32_t client_serial = 0;
        const bool ixfr = q.qtype == kTypeIxfr &&
                          ixfr_request_serial(query, len, q.end, &client_serial);
        transfer_plan plan = plan_transfer(ixfr, client_serial);
        if (plan.kind != transfer_plan::form::none) {
            session.reset(new (std::nothrow) transfer_session(std::move(plan), query, q.end));
            if (session) return tcp_transfer_verdict::stream;
        }
    }
    if (slot) g_transfers_running.fetch_sub(1, std::memory_order_relaxed);
    uint16_t rcode = kRcodeRefused;
    if (answer == transfer_answer::notimp) rcode = kRcodeNotImp;
    if (answer == transfer_answer::notauth || answer == transfer_answer::notauth_tsig)
        rcode = kRcodeNotAuth;
    if (answer == transfer_answer::transfer) rcode = kRcodeServFail;
    *reply_len = transfer_rcode_reply(query, hdr, q, reply, kMessageCap, rcode);
    if (answer != transfer_answer::transfer) stat_inc(g_stats.failures);
    return tcp_transfer_verdict::reply;
}
