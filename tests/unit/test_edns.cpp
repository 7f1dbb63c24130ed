// test_edns.cpp - the OPT record of a query and of a reply (RFC 6891), the
// UDP size a client takes, and the cut of a long UDP reply at a record
// boundary (RFC 2181 section 9), each as a table of cases.
#include <gtest/gtest.h>

#include <string>

#include "front_end.h"
#include "reply_decoder.h"
#include "test_util.h"

namespace {

using qv_test::bytes;

using qv_test::make_query;
using qv_test::put_u16;
using qv_test::put_u32;
using qv_test::wire_name;

// Takes both inputs by const reference and builds a new buffer, so the named option constants stay
// usable in other rows of a table.
bytes cat(const bytes &a, const bytes &b) {
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// An OPT record: owner (wire form), payload size, TTL word, RDATA.
bytes opt_rr(uint16_t payload, uint32_t ttl = 0, const bytes &rdata = {},
             const bytes &owner = {0}) {
    // With the default owner, a single zero byte for the root name, and no RDATA the record is 1 +
    // 2 + 2 + 4 + 2 = 11 bytes. The length sums in the tests below rest on that figure.
    bytes out = owner;
    put_u16(out, kTypeOpt);
    put_u16(out, payload);
    put_u32(out, ttl);
    // RDLENGTH comes from the RDATA given, so a record leaves here consistent. The tests that need
    // a wrong length patch the bytes afterwards.
    put_u16(out, static_cast<uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
}

// A query for www.home.arpa A with these additional records behind it.
bytes query_with(const std::vector<bytes> &additional, uint16_t arcount_delta = 0) {
    bytes q = make_query("www.home.arpa", kTypeA, {.flags = kFlagRd});
    for (const bytes &rr : additional) q.insert(q.end(), rr.begin(), rr.end());
    // Offset 10 is ARCOUNT. It normally equals the number of records appended; a non-zero
    // arcount_delta makes the header promise records that are not there, so one OPT with a delta
    // of 1 is announced as two.
    write_u16(q.data() + 10, static_cast<uint16_t>(additional.size() + arcount_delta));
    return q;
}

struct parse_outcome {
    edns_verdict verdict;
    edns_info info;
};

// Runs the parsers in the order they depend on each other: dns_parse_edns needs the header's
// counts and q.end, the offset where the question stops. The checks are EXPECT because an ASSERT
// cannot be used in a function that returns a value, so a message that fails here is still passed
// on.
parse_outcome parse(const bytes &msg) {
    dns_header hdr{};
    dns_question q{};
    EXPECT_EQ(dns_parse_header(msg.data(), static_cast<int32_t>(msg.size()), &hdr), 0);
    EXPECT_EQ(dns_parse_question(msg.data(), static_cast<int32_t>(msg.size()), &q), 0);
    parse_outcome out{};
    out.verdict = dns_parse_edns(msg.data(), static_cast<int32_t>(msg.size()), q.end, hdr,
                                 &out.info);
    return out;
}

// The size is the wire name plus 14 bytes. For many.home.arpa the name takes 5 + 5 + 5 + 1 = 16,
// giving the 30 bytes per record that the truncation tests count with; a longer owner or RDATA
// would upset their expected lengths.
bytes a_record(const std::string &owner) {
    bytes out = wire_name(owner);
    put_u16(out, kTypeA);
    put_u16(out, kClassIn);
    put_u32(out, 60);
    put_u16(out, 4);
    out.insert(out.end(), {192, 0, 2, 1});
    return out;
}

TEST(Edns, QueryOptRecordRules) {
    const bytes cookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};  // option 10, 8 bytes
    const bytes unknown = {0xFE, 0xED, 0, 2, 0xAB, 0xCD};       // an unassigned option
    struct parse_case {
        const char *what;
        bytes query;
        edns_verdict verdict;
        bool present;
        uint8_t version;
        bool do_bit;
        uint16_t payload;
    };
    // In the TTL word the version is bits 16 to 23 and DO is bit 15. Thus 0x00010000 is version 1,
    // 0x00008000 is DO alone, and 0x00007FFF sets each flag bit except DO, which must neither be
    // rejected nor read as DO.
    const std::vector<parse_case> cases = {
        {"no additional record", query_with({}), edns_verdict::ok, false, 0, false, 0},
        {"plain OPT", query_with({opt_rr(1232)}), edns_verdict::ok, true, 0, false, 1232},
        {"DO set", query_with({opt_rr(4096, 0x00008000)}), edns_verdict::ok, true, 0, true, 4096},
        {"version 1", query_with({opt_rr(512, 0x00010000)}), edns_verdict::ok, true, 1, false,
         512},
        {"unknown flag bits", query_with({opt_rr(1232, 0x00007FFF)}), edns_verdict::ok, true, 0,
         false, 1232},
        {"options, known and unknown", query_with({opt_rr(1232, 0, cat(cookie, unknown))}),
         edns_verdict::ok, true, 0, false, 1232},
        {"OPT behind another additional record", query_with({a_record("x.home.arpa"),
                                                             opt_rr(800)}),
         edns_verdict::ok, true, 0, false, 800},
        {"A record alone", query_with({a_record("x.home.arpa")}), edns_verdict::ok, false, 0,
         false, 0},
        {"two OPT records", query_with({opt_rr(1232), opt_rr(1232)}), edns_verdict::formerr,
         false, 0, false, 0},
        {"OPT owned by a name", query_with({opt_rr(1232, 0, {}, wire_name("home.arpa"))}),
         edns_verdict::formerr, false, 0, false, 0},
        {"OPT owned by a pointer to the root", query_with({opt_rr(1232, 0, {}, {0xC0, 0x1B})}),
         edns_verdict::formerr, false, 0, false, 0},
        {"ARCOUNT above the records held", query_with({opt_rr(1232)}, 1),
         edns_verdict::formerr, false, 0, false, 0},
        {"RDLENGTH past the end", [] {
             bytes q = query_with({opt_rr(1232)});
             // An OPT without options ends in its RDLENGTH, so the last two bytes of the message
             // are that field. Writing 1 there claims one byte beyond the end.
             write_u16(q.data() + q.size() - 2, 1);
             return q;
         }(),
         edns_verdict::formerr, false, 0, false, 0},
        {"OPT cut inside its fixed part", [] {
             bytes q = query_with({opt_rr(1232)});
             // Dropping 3 of the 11 bytes leaves the owner, type, payload and three bytes of the
             // TTL, while ARCOUNT still says 1.
             q.resize(q.size() - 3);
             return q;
         }(),
         edns_verdict::formerr, false, 0, false, 0},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.what);
        const parse_outcome got = parse(c.query);
        EXPECT_EQ(got.verdict, c.verdict);
        // The fields are compared for rejected queries too. With two OPT records the first is well
        // formed on its own, yet nothing of it may show in the result once the verdict is formerr.
        EXPECT_EQ(got.info.present, c.present);
        EXPECT_EQ(got.info.version, c.version);
        EXPECT_EQ(got.info.do_bit, c.do_bit);
        EXPECT_EQ(got.info.payload, c.payload);
    }
}

TEST(Edns, OptInTheAnswerOrAuthoritySectionIsNotTheQuerysOpt) {
    bytes q = query_with({opt_rr(1232)});
    // Only the counts change, not the bytes. The section a record belongs to follows from the
    // header counts alone, so a parser that merely searched for type OPT would fail here.
    write_u16(q.data() + 10, 0);
    write_u16(q.data() + 6, 1);  // the same record counted as an answer
    const parse_outcome got = parse(q);
    EXPECT_EQ(got.verdict, edns_verdict::ok);
    EXPECT_FALSE(got.info.present);
}

TEST(Edns, UdpLimitIsThePayloadBoundedTo512And1232) {
    struct limit_case {
        bool present;
        uint16_t payload;
        int32_t limit;
    };
    // The rows sit on both sides of each bound: 511 is raised to 512, 1000 passes through, and
    // 1233 is lowered to 1232. Without an OPT the payload field is ignored, so 4096 still gives
    // 512.
    const limit_case cases[] = {
        {false, 0, 512},  {false, 4096, 512}, {true, 0, 512},      {true, 511, 512},
        {true, 512, 512}, {true, 1000, 1000}, {true, 1232, 1232},  {true, 1233, 1232},
        {true, 4096, 1232}, {true, 65535, 1232},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.payload);
        edns_info e;
        e.present = c.present;
        e.payload = c.payload;
        EXPECT_EQ(edns_udp_limit(e), c.limit);
    }
}

