// tcp_serve.cpp - answers the queries taken off one TCP connection: from the
// zone or the cache straight into the connection's output, through the
// forwarder into a mailbox, or as a stream of many messages.
#include "answer_latency.h"
#include "tcp_conn.h"

namespace {

// The query-log entry of a query answered here; the clock is read for its
// latency only while the log wants entries (started_ns is 0 otherwise).
void log_tcp_query(const tcp_conn &c, const dns_question &q, query_outcome outcome,
                   const query_account &account, const edns_info &edns, int64_t started_ns) {
    if (started_ns == 0) return;
    qlog_write_client(q, c.peer, outcome,
                      qlog_facts_of(account, edns, query_transport::tcp,
                                    monotonic_ns() - started_ns));
}

void append_servfail(tcp_conn &c, const uint8_t *query, uint16_t len, const dns_question &q,
                     const edns_info &edns, int64_t started_ns) {
    const int32_t n = forward_servfail(query, len, c.reply_slot(), kMessageCap, edns);
    const query_account account = forward_end_account(q.qtype, c.reply_slot(), n, false);
    account_query(account, query_transport::tcp);
    log_tcp_query(c, q, query_outcome::servfail, account, edns, started_ns);
    if (n < 1 || n > kMessageCap) {
        c.closing = true;
        return;
    }
    c.commit_reply(n);
    tcp_note_progress(c);
}

// A query the zone or the cache cannot answer goes to the forwarder; the
// connection goes on with the queries behind it, and the reply joins the
// output when it comes.
void forward_query_of(int index, tcp_conn &c, const uint8_t *query, uint16_t len,
                      const dns_question &q, const query_result &r, const uint8_t *reply,
                      int64_t started_ns) {
    const int box = tcp_mailbox_claim(index, c.generation);
    if (box >= 0) {
        forward_origin origin;
        origin.tcp = true;
        origin.tcp_slot = static_cast<uint32_t>(box);
        origin.tcp_generation = c.generation;
        origin.client = c.peer;
        origin.client_len = sizeof c.peer;
        origin.received_ns = started_ns;
        if (c.forwards == 0) c.forward_since_ms = c.last_active_ms;
        c.boxes[static_cast<size_t>(c.forwards++)] = static_cast<uint16_t>(box);
        // The reply may be filled in before this returns.
        if (forwarder_submit(query, len, q, origin, &r, reply)) return;
        --c.forwards;
        tcp_mailbox_release(box);
    }
    append_servfail(c, query, len, q, r.edns, started_ns);
}

bool start_stream(tcp_conn &c, const uint8_t *query, uint16_t len) {
    const tcp_stream_hook hook = g_tcp_stream_hook.load(std::memory_order_acquire);
    if (hook == nullptr) return false;
    tcp_stream stream;
    if (!hook(query, len, c.peer, &stream)) return false;
    c.stream = stream;
    c.streaming = true;
    return true;
}

}  // namespace

// Answers one query, with the client's address as UDP does (split horizon).
// The reply is built straight into the output buffer, behind its length
// prefix; it is never cut and never gets TC. Queries are logged as over UDP
// (a transfer's stream is not); the forwarder logs the ones it takes.
void tcp_serve_message(int index, tcp_conn &c, const uint8_t *query, uint16_t len) noexcept {
    if (start_stream(c, query, len)) return;
    uint8_t *reply = c.reply_slot();
    dns_question q;
    const int64_t started_ns = qlog_wanted() ? monotonic_ns() : 0;
    const query_result r = answer_query(query, len, reply, kMessageCap, &c.peer, q, kMessageCap);
    // The one count of a query answered (or dropped) here; the forwarder
    // counts the ones it takes.
    if (r.action != query_action::forward) {
        account_query(r.account, query_transport::tcp);
        if (r.question_ok) log_tcp_query(c, q, r.outcome, r.account, r.edns, started_ns);
    }
    switch (r.action) {
    case query_action::send:
        if (r.reply_len < 1 || r.reply_len > kMessageCap) {
            c.closing = true;
            return;
        }
        c.commit_reply(r.reply_len);
        tcp_note_progress(c);
        return;
    case query_action::forward:
        forward_query_of(index, c, query, len, q, r, reply, r.question_ok ? started_ns : 0);
        return;
    case query_action::drop:
        break;
    }
    // Nothing to send (a message too short to answer): the connection ends
    // after the replies before it.
    c.closing = true;
}

// Lets a running stream write while the output has room for a message of
// the largest size.
void tcp_fill_from_stream(tcp_conn &c) noexcept {
    while (c.streaming && c.output_room() >= kTcpFramedMax) {
        bool done = false;
        const size_t room = c.output_room();
        const size_t n = c.stream.fill(c.stream.state, c.out() + c.out_end, room, &done);
        c.out_end += n <= room ? n : 0;
        // A stream that writes nothing, or more than the room, has ended.
        if (n == 0 || n > room) done = true;
        if (done) {
            c.streaming = false;
            if (c.stream.finish != nullptr) c.stream.finish(c.stream.state);
            tcp_note_progress(c);
        }
    }
}
