// reply_writer.cpp - the reply writer: header and question, bounded record
// writes with a sticky error, and the end of every reply (OPT, then TSIG).
#include "reply_writer.h"

#include "dns_cookie.h"
#include "options.h"
#include "tsig_replay.h"

#include <ctime>

namespace {

constexpr uint32_t kDoBit = 0x8000;  // in the low 16 bits of the OPT TTL

}  // namespace

int32_t write_reply_opt(uint8_t *reply, int32_t cap, int32_t len, const edns_info &edns,
                        uint8_t extended_rcode, std::span<const uint8_t> options) noexcept {
    if (len < kHeaderLen || len > cap || kOptRecordLen > cap - len) return -1;
    // The RDATA length is 16 bits, and the options must fit behind the
    // fixed part.
    if (options.size() > 0xFFFF || options.size() > static_cast<size_t>(cap - len - kOptRecordLen))
        return -1;
    const uint16_t arcount = read_u16(reply + 10);
    if (arcount == 0xFFFF) return -1;
    uint8_t *opt = reply + len;
    opt[0] = 0;  // the root owner
    write_u16(opt + 1, kTypeOpt);
    write_u16(opt + 3, kEdnsPayload);
    // TTL: extended RCODE, version 0, DO copied from the query, no other flag.
    const uint32_t ttl = (static_cast<uint32_t>(extended_rcode) << 24) | (edns.do_bit ? kDoBit : 0);
    write_u32(opt + 5, ttl);
    // The options a reply carries (RFC 6891 section 6.1.2): whatever the
    // caller hands in, as its RDATA.
    write_u16(opt + 9, static_cast<uint16_t>(options.size()));
    if (!options.empty()) std::memcpy(opt + kOptRecordLen, options.data(), options.size());
    write_u16(reply + 10, static_cast<uint16_t>(arcount + 1));
    return len + kOptRecordLen + static_cast<int32_t>(options.size());
}

int32_t dns_append_opt(uint8_t *reply, int32_t reply_cap, int32_t len, const edns_info &edns,
                       uint8_t extended_rcode) {
    const reply_cookie_option cookie(edns);
    return write_reply_opt(reply, reply_cap, len, edns, extended_rcode, cookie.bytes());
}

reply_writer reply_writer::resume(uint8_t *buf, int32_t cap, int32_t len,
                                  int32_t question_end) noexcept {
    reply_writer w(buf, cap);
    if (len < kHeaderLen || len > w.cap_ || question_end < kHeaderLen || question_end > len) {
        w.ok_ = false;
        return w;
    }
    w.pos_ = len;
    w.question_end_ = question_end;
    return w;
}

bool reply_writer::begin(uint16_t id, uint16_t flags, std::span<const uint8_t> question) noexcept {
    pos_ = 0;
    question_end_ = kHeaderLen;
    ok_ = kHeaderLen <= cap_ && question.size() <= static_cast<size_t>(cap_ - kHeaderLen);
    if (!ok_) return false;
    write_u16(buf_, id);
    write_u16(buf_ + 2, flags);
    write_u16(buf_ + 4, question.empty() ? 0 : 1);
    std::memset(buf_ + 6, 0, 6);
    if (!question.empty()) std::memcpy(buf_ + kHeaderLen, question.data(), question.size());
    pos_ = kHeaderLen + static_cast<int32_t>(question.size());
    question_end_ = pos_;
    return true;
}

int32_t reply_writer::finish(const reply_tail &tail) noexcept {
    if (!ok_ || pos_ < kHeaderLen) return -1;
    // A reply without the room for its OPT goes without it rather than not
    // at all.
    const auto add_opt = [&](int32_t len, int32_t room) {
        if (tail.edns == nullptr || !tail.edns->present) return len;
        const int32_t with_opt =
            write_reply_opt(buf_, room, len, *tail.edns, tail.extended_rcode, tail.options);
        return with_opt < 0 ? len : with_opt;
    };
    int32_t len = add_opt(pos_, cap_);
    if (tail.tsig == nullptr) {
        pos_ = len;
        return len;
    }
    const tsig_key &key = active_options().key;
    const int32_t limit = tail.limit > 0 && tail.limit < cap_ ? tail.limit : cap_;
    bool cut = false;
    if (!tail.signed_or_nothing && len > limit - tsig_record_size(key)) {
        // Cut to the question, with TC, and the OPT again behind it.
        add_flags(kFlagTc);
        std::memset(buf_ + 6, 0, 6);  // no records beyond the question
        len = add_opt(question_end_, limit);
        cut = true;
    }
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    // The client comes back over TCP with the very same request: the
    // replay guard takes it once more.
    if (cut) tsig_replay_expect_retry(*tail.tsig, now);
    const int32_t signed_len = tsig_sign_reply(buf_, len, limit, key, *tail.tsig, now);
    if (signed_len > 0) {
        len = signed_len;
    } else if (tail.signed_or_nothing) {
        return -1;
    }
    pos_ = len;
    return len;
}