TEST(Edns, ReplyOptIsVersion0Payload1232WithDoCopied) {
    struct opt_case {
        bool do_bit;
        uint8_t ext_rcode;
        uint32_t ttl;
    };
    // The extended RCODE is the top byte of the TTL word and DO is bit 15, so an extended RCODE of
    // 1 with DO gives 0x01000000 + 0x8000 = 0x01008000. The version byte between them stays 0.
    const opt_case cases[] = {{false, 0, 0}, {true, 0, 0x8000}, {false, 1, 0x01000000},
                              {true, 1, 0x01008000}};
    for (const opt_case &c : cases) {
        SCOPED_TRACE(c.ttl);
        uint8_t reply[kMessageCap] = {};
        const bytes q = make_query("www.home.arpa", kTypeA);
        std::copy(q.begin(), q.end(), reply);
        // ARCOUNT starts at 0, so the 1 read back below can only come from the append.
        write_u16(reply + 10, 0);
        edns_info e;
        e.present = true;
        e.do_bit = c.do_bit;
        e.version = 3;      // never echoed: the reply says the version spoken
        e.payload = 65000;  // never echoed either
        const auto len = static_cast<int32_t>(q.size());
        // An ASSERT, because the comparison below reads the record at the place this length
        // implies.
        ASSERT_EQ(dns_append_opt(reply, kMessageCap, len, e, c.ext_rcode), len + kOptRecordLen);
        EXPECT_EQ(read_u16(reply + 10), 1);
        EXPECT_EQ(bytes(reply + len, reply + len + kOptRecordLen), opt_rr(1232, c.ttl));
    }
    // A bare 12-byte header plus an 11-byte OPT needs exactly 23 bytes: a capacity of 22 must give
    // -1, and 23 must be filled to the last byte.
    uint8_t small[23] = {};
    EXPECT_EQ(dns_append_opt(small, 22, 12, edns_info{}, 0), -1) << "no room for 11 bytes";
    EXPECT_EQ(dns_append_opt(small, 23, 12, edns_info{}, 0), 23);
}

