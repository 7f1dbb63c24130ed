// test_builders.cpp - FORMERR, SERVFAIL and NXDOMAIN/NODATA replies to the
// byte, and the zone SOA record with its size limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "front_end.h"
#include "reply_decoder.h"
#include "test_util.h"
#include "zone_builder.h"

namespace {

using qv_test::bytes;
using qv_test::make_query;
using qv_test::wire_name;

// The codec takes lengths as int32_t, so this cast keeps signed and unsigned comparisons out of
// the assertions below.
int32_t size_of(const bytes &b) { return static_cast<int32_t>(b.size()); }

// GoogleTest builds a new fixture object for each test, but the zone and the g_ variables are
// global and outlive it. SetUp puts them back before each test, so a test may change them without
// restoring them. There is no TearDown: what the last test set stays in place.
class Builders : public ::testing::Test {
protected:
    void SetUp() override {
        // Both values show up in the expected bytes: the TTL in the SOA record, and the upstream
        // count in the RA flag, which is set once there is an upstream.
        g_default_ttl = 300;
        g_upstream_count = 0;
        qv_test::reset_zone("home.arpa");
    }

    // Reads what the last builder call left in reply. The next call overwrites it, so decode
    // before building again.
    qv_test::decoded_reply decoded(int32_t len) const { return qv_test::decode_reply(reply, len); }

    // dns_finish_response over a parsed query, as the query handler calls it.
    int32_t finish(const bytes &query, bool want_soa, uint16_t rcode, uint16_t extra,
                   int32_t cap = kMessageCap) {
        dns_header hdr;
        dns_question q;
        // These are EXPECTs because GoogleTest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_EQ(dns_parse_header(query.data(), size_of(query), &hdr), 0);
        EXPECT_EQ(dns_parse_question(query.data(), size_of(query), &q), 0);
        return dns_finish_response(reply, cap, query.data(), hdr, q, want_soa, rcode, extra);
    }

    // Gives the offset just past QCLASS. A reply that echoes the question and carries no record
    // ends at the same offset, which is how the tests below recognize a dropped SOA.
    int32_t question_end(const bytes &query) {
        dns_question q;
        EXPECT_EQ(dns_parse_question(query.data(), size_of(query), &q), 0);
        return q.end;
    }

