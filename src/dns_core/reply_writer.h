// reply_writer.h - the one way a reply is written: begin (header and the
// question echoed), the records through a bounded cursor, then finish, which
// adds the OPT record and then the TSIG (RFC 8945 section 5.3: the TSIG is
// always the last record, after the OPT).
//
// Every builder of the engine goes through it: local and negative answers
// (query.cpp), the error replies (builders.cpp, query_path.cpp), the SERVFAIL
// of a failed forward (upstream_query.cpp), replies rebuilt from the cache
// (stored_answer.cpp, for cache hits and forwarded replies), transfer
// messages (xfr_policy.cpp, xfr_stream.cpp, xfr_request.cpp) and the replies
// to dynamic updates (update_serve.cpp). The reply's server cookie comes in
// as reply_tail::options (reply_cookie_option, dns_cookie.h).
//
// The writer owns no memory: it writes into the caller's buffer, never past
// its capacity. A write that does not fit sets a sticky error, after which
// every write is refused and finish returns -1, so a builder checks once.
// No allocation, no lock, no system call: safe on any thread.
#pragma once

#include "dns_core.h"
#include "tsig.h"

#include <cstring>
#include <span>

// What finish adds behind the records.
struct reply_tail {
    // The query's OPT record: when present, the reply carries an OPT
    // (version 0, payload 1232, DO copied). Null: no OPT.
    const edns_info *edns = nullptr;
    // The upper eight bits of a 12-bit RCODE (RFC 6891 section 6.1.3), in
    // the OPT's TTL: 1 for BADVERS.
    uint8_t extended_rcode = 0;
    // Further EDNS options for the reply's OPT, as they go on the wire (per
    // option: code, length, data; RFC 6891 section 6.1.2), written as its
    // RDATA. Empty: an OPT without options. A server COOKIE (RFC 7873
    // section 5.2) is handed in here.
    std::span<const uint8_t> options;
    // A request whose TSIG verified: the reply is signed with the active key
    // after its OPT. Null: unsigned.
    const tsig_check *tsig = nullptr;
    // With tsig: the most bytes the signed reply may take (the client's UDP
    // size, or 4096 over TCP); 0 for the buffer's capacity. A reply that
    // would not fit with its signature is cut to the header and question,
    // with TC, its OPT kept, so the client retries over TCP with a signed
    // answer in hand; the replay guard then takes that same request once
    // more (tsig_replay_expect_retry).
    int32_t limit = 0;
    // With tsig: what a reply that cannot be signed becomes. false: cut as
    // said above, or sent unsigned as it is when even that fails (the query
    // path); true: never cut, and nothing when it cannot be signed whole:
    // finish returns -1 (a transfer answer, which a secondary only takes
    // signed).
    bool signed_or_nothing = false;
};

class reply_writer {
public:
    // A writer over buf, cap bytes, with nothing written yet.
    reply_writer(uint8_t *buf, int32_t cap) noexcept : buf_(buf), cap_(cap < 0 ? 0 : cap) {}
    // A writer that goes on from a reply already built in buf (len bytes,
    // header included), for a reply that a builder of its own made.
    static reply_writer resume(uint8_t *buf, int32_t cap, int32_t len, int32_t question_end) noexcept;

    // The header: ID, flags, QDCOUNT 1 and the question (the query's bytes
    // from offset 12 to question_end, copied as they are: RFC 1035 section
    // 4.1.1 asks for the question back, letter case and compression pointer
    // included), or QDCOUNT 0 with no question when question_end is 12. The
    // counts of the record sections start at 0. query may be buf itself (a
    // reply built over its query). false when the question does not fit.
    bool begin(uint16_t id, uint16_t flags, const uint8_t *query, int32_t question_end) noexcept;
    // The same with the question's bytes (name, type, class) kept aside;
    // empty: QDCOUNT 0.
    bool begin(uint16_t id, uint16_t flags, std::span<const uint8_t> question) noexcept;

    // Raw bytes behind what is written (records built elsewhere, in wire
    // form). false, with the sticky error, when they do not fit.
    bool append(const void *bytes, size_t len) noexcept;
    // The end moved to pos, for a builder that wrote up to there itself
    // through data() (within the capacity); the sticky error when it is not.
    void advance_to(int32_t pos) noexcept;

    void set_flags(uint16_t flags) noexcept;
    void add_flags(uint16_t flags) noexcept;
    void set_counts(uint16_t answers, uint16_t authority, uint16_t additional) noexcept;