// A reply of n A records for one name, with an OPT record behind them when
// with_opt, as the engine builds it.
bytes long_reply(int n, bool with_opt, int authority = 0) {
    bytes r = qv_test::header_bytes(0x7777, kFlagQr | kFlagAa | kFlagRd, 1,
                                    static_cast<uint16_t>(n), static_cast<uint16_t>(authority),
                                    with_opt ? 1 : 0);
    const bytes q = make_query("many.home.arpa", kTypeA);
    // Skips the query's own 12-byte header and takes just its question, since the reply's header
    // is already in place.
    r.insert(r.end(), q.begin() + 12, q.end());
    // Answer and authority records are byte for byte the same, so only the header counts divide
    // them. This lets a test move the border between sections by rewriting counts.
    for (int i = 0; i < n + authority; ++i) {
        const bytes rr = a_record("many.home.arpa");
        r.insert(r.end(), rr.begin(), rr.end());
    }
    if (with_opt) {
        const bytes opt = opt_rr(1232, 0x8000);
        r.insert(r.end(), opt.begin(), opt.end());
    }
    return r;
}

TEST(Truncation, KeepsWholeRecordsSetsTheCountsAndTc) {
    // Header 12, question 20, each A record 30, the OPT 11.
    struct cut_case {
        const char *what;
        bytes reply;
        int32_t limit;
        int32_t len;
        uint16_t ancount;
        uint16_t nscount;
        uint16_t arcount;
        bool tc;
    };
    // The OPT's 11 bytes are set aside before records are counted. At 512 without one, (512 - 32)
    // / 30 is exactly 16; with one, (512 - 43) / 30 gives 15, and at 1232 (1232 - 43) / 30 gives
    // 39. Sections are kept in message order, so 16 records over 10 answers leave 6 of authority.
    // A limit of 60 has 17 bytes left after question and OPT, too few for any record.
    const std::vector<cut_case> cases = {
        {"fits exactly", long_reply(16, false), 32 + 16 * 30, 32 + 16 * 30, 16, 0, 0, false},
        {"one byte short", long_reply(16, false), 32 + 16 * 30 - 1, 32 + 15 * 30, 15, 0, 0,
         true},
        {"512 without OPT", long_reply(20, false), 512, 32 + 16 * 30, 16, 0, 0, true},
        {"OPT kept, its room taken first", long_reply(20, true), 512, 32 + 15 * 30 + 11, 15, 0,
         1, true},
        {"1232 with OPT", long_reply(60, true), 1232, 32 + 39 * 30 + 11, 39, 0, 1, true},
        {"answer fits, authority cut", long_reply(10, false, 10), 512, 32 + 16 * 30, 10, 6, 0,
         true},
        {"limit below the first record", long_reply(3, true), 60, 32 + 11, 0, 0, 1, true},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cut rewrites the message in place and the case is const, so each run works on a
        // copy.
        bytes r = c.reply;
        const int32_t len =
            dns_truncate_for_udp(r.data(), static_cast<int32_t>(r.size()), c.limit);
        ASSERT_EQ(len, c.len);
        ASSERT_LE(len, c.limit);
        const qv_test::decoded_reply p = qv_test::decode_reply(r.data(), len);
        ASSERT_TRUE(p.ok) << "the cut message parses to its last byte";
        EXPECT_EQ(p.hdr.ancount, c.ancount);
        EXPECT_EQ(p.hdr.nscount, c.nscount);
        EXPECT_EQ(p.hdr.arcount, c.arcount);
        EXPECT_EQ((p.hdr.flags & kFlagTc) != 0, c.tc);
        EXPECT_EQ(p.hdr.flags & ~kFlagTc, kFlagQr | kFlagAa | kFlagRd) << "other flags kept";
        if (c.arcount == 1) {
            EXPECT_EQ(p.additional.back().type, kTypeOpt);
            EXPECT_EQ(p.additional.back().ttl, 0x8000u) << "DO kept";
        }
    }
}

