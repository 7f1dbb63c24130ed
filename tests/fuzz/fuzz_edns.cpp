// fuzz_edns.cpp - the OPT record of a query (dns_parse_edns) with its
// COOKIE, the reply's OPT (dns_append_opt) with our server cookie, and the
// cut of a UDP reply to whole records (dns_truncate_for_udp) on arbitrary
// bytes.
//
// Input: one byte of mode, then a message.
//   bits 0-2: the UDP limit of the cut: 12, 40, 100, 300, 512, 700, 1232, 4096.
#include <cstring>

#include "dns_cookie.h"
#include "fuzz_common.h"

namespace {

constexpr int32_t kLimits[] = {kHeaderLen, 40, 100, 300, 512, 700, kEdnsPayload, kMessageCap};

// The end of the name at pos without following pointers, or -1.
int32_t name_end(const uint8_t *msg, int32_t len, int32_t pos) {
    while (pos < len) {
        const uint8_t b = msg[pos];
        if (b == 0) return pos + 1;
        if ((b & 0xC0) == 0xC0) return len - pos < 2 ? -1 : pos + 2;
        if ((b & 0xC0) != 0 || b > len - pos - 1) return -1;
        pos += 1 + b;
    }
    return -1;
}

// Every counted question and record is there whole and nothing follows;
// the number of OPT records in the additional section is put in opts.
bool counts_match_records(const uint8_t *msg, int32_t len, int *opts) {
    dns_header hdr{};
    if (dns_parse_header(msg, len, &hdr) != 0) return false;
    int32_t pos = kHeaderLen;
    for (int i = 0; i < hdr.qdcount; ++i) {
        pos = name_end(msg, len, pos);
        if (pos < 0 || len - pos < 4) return false;
        pos += 4;
    }
    *opts = 0;
    const int records = hdr.ancount + hdr.nscount + hdr.arcount;
    for (int i = 0; i < records; ++i) {
        pos = name_end(msg, len, pos);
        if (pos < 0 || len - pos < 10) return false;
        if (i >= hdr.ancount + hdr.nscount && read_u16(msg + pos) == kTypeOpt) ++*opts;
        const int32_t rdlen = read_u16(msg + pos + 8);
        pos += 10;
        if (len - pos < rdlen) return false;
        pos += rdlen;
    }
    return pos == len;
}

// A query's COOKIE settled for one client: the reply's OPT carries our
// client cookie and a server cookie that verifies when it comes back.
void check_cookie(uint8_t *reply, int32_t question_end, edns_info info) {
    const sip_key secret{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
    const uint8_t ip[4] = {192, 0, 2, 1};
    const uint8_t client[kClientCookieLen] = {info.cookie[0], info.cookie[1], info.cookie[2],
                                              info.cookie[3], info.cookie[4], info.cookie[5],
                                              info.cookie[6], info.cookie[7]};
    const bool had_cookie = info.cookie_len >= kClientCookieLen;
    settle_cookie_at(info, secret, ip, 4, 1700000000u);
    QV_FUZZ_CHECK(info.cookie_answer == had_cookie, "a cookie answered without one asked");
    write_u16(reply + 10, 0);
    const int32_t with_opt = dns_append_opt(reply, kMessageCap, question_end, info);
    QV_FUZZ_CHECK(with_opt == question_end + kOptRecordLen + (had_cookie ? 28 : 0),
                  "OPT with cookie appended as %d bytes", with_opt - question_end);
    dns_header hdr{};
    dns_parse_header(reply, with_opt, &hdr);
    edns_info back;
    QV_FUZZ_CHECK(dns_parse_edns(reply, with_opt, question_end, hdr, &back) == edns_verdict::ok,
                  "own OPT with its cookie does not read");
    if (!had_cookie) {
        QV_FUZZ_CHECK(back.cookie_len == 0, "a cookie in the reply to a query without one");
        return;
    }
    QV_FUZZ_CHECK(back.cookie_len == 24 && std::memcmp(back.cookie, client, sizeof client) == 0,
                  "the reply's cookie is not our client cookie and a 16-byte server cookie");
    settle_cookie_at(back, secret, ip, 4, 1700000000u);
    QV_FUZZ_CHECK(back.server_cookie_valid, "our own server cookie does not verify");
}

void check_parse(const uint8_t *msg, int32_t len) {
    dns_header hdr{};
    dns_question q{};
    if (dns_parse_header(msg, len, &hdr) != 0 || dns_parse_question(msg, len, &q) != 0) return;
    edns_info info;
    info.present = true;  // must be overwritten
    const edns_verdict verdict = dns_parse_edns(msg, len, q.end, hdr, &info);
    if (verdict == edns_verdict::formerr) {
        QV_FUZZ_CHECK(!info.present, "an OPT reported with FORMERR");
        return;
    }
    const int32_t limit = edns_udp_limit(info);
    QV_FUZZ_CHECK(limit >= kUdpReplyLimit && limit <= kEdnsPayload, "UDP limit %d", limit);
    QV_FUZZ_CHECK(info.present || limit == kUdpReplyLimit, "limit %d without an OPT", limit);

    // The reply's OPT, added to a copy of the header and question, reads
    // back as the only OPT with DO kept.
    static uint8_t reply[kMessageCap];
    std::memcpy(reply, msg, static_cast<size_t>(q.end));
    for (int i = 6; i < kHeaderLen; ++i) reply[i] = 0;
    write_u16(reply + 4, 1);
    const int32_t with_opt = dns_append_opt(reply, kMessageCap, q.end, info, kExtRcodeBadVers);
    QV_FUZZ_CHECK(with_opt == q.end + kOptRecordLen, "OPT appended as %d bytes", with_opt - q.end);
    dns_header reply_hdr{};
    dns_parse_header(reply, with_opt, &reply_hdr);
    edns_info back;
    QV_FUZZ_CHECK(dns_parse_edns(reply, with_opt, q.end, reply_hdr, &back) == edns_verdict::ok,
                  "own OPT does not read");
    QV_FUZZ_CHECK(back.present && back.version == 0 && back.payload == kEdnsPayload &&
                      back.do_bit == info.do_bit,
                  "own OPT reads back differently");
    check_cookie(reply, q.end, info);
}

void check_truncate(const uint8_t *msg, int32_t len, int32_t limit) {
    static uint8_t reply[kMessageCap];
    std::memcpy(reply, msg, static_cast<size_t>(len));
    int opts_before = 0;
    const bool was_whole = counts_match_records(msg, len, &opts_before);
    const int32_t cut = dns_truncate_for_udp(reply, len, limit);
    if (len <= limit) {
        QV_FUZZ_CHECK(cut == len && std::memcmp(reply, msg, static_cast<size_t>(len)) == 0,
                      "a reply that fits was changed");
        return;
    }
    QV_FUZZ_CHECK(cut >= kHeaderLen && cut <= limit, "cut to %d bytes for limit %d", cut, limit);
    QV_FUZZ_CHECK(std::memcmp(reply, msg, 2) == 0, "ID changed");
    int opts_after = 0;
    QV_FUZZ_CHECK(counts_match_records(reply, cut, &opts_after),
                  "counts do not match the records kept");
    QV_FUZZ_CHECK(opts_after <= 1, "%d OPT records after the cut", opts_after);
    if (was_whole && opts_before == 0) QV_FUZZ_CHECK(opts_after == 0, "an OPT appeared");
    // A second cut to the same size changes nothing.
    const int32_t again = dns_truncate_for_udp(reply, cut, limit);
    QV_FUZZ_CHECK(again == cut, "a second cut gave %d of %d bytes", again, cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMessageCap + 1) return 0;
    const int32_t limit = kLimits[data[0] & 7];
    const uint8_t *msg = data + 1;
    const auto len = static_cast<int32_t>(size - 1);
    check_parse(msg, len);
    if (len >= kHeaderLen) check_truncate(msg, len, limit);
    return 0;
}