    // Not cleared between calls, so only the bytes below the returned length mean anything.
    uint8_t reply[kMessageCap];
};

// The expected flags are QR 0x8000, RD 0x0100 copied from the query, RA 0x0080 when there are
// upstreams, and RCODE 1: 0x8181 with RD and upstreams. A query with flags 0xFFFF still gives
// 0x8101, so its opcode and other bits are not copied.
TEST_F(Builders, FormerrIsTwelveBytesWithIdRdAndRa) {
    struct formerr_case {
        const char *what;
        uint16_t query_flags;
        int32_t upstreams;
        uint8_t flag_hi, flag_lo;
    };
    const formerr_case cases[] = {
        {"RD set, no upstream", 0x0100, 0, 0x81, 0x01},
        {"RD set, upstreams", 0x0100, 2, 0x81, 0x81},
        {"RD clear", 0x0000, 0, 0x80, 0x01},
        {"only RD is taken from the query", 0xFFFF, 0, 0x81, 0x01},
    };
    for (const formerr_case &c : cases) {
        SCOPED_TRACE(c.what);
        g_upstream_count = c.upstreams;
        // The question is unreadable: FORMERR never parses it.
        bytes query = qv_test::header_bytes(0xBEEF, c.query_flags, 3, 4, 5, 6);
        // 0xFF opens a compression pointer whose second byte is not there, so a builder that tried
        // to read the question would fail here.
        query.push_back(0xFF);
        ASSERT_EQ(dns_build_formerr(query.data(), size_of(query), reply, kMessageCap), 12);
        // The query's counts 3, 4, 5 and 6 all come back as zero, since nothing follows the
        // header.
        const bytes expected = {0xBE, 0xEF, c.flag_hi, c.flag_lo, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(bytes(reply, reply + 12), expected);
    }
}

// The capacity is checked against kMessageCap and not against the 12 bytes written: one byte less
// is refused although the reply would fit.
TEST_F(Builders, FormerrNeedsAHeaderAndAFullReplyBuffer) {
    const bytes query = qv_test::header_bytes(1, 0, 1);
    EXPECT_EQ(dns_build_formerr(query.data(), 11, reply, kMessageCap), -1);
    EXPECT_EQ(dns_build_formerr(query.data(), 12, reply, kMessageCap - 1), -1);
}

TEST_F(Builders, ServfailEchoesTheFirstQuestionOnly) {
    struct servfail_case {
        const char *what;
        uint16_t query_flags;
        int32_t upstreams;
        uint16_t qdcount;
        uint16_t reply_flags;
    };
    const servfail_case cases[] = {
        {"RD clear, no upstream", 0, 0, 1, 0x8002},
        {"RD set, upstreams", 0x0100, 1, 1, 0x8182},
        {"second question not echoed", 0, 0, 2, 0x8002},
    };
    for (const servfail_case &c : cases) {
        SCOPED_TRACE(c.what);
        g_upstream_count = c.upstreams;
        // Holds the first question alone, even when its header already says QDCOUNT 2. It serves
        // both as the start of the query and as the expected echo.
        const bytes first = make_query("Www.Home.Arpa", 1, {.id = 0x4242, .flags = c.query_flags,
                                                           .qdcount = c.qdcount});
        bytes query = first;
        if (c.qdcount == 2) {
            const bytes second = wire_name("other.example");
            query.insert(query.end(), second.begin(), second.end());
            // QTYPE 1 and QCLASS 1 complete the second question. The reply must still have the
            // length of the first one and QDCOUNT 1.
            query.insert(query.end(), {0, 1, 0, 1});
        }
        const int32_t len = dns_build_servfail(query.data(), size_of(query), reply, kMessageCap);
        ASSERT_EQ(len, size_of(first));
        EXPECT_EQ(bytes(reply, reply + 12),
                  qv_test::header_bytes(0x4242, c.reply_flags, 1, 0, 0, 0));
        EXPECT_EQ(bytes(reply + 12, reply + len), bytes(first.begin() + 12, first.end()))
            << "question echoed byte for byte, letter case kept";
    }

    const bytes full = make_query("a.home.arpa", 1);
    // Drops the last byte of QCLASS. Unlike FORMERR, SERVFAIL needs a question it can parse, so
    // the result is -1.
    const bytes cut(full.begin(), full.end() - 1);
    EXPECT_EQ(dns_build_servfail(cut.data(), size_of(cut), reply, kMessageCap), -1);
}

TEST_F(Builders, NxdomainCarriesTheZoneSoa) {
    struct ttl_case {
        int32_t default_ttl;
        uint32_t soa_ttl;
    };
    // A default TTL of 0 becomes 60, in the record's own TTL and in the MINIMUM field alike; 300
    // is used as it is.
    for (const ttl_case c : {ttl_case{300, 300}, ttl_case{0, 60}}) {
        SCOPED_TRACE(c.default_ttl);
        g_default_ttl = c.default_ttl;
        const bytes query = make_query("nothere.home.arpa", 1, {.id = 0x0102});
        const int32_t len = finish(query, true, kRcodeNxDomain, kFlagAa);
        ASSERT_GT(len, 0);
        // 0x8403 is QR 0x8000, AA 0x0400 and RCODE 3, with one question and one authority record.
        EXPECT_EQ(bytes(reply, reply + 12), qv_test::header_bytes(0x0102, 0x8403, 1, 0, 1, 0));

        const qv_test::decoded_reply r = decoded(len);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.authority.size(), 1u);
        const qv_test::decoded_record &soa = r.authority[0];
        EXPECT_EQ(soa.owner, "home.arpa");
        EXPECT_EQ(soa.type, kTypeSoa);
        EXPECT_EQ(soa.rclass, 1);
        EXPECT_EQ(soa.ttl, c.soa_ttl);
        // The expected RDATA spells both names out in full, so a compression pointer in MNAME or
        // RNAME would fail the comparison.
        bytes rdata = wire_name("ns1.home.arpa");
        const bytes rname = wire_name("hostmaster.home.arpa");
        rdata.insert(rdata.end(), rname.begin(), rname.end());
        for (uint32_t v : {2026092401u, 3600u, 900u, 1209600u, c.soa_ttl}) qv_test::put_u32(rdata, v);
        EXPECT_EQ(soa.rdata, rdata) << "MNAME, RNAME, SERIAL, REFRESH, RETRY, EXPIRE, MINIMUM";
    }
}

// The query and the zone spell the same domain with different case, so the test can tell which of
// the two each part of the reply was copied from.
TEST_F(Builders, QuestionKeepsItsCaseAndSoaOwnerIsTheStoredDomain) {
    qv_test::reset_zone("Home.ARPA");
    const bytes query = make_query("WWW.home.Arpa", 28);
    const int32_t end = question_end(query);
    const int32_t len = finish(query, true, kRcodeNoError, kFlagAa);
    ASSERT_GT(len, end);
    EXPECT_EQ(bytes(reply + 12, reply + end), bytes(query.begin() + 12, query.end()));
    const qv_test::decoded_reply r = decoded(len);
    EXPECT_EQ(r.hdr.flags, 0x8400) << "NODATA: AA, RCODE 0";
    ASSERT_EQ(r.authority.size(), 1u);
    EXPECT_EQ(r.authority[0].owner, "Home.ARPA");
}

// A domain of n chars, labels of 59 chars joined by dots.
std::string domain_of_length(size_t n) {
    // A dot goes to indexes 59, 119, 179 and so on. A length that is a multiple of 60 would
    // therefore end in a dot; 236 and 237 end inside a label.
    std::string d;
    while (d.size() < n) d += (d.size() % 60 == 59) ? '.' : 'd';
    return d;
}

// The total is 2|D| + 39, always odd, so 512 itself cannot occur and 511 and 513 are the nearest
// sizes. At 237 chars RNAME takes 250 bytes, still within the 255 a name may have, so it is the
// RDATA limit that drops the SOA.
TEST_F(Builders, SoaRdataMustFitIn512Bytes) {
    // MNAME and RNAME cost |D| + 6 and |D| + 13 bytes, the numbers 20: a
    // 236-char domain needs 511 bytes, a 237-char one 513.
    struct size_case {
        size_t domain_len;
        bool has_soa;
    };
    for (const size_case c : {size_case{236, true}, size_case{237, false}}) {
        SCOPED_TRACE(c.domain_len);
        const std::string domain = domain_of_length(c.domain_len);
        qv_test::reset_zone(domain.c_str());
        const bytes query = make_query("x." + domain, 1);
        const int32_t len = finish(query, true, kRcodeNxDomain, kFlagAa);
        const qv_test::decoded_reply r = decoded(len);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.hdr.flags, 0x8403);
        if (c.has_soa) {
            ASSERT_EQ(r.hdr.nscount, 1);
            EXPECT_EQ(r.authority[0].rdata.size(), 511u);
        } else {
            EXPECT_EQ(r.hdr.nscount, 0) << "the reply goes out without the SOA";
            // Ending at the question shows that no part of the SOA is counted in the reply.
            EXPECT_EQ(len, question_end(query));
        }
    }
}