TEST(Truncation, DroppedAdditionalRecordsNeedNoTc) {
    // Two answers, then 20 additional A records and the OPT last.
    bytes r = long_reply(22, true);
    // Turns the 22 answers into 2 answers and 20 additional records without moving a byte; ARCOUNT
    // becomes 21 because it also counts the OPT.
    write_u16(r.data() + 6, 2);
    write_u16(r.data() + 10, 21);
    const int32_t len = dns_truncate_for_udp(r.data(), static_cast<int32_t>(r.size()), 512);
    const qv_test::decoded_reply p = qv_test::decode_reply(r.data(), len);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.hdr.ancount, 2);
    EXPECT_EQ(p.hdr.arcount, 1 + 13);  // (512 - 32 - 60 - 11) / 30 glue records, then the OPT
    EXPECT_EQ(p.additional.back().type, kTypeOpt);
    EXPECT_EQ(p.hdr.flags & kFlagTc, 0);
}

TEST(Truncation, AnOptAmongTheAdditionalRecordsIsMovedLast) {
    // An upstream may place its OPT first in the additional section.
    bytes r = qv_test::header_bytes(1, kFlagQr, 1, 1, 0, 21);
    const bytes q = make_query("many.home.arpa", kTypeA);
    r.insert(r.end(), q.begin() + 12, q.end());
    for (const bytes &rr : {a_record("many.home.arpa"), opt_rr(1232)}) r.insert(r.end(), rr.begin(), rr.end());
    for (int i = 0; i < 20; ++i) {
        const bytes rr = a_record("g.home.arpa");
        r.insert(r.end(), rr.begin(), rr.end());
    }
    const int32_t len = dns_truncate_for_udp(r.data(), static_cast<int32_t>(r.size()), 512);
    const qv_test::decoded_reply p = qv_test::decode_reply(r.data(), len);
    ASSERT_TRUE(p.ok);
    ASSERT_FALSE(p.additional.empty());
    EXPECT_EQ(p.additional.back().type, kTypeOpt);
    // With the last record known to be the OPT, this also shows that no second copy stayed at its
    // old place.
    for (size_t i = 0; i + 1 < p.additional.size(); ++i) EXPECT_EQ(p.additional[i].type, kTypeA);
}

TEST(Truncation, MalformedRecordsKeepWhatReadsBeforeThem) {
    // 20 answers of 30 bytes after 32 bytes of header and question; the
    // RDLENGTH of one record made to point past the message.
    for (int bad : {0, 2, 10}) {
        SCOPED_TRACE(bad);
        bytes r = long_reply(20, false);
        // Within a record RDLENGTH follows 16 bytes of owner, 2 of type, 2 of class and 4 of TTL,
        // hence the 24. For record 2 the field is at 32 + 60 + 24 = 116.
        write_u16(r.data() + 32 + bad * 30 + 24, 0xFFFF);
        const int32_t len = dns_truncate_for_udp(r.data(), static_cast<int32_t>(r.size()), 512);
        const qv_test::decoded_reply p = qv_test::decode_reply(r.data(), len);
        ASSERT_TRUE(p.ok);
        // Records are numbered from 0, so the index of the bad one is also the number of good ones
        // before it. All three indexes lie below the 16 records that would fit, so the damage and
        // not the limit decides the count.
        EXPECT_EQ(p.hdr.ancount, bad);
        EXPECT_NE(p.hdr.flags & kFlagTc, 0);
    }
    // A question that does not read: the header goes alone, counts 0, TC.
    bytes garbage(600, 0x3F);
    const bytes h = qv_test::header_bytes(9, kFlagQr, 1, 5, 0, 0);
    // Behind the header each byte is 0x3F, which reads as a label length of 63. No zero byte ever
    // ends the name, and four such labels already take 256 bytes, over the 255 a name may have.
    std::copy(h.begin(), h.end(), garbage.begin());
    const int32_t len = dns_truncate_for_udp(garbage.data(), 600, 512);
    ASSERT_EQ(len, 12);
    const qv_test::decoded_reply p = qv_test::decode_reply(garbage.data(), len);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.hdr.qdcount, 0);
    EXPECT_EQ(p.hdr.ancount, 0);
    EXPECT_NE(p.hdr.flags & kFlagTc, 0);
}

}  // namespace
