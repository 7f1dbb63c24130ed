// xfr_stream.cpp - a transfer split into messages (RFC 5936 section 2.2,
// RFC 1995 section 4), and the client's serial of an IXFR request.
#include "xfr_zone.h"

#include "reply_writer.h"

#include <cstring>
#include <span>

// Lays out the records of a transfer in sending order and packs them into messages, and reads the
// client's serial out of an IXFR request. The constructor fills order_ with pointers into plan_,
// whose shared view and changes must stay alive as long as the stream. Each next_message call goes
// on from next_, where the last one stopped.
transfer_stream::transfer_stream(transfer_plan plan, const uint8_t *query, int32_t question_end,
                                 int32_t reserve)
    : plan_(std::move(plan)), reserve_(reserve) {
    if (query == nullptr) return;
    id_ = read_u16(query);
    rd_ = static_cast<uint16_t>(read_u16(query + 2) & kFlagRd);
    if (question_end > kHeaderLen)
        question_.assign(reinterpret_cast<const char *>(query + kHeaderLen),
                         static_cast<size_t>(question_end - kHeaderLen));
    if (!plan_.view) return;
    const wire_rr &soa = plan_.view->soa;
    order_.push_back(&soa);
    switch (plan_.kind) {
    case transfer_plan::form::none:
        order_.clear();
        break;
    case transfer_plan::form::soa_only:
        break;
    case transfer_plan::form::incremental:
        // Each change gives its old SOA, the removed records, its new SOA, then the added ones.
        // Changes 5 to 6 and 6 to 7 give SOA 7, SOA 5, removed, SOA 6, added, SOA 6, removed, SOA
        // 7, added, SOA 7.
        for (const auto &change : plan_.changes) {
            order_.push_back(&change->from_soa);
            for (const wire_rr &rr : change->removed) order_.push_back(&rr);
            order_.push_back(&change->to_soa);
            for (const wire_rr &rr : change->added) order_.push_back(&rr);
        }
        order_.push_back(&soa);
        break;
    case transfer_plan::form::full:
        for (const wire_rr &rr : plan_.view->records) order_.push_back(&rr);
        order_.push_back(&soa);
        break;
    }
}

int32_t transfer_stream::next_message(uint8_t *out, int32_t cap) {
    if (done()) return 0;
    const bool first = messages_ == 0;
    // The reserve (room for the TSIG the session adds) is never written.
    reply_writer w(out, cap - reserve_);
    // Only the first message carries the question (RFC 5936 section 2.2).
    const std::span<const uint8_t> question =
        first ? std::span(reinterpret_cast<const uint8_t *>(question_.data()), question_.size())
              : std::span<const uint8_t>();
    if (!w.begin(id_, static_cast<uint16_t>(kFlagQr | kFlagAa | rd_), question)) return -1;
    uint16_t count = 0;
    while (next_ < order_.size()) {
        const wire_rr &rr = *order_[next_];
        if (rr.size() > static_cast<size_t>(w.capacity() - w.size())) break;
        w.append(rr.data(), rr.size());
        ++count;
        ++next_;
    }
    if (count == 0) return -1;  // a record larger than a message
    w.set_counts(count, 0, 0);
    ++messages_;
    // Unsigned here: a signed stream's messages are signed in turn by the
    // session's stream signer, each MAC chained to the one before.
    return w.finish();
}

bool ixfr_request_serial(const uint8_t *msg, int32_t len, int32_t question_end,
                         uint32_t *serial) {
    if (len < kHeaderLen || question_end < kHeaderLen || question_end > len) return false;
    if (read_u16(msg + 8) == 0) return false;  // NSCOUNT: no SOA given
    char name[kNameCap];
    // Owner of the SOA (often a pointer to the question), then its fixed part.
    int32_t pos = dns_decode_name(msg, len, question_end, name, sizeof name);
    if (pos < 0 || len - pos < 10) return false;
    if (read_u16(msg + pos) != kTypeSoa) return false;
    const int32_t rdlen = read_u16(msg + pos + 8);
    pos += 10;
    if (rdlen > len - pos) return false;
    const int32_t rdata_end = pos + rdlen;
    // Passing rdata_end as the length keeps both names within the RDATA, while compression
    // pointers can still refer back into the message.
    pos = dns_decode_name(msg, rdata_end, pos, name, sizeof name);  // MNAME
    if (pos < 0 || pos >= rdata_end) return false;
    pos = dns_decode_name(msg, rdata_end, pos, name, sizeof name);  // RNAME
    // Five 32-bit fields must remain, SERIAL first. With two 2-byte pointers as names, an rdlen of
    // 24 passes and 23 fails, leaving *serial unwritten.
    if (pos < 0 || rdata_end - pos < 20) return false;
    *serial = read_u32(msg + pos);
    return true;
}