// The three domains have an empty label inside, an empty label in front, and a label of 64 bytes,
// one over the limit. The query name lies outside these zones, which does not matter here: the
// flags come from the arguments.
TEST_F(Builders, UnencodableDomainDropsOnlyTheSoa) {
    for (const std::string &domain :
         {std::string("home..arpa"), std::string(".home.arpa"), std::string(64, 'l') + ".arpa"}) {
        SCOPED_TRACE(domain);
        qv_test::reset_zone(domain.c_str());
        const bytes query = make_query("x.example", 1);
        const int32_t len = finish(query, true, kRcodeNxDomain, kFlagAa);
        EXPECT_EQ(len, question_end(query));
        const qv_test::decoded_reply r = decoded(len);
        EXPECT_EQ(r.hdr.nscount, 0);
        EXPECT_EQ(r.hdr.flags, 0x8403);
    }
}

TEST_F(Builders, EmptyDomainGivesARootOwnedSoa) {
    qv_test::reset_zone("");
    const bytes query = make_query("x", 1);
    const int32_t len = finish(query, true, kRcodeNxDomain, kFlagAa);
    const qv_test::decoded_reply r = decoded(len);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.authority.size(), 1u);
    EXPECT_EQ(r.authority[0].owner, "");
    bytes names = wire_name("ns1");
    const bytes rname = wire_name("hostmaster");
    names.insert(names.end(), rname.begin(), rname.end());
    // Cuts off the five 32-bit numbers at the end and leaves MNAME and RNAME, which carry no dot
    // or suffix when the domain is empty.
    EXPECT_EQ(bytes(r.authority[0].rdata.begin(), r.authority[0].rdata.end() - 20), names);
}