    bool ok() const noexcept { return ok_; }
    int32_t size() const noexcept { return pos_; }
    int32_t capacity() const noexcept { return cap_; }
    int32_t question_end() const noexcept { return question_end_; }
    uint8_t *data() const noexcept { return buf_; }

    // Ends the reply: the OPT record when tail.edns says the query had one,
    // then the TSIG when tail.tsig is given. A reply without the room for its
    // OPT goes without it rather than not at all (a 4096-byte buffer always
    // has the room). Returns the reply's length, or -1 after a write error
    // (or an unsigned reply with signed_or_nothing).
    int32_t finish(const reply_tail &tail = {}) noexcept;

private:
    // The header's 16-bit words are written here, inline: this runs for
    // every reply.
    void put16(int32_t at, uint16_t v) noexcept {
        buf_[at] = static_cast<uint8_t>(v >> 8);
        buf_[at + 1] = static_cast<uint8_t>(v);
    }

    uint8_t *buf_;
    int32_t cap_;
    int32_t pos_ = 0;
    int32_t question_end_ = kHeaderLen;
    bool ok_ = true;
};

inline bool reply_writer::begin(uint16_t id, uint16_t flags, const uint8_t *query,
                                int32_t question_end) noexcept {
    pos_ = 0;
    question_end_ = kHeaderLen;
    ok_ = question_end >= kHeaderLen && question_end <= cap_;
    if (!ok_) return false;
    put16(0, id);
    put16(2, flags);
    put16(4, question_end > kHeaderLen ? 1 : 0);
    std::memset(buf_ + 6, 0, 6);
    // memmove: a caller may build the reply over the query itself.
    if (question_end > kHeaderLen)
        std::memmove(buf_ + kHeaderLen, query + kHeaderLen,
                     static_cast<size_t>(question_end - kHeaderLen));
    pos_ = question_end;
    question_end_ = question_end;
    return true;
}

inline bool reply_writer::append(const void *bytes, size_t len) noexcept {
    if (!ok_ || len > static_cast<size_t>(cap_ - pos_)) {
        ok_ = false;
        return false;
    }
    if (len > 0) std::memcpy(buf_ + pos_, bytes, len);
    pos_ += static_cast<int32_t>(len);
    return true;
}

inline void reply_writer::advance_to(int32_t pos) noexcept {
    if (!ok_ || pos < pos_ || pos > cap_) {
        ok_ = false;
        return;
    }
    pos_ = pos;
}

inline void reply_writer::set_flags(uint16_t flags) noexcept {
    if (pos_ >= kHeaderLen) put16(2, flags);
}

inline void reply_writer::add_flags(uint16_t flags) noexcept {
    if (pos_ >= kHeaderLen)
        put16(2, static_cast<uint16_t>(((buf_[2] << 8) | buf_[3]) | flags));
}

inline void reply_writer::set_counts(uint16_t answers, uint16_t authority,
                                     uint16_t additional) noexcept {
    if (pos_ < kHeaderLen) return;
    put16(6, answers);
    put16(8, authority);
    put16(10, additional);
}

// The OPT record of a reply appended to the len-byte message in reply (cap
// bytes) and counted in ARCOUNT: root owner, payload 1232, the extended
// RCODE bits and DO in its TTL, version 0, and options as its RDATA. The new
// length, or -1 when it does not fit. The one place a reply's OPT is
// written (reply_writer::finish and dns_append_opt come here).
int32_t write_reply_opt(uint8_t *reply, int32_t cap, int32_t len, const edns_info &edns,
                        uint8_t extended_rcode, std::span<const uint8_t> options) noexcept;

// The header flags of every reply the engine builds itself (builders.cpp):
// QR set, opcode 0 unless extra says otherwise, TC 0, Z 0, RD copied from
// the query, RA only while upstream resolvers are configured, then rcode
// and extra (AA, TC, an opcode) as the caller gives them.
uint16_t engine_reply_flags(uint16_t query_flags, uint16_t rcode, uint16_t extra);
// A writer begun on reply for the query hdr and its first question q (echoed
// byte for byte), with engine_reply_flags; not ok() when the question does
// not fit. The caller adds its records and finishes it.
reply_writer begin_reply(uint8_t *reply, int32_t reply_cap, const uint8_t *query,
                         const dns_header &hdr, const dns_question &q, uint16_t rcode,
                         uint16_t extra_flags = 0);