// The two shortages differ: without room for the question the call fails with -1, while without
// room for the SOA it succeeds and leaves the record out.
TEST_F(Builders, FinishResponseWithinTheReplyCapacity) {
    const bytes query = make_query("x.home.arpa", 1);
    const int32_t end = question_end(query);
    EXPECT_EQ(finish(query, false, kRcodeNoError, 0, end - 1), -1)
        << "the question does not fit";
    EXPECT_EQ(finish(query, true, kRcodeNxDomain, kFlagAa, end), end)
        << "no room for the SOA: the reply goes out without it";
    EXPECT_EQ(decoded(end).hdr.nscount, 0);
    // The SOA of home.arpa is 11 + 10 + 15 + 22 + 20 bytes: exactly fitting.
    EXPECT_EQ(finish(query, true, kRcodeNxDomain, kFlagAa, end + 78), end + 78);
    EXPECT_EQ(decoded(end + 78).authority.size(), 1u);
    // Called directly, the SOA builder reports the one missing byte as -1.
    EXPECT_EQ(dns_append_zone_soa(reply, end + 77, end), -1);
}

TEST_F(Builders, NotimpKeepsOpcodeRdAndTheQuestion) {
    // The opcode occupies bits 11 to 14 of the flags. Opcode 5 is 0x2800, so with QR, RD and RCODE
    // 4 the reply flags are 0xA904.
    const uint16_t update = 5 << 11;
    const bytes query = make_query("Zone.Test", 6, {.id = 0xBEEF, .flags = update | 0x0100});
    ASSERT_EQ(dns_build_notimp(query.data(), size_of(query), reply, kMessageCap), size_of(query));
    EXPECT_EQ(bytes(reply, reply + 4), (bytes{0xBE, 0xEF, 0xA9, 0x04}));
    EXPECT_EQ(bytes(reply + 4, reply + 12), (bytes{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bytes(reply + 12, reply + query.size()), bytes(query.begin() + 12, query.end()));

    g_upstream_count = 1;
    // A header with QDCOUNT 0 is answered with 12 bytes. Opcode 4 is 0x2000, and with QR, RA and
    // RCODE 4 that gives 0xA084.
    const bytes bare = qv_test::header_bytes(0x0102, 4 << 11, 0);
    ASSERT_EQ(dns_build_notimp(bare.data(), size_of(bare), reply, kMessageCap), 12);
    EXPECT_EQ(bytes(reply, reply + 12), qv_test::header_bytes(0x0102, 0xA084, 0));
    g_upstream_count = 0;

    EXPECT_EQ(dns_build_notimp(query.data(), 11, reply, kMessageCap), -1);
    EXPECT_EQ(dns_build_notimp(query.data(), size_of(query), reply, kMessageCap - 1), -1);
}

}  // namespace
