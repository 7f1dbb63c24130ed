// test_answer_cache.cpp - upstream answers taken apart and rebuilt for each
// client, the rules for what enters the cache and for how long, and the
// cache's expiry and eviction.
#include "front_end.h"
#include "fake_upstream.h"
#include "reply_decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "keyed_hash.h"

namespace {

using namespace qv_fake;


// Builds the query with make_query and then overwrites header bytes 2 and 3 with `flags`, high
// byte first. The RD bit set by make_query therefore survives only when `flags` contains it, which
// is how a test clears RD or adds CD or AD.
bytes query_for(const std::string &name, uint16_t id = 1, uint16_t flags = kFlagRd) {
    bytes q = make_query(id, name);
    q[2] = static_cast<uint8_t>(flags >> 8);
    q[3] = static_cast<uint8_t>(flags);
    return q;
}

// The query with an OPT record: payload, DO.
bytes with_opt(bytes q, uint16_t payload, bool do_bit) {
    // Sets the low byte of ARCOUNT instead of adding to it, so `q` must arrive without additional
    // records. Calling this twice on one query would leave two OPT records under a count of 1.
    q[11] = 1;
    // These are the 11 bytes of an OPT without options: root owner (0), type, the payload size in
    // the CLASS field, then in the TTL field extended RCODE 0, version 0 and the flags with DO as
    // the top bit, and RDLENGTH 0. A payload of 4096 is written as 0x10 0x00.
    q.insert(q.end(), {0, 0, kTypeOpt, static_cast<uint8_t>(payload >> 8),
                       static_cast<uint8_t>(payload), 0, 0,
                       static_cast<uint8_t>(do_bit ? 0x80 : 0), 0, 0, 0});
    return q;
}

// EXPECT is used because gtest's ASSERT macros need a void function. A query that does not parse
// fails the test but still returns `q`, so a second failure further on may only follow from this
// one.
wire_question key_of(const bytes &query) {
    wire_question q{};
    EXPECT_EQ(dns_parse_wire_question(query.data(), static_cast<int32_t>(query.size()), &q), 0);
    return q;
}

client_view view_of(const bytes &query) {
    client_view c;
    EXPECT_TRUE(read_client_view(query.data(), static_cast<int32_t>(query.size()), &c));
    return c;
}

// `expect` is the return code wanted from store_upstream_reply: 0 when the reply is taken apart,
// -1 when it is refused. The object comes back in both cases, and the callers that pass -1 ignore
// it.
std::unique_ptr<stored_answer> take_apart(const bytes &reply, int32_t expect = 0) {
    auto a = std::make_unique<stored_answer>();
    EXPECT_EQ(store_upstream_reply(reply.data(), static_cast<int32_t>(reply.size()), a.get()),
              expect);
    return a;
}

// `limit` is the size allowed for this client's reply, while kMessageCap is the room in the
// buffer, so a test can lower the first alone. A result of 0 or less becomes an empty vector,
// which callers can test for.
bytes rebuild(const stored_answer &a, const bytes &query, uint32_t aged = 0,
              int32_t limit = kMessageCap) {
    bytes out(kMessageCap);
    const int32_t n = build_stored_reply(a, view_of(query), aged, limit, out.data(), kMessageCap);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The records of a message in order, every section; none when the message
// does not decode (which fails the test).
std::vector<qv_test::decoded_record> records_of(const bytes &m) {
    const qv_test::decoded_reply r = qv_test::decode_reply(m);
    std::vector<qv_test::decoded_record> out;
    if (!r.ok) return out;
    for (const auto *section : {&r.answers, &r.authority, &r.additional}) {
        out.insert(out.end(), section->begin(), section->end());
    }
    return out;
}

// What the upstream saw: the question in some other case under its own ID.
const bytes kAsked = query_for("www.example.com", 0x7777);
// Built from kAsked, so it must stay below it: globals of one source file are initialised in the
// order of their definition. The tests rely on the CNAME being first with TTL 3600 and the A
// record second with 300.
const bytes kAnswer = make_answer(kAsked, kRcodeNoError,
                                  {{"www.example.com", kTypeCname, 3600, name_rdata("web.example.com")},
                                   {"web.example.com", kTypeA, 300, a_rdata(7)}});

// The upstream was asked in our random case (0x20), and repeats it in every
// name that is or points into the question. Only the question name may take
// a case, the client's own; every other name reaches clients lower case.
TEST(StoredReply, KeepsNoneOfTheRandomCaseSentUpstream) {
    const bytes sent = query_for("wWw.ExAmPlE.cOm", 0x5151);
    bytes reply = make_answer(sent, kRcodeNoError,
                              {{"wWw.ExAmPlE.cOm", kTypeCname, 60, name_rdata("HoSt.ExAmPlE.cOm")},
                               {"HoSt.ExAmPlE.cOm", kTypeA, 60, a_rdata(9)}},
                              {{"ExAmPlE.cOm", kTypeNs, 60, name_rdata("Ns.ExAmPlE.cOm")}});
    // One more CNAME whose owner and target are compression pointers into
    // the question ("wWw..." and "ExAmPlE.cOm" after a label of our own).
    reply[7] = static_cast<uint8_t>(reply[7] + 1);
    const size_t answers_at = 12 + key_of(sent).name_len + 4;
    const bytes compressed = {0xC0, 12, 0, kTypeCname, 0, 1, 0, 0, 0, 60, 0, 6,
                              3, 'm', 'X', 'x', 0xC0, 16};
    reply.insert(reply.begin() + static_cast<long>(answers_at), compressed.begin(),
                 compressed.end());
    const auto a = take_apart(reply);
    const bytes client = query_for("WWW.example.COM", 0x2222);
    const bytes out = rebuild(*a, client);
    const std::vector<qv_test::decoded_record> rrs = records_of(out);
    ASSERT_EQ(rrs.size(), 4u);
    EXPECT_EQ(bytes(out.begin() + 12, out.begin() + 12 + 17),
              bytes(client.begin() + 12, client.begin() + 12 + 17))
        << "the question as the client wrote it";
    EXPECT_EQ(rrs[2].owner, "host.example.com");
    EXPECT_EQ(rrs[3].owner, "example.com");
    // The two owners that are the question name take the client's case.
    const std::string text(out.begin() + 12 + 17, out.end());
    const std::string asked(client.begin() + 12, client.begin() + 12 + 17);
    EXPECT_EQ(text.find(asked), 4u);
    EXPECT_NE(text.find(asked, 5), std::string::npos);
    // No letter of the random case is left anywhere past the question.
    for (const char *ours : {"wWw", "ExAmPlE", "cOm", "HoSt", "Ns", "mXx"}) {
        EXPECT_EQ(text.find(ours), std::string::npos) << ours;
    }
    const std::string target = std::string("\3mxx\7") + "example\3com";
    EXPECT_NE(text.find(target), std::string::npos) << "a target lower case";
}

TEST(StoredReply, IsBuiltForTheQueryItAnswers) {
    const auto a = take_apart(kAnswer);
    const struct {
        const char *what;
        bytes query;
        uint16_t flags;  // of the reply
        bool opt;
        bool do_bit;
    } cases[] = {
        {"RD, no OPT", query_for("WwW.ExAmple.COM", 0x1234), 0x8180, false, false},
        {"RD clear", query_for("www.EXAMPLE.com", 0x4321, 0), 0x8080, false, false},
        {"CD kept", query_for("www.example.com", 9, kFlagRd | kFlagCd), 0x8190, false, false},
        {"OPT without DO", with_opt(query_for("Www.example.com", 5), 4096, false), 0x8180, true,
         false},
        {"OPT with DO", with_opt(query_for("www.example.cOM", 6), 512, true), 0x8180, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes reply = rebuild(*a, c.query);
        ASSERT_GT(reply.size(), c.query.size());
        EXPECT_EQ(get_u16(reply, 0), get_u16(c.query, 0)) << "the query's own ID";
        EXPECT_EQ(get_u16(reply, 2), c.flags);
        const size_t question_end = 12 + key_of(c.query).name_len + 4;
        EXPECT_EQ(bytes(reply.begin() + 12, reply.begin() + static_cast<long>(question_end)),
                  bytes(c.query.begin() + 12, c.query.begin() + static_cast<long>(question_end)))
            << "the question as this client wrote it";
        const qv_test::decoded_reply r = qv_test::decode_reply(reply);
        EXPECT_EQ(r.answers.size(), 2u);
        EXPECT_EQ(r.hdr.arcount, c.opt ? 1 : 0) << "an OPT only for a query with one";
        ASSERT_EQ(r.opt.has_value(), c.opt);
        if (c.opt) {
            EXPECT_EQ(r.additional.size(), 1u) << "the OPT alone";
            EXPECT_EQ(r.opt->udp_size, kEdnsPayload);
            EXPECT_EQ(r.opt->extended_rcode, 0);
            EXPECT_EQ(r.opt->version, 0);
            EXPECT_EQ(r.opt->dnssec_ok, c.do_bit) << "DO copied";
            EXPECT_EQ(r.opt->z, 0);
            EXPECT_TRUE(r.opt->options.empty());
        }
    }
}

TEST(StoredReply, AgesEveryTtl) {
    const auto a = take_apart(kAnswer);
    const bytes q = query_for("www.example.com");
    for (const uint32_t aged : {0u, 100u, 299u, 5000u}) {
        SCOPED_TRACE(aged);
        const std::vector<qv_test::decoded_record> rrs = records_of(rebuild(*a, q, aged));
        ASSERT_EQ(rrs.size(), 2u);
        EXPECT_EQ(rrs[0].ttl, aged < 3600 ? 3600 - aged : 0);
        EXPECT_EQ(rrs[1].ttl, aged < 300 ? 300 - aged : 0);
    }
}

// A client asks for AD either by setting the AD bit in its query or by sending DO in an OPT; the
// stored answer is the same in all three checks.
TEST(StoredReply, AdGoesOnlyToClientsThatAskForIt) {
    bytes signed_answer = kAnswer;
    signed_answer[3] |= kFlagAd;
    const auto a = take_apart(signed_answer);
    EXPECT_EQ(get_u16(rebuild(*a, query_for("www.example.com")), 2) & kFlagAd, 0);
    EXPECT_NE(get_u16(rebuild(*a, query_for("www.example.com", 1, kFlagRd | kFlagAd)), 2) & kFlagAd, 0);
    EXPECT_NE(get_u16(rebuild(*a, with_opt(query_for("www.example.com"), 1232, true)), 2) & kFlagAd, 0);
}

// Compression pointers of the upstream (owners, and names inside CNAME,
// NS, MX and SOA RDATA) are written out in full, so the records read the
// same behind any question.
TEST(StoredReply, WritesCompressedNamesOutInFull) {
    bytes r(kAsked.begin(), kAsked.end());
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 2;  // CNAME to "web" + the question's parent, and an MX
    r[9] = 0;
    r[11] = 0;
    put_u16(r, 0xC00C);  // owner: the question name
    put_u16(r, kTypeCname);
    put_u16(r, kClassIn);
    put_u32(r, 60);
    put_u16(r, 6);
    r.insert(r.end(), {3, 'w', 'e', 'b', 0xC0, 16});  // web + "example.com"
    put_u16(r, 0xC00C);
    put_u16(r, 15);  // MX
    put_u16(r, kClassIn);
    put_u32(r, 60);
    put_u16(r, 4);
    r.insert(r.end(), {0, 10, 0xC0, 16});
    const auto a = take_apart(r);
    const bytes reply = rebuild(*a, query_for("WWW.example.com"));
    const std::vector<qv_test::decoded_record> rrs = records_of(reply);
    ASSERT_EQ(rrs.size(), 2u);
    std::string owner = rrs[0].owner;
    for (char &ch : owner) ch = ascii_lower(ch);
    EXPECT_EQ(owner, "www.example.com") << "the question's name, in any letter case";
    EXPECT_EQ(rrs[0].rdata, qv_test::wire_name("web.example.com")) << "the target in full";
    EXPECT_EQ(rrs[1].type, 15);
    bytes mx_rdata = {0, 10};
    const bytes exchange = qv_test::wire_name("example.com");
    mx_rdata.insert(mx_rdata.end(), exchange.begin(), exchange.end());
    EXPECT_EQ(rrs[1].rdata, mx_rdata) << "the exchange in full";
    // A pointer forwards (or at itself) is refused.
    bytes looped = r;
    looped[looped.size() - 2] = 0xC0;
    looped[looped.size() - 1] = static_cast<uint8_t>(looped.size() - 2);
    take_apart(looped, -1);
}

// Whole records only: with a limit below the message, the records that do
// not fit are left out, the counts match what is left, and TC is set.
TEST(StoredReply, KeepsWholeRecordsWithinTheLimit) {
    std::vector<rr> many;
    for (uint8_t i = 0; i < 60; ++i) many.push_back({"www.example.com", kTypeA, 300, a_rdata(i)});
    const auto a = take_apart(make_answer(kAsked, kRcodeNoError, many));
    for (const int32_t limit : {512, 1232}) {
        SCOPED_TRACE(limit);
        for (const bool opt : {false, true}) {
            const bytes q = opt ? with_opt(query_for("www.example.com"), 1232, false)
                                : query_for("www.example.com");
            const bytes reply = rebuild(*a, q, 0, limit);
            ASSERT_FALSE(reply.empty());
            EXPECT_LE(reply.size(), static_cast<size_t>(limit));
            EXPECT_NE(get_u16(reply, 2) & kFlagTc, 0);
            const std::vector<qv_test::decoded_record> rrs = records_of(reply);
            EXPECT_EQ(rrs.size(), get_u16(reply, 6) + (opt ? 1u : 0u));
            EXPECT_GT(reply.size() + 27, static_cast<size_t>(limit)) << "as many as fit";
        }
    }
    const bytes whole = rebuild(*a, query_for("www.example.com"));
    EXPECT_EQ(get_u16(whole, 2) & kFlagTc, 0);
    EXPECT_EQ(get_u16(whole, 6), 60);
}

TEST(CacheAdmission, FollowsTheTtlRules) {
    const bytes q = query_for("www.example.com");
    const auto soa = [](uint32_t ttl, uint32_t minimum) {
        return rr{"example.com", kTypeSoa, ttl, soa_rdata(minimum)};
    };
    const auto a_rr = [](uint32_t ttl) { return rr{"www.example.com", kTypeA, ttl, a_rdata(1)}; };
    bytes truncated = make_answer(q, kRcodeNoError, {a_rr(300)});
    truncated[2] |= kFlagTc >> 8;
    const struct {
        const char *what;
        bytes reply;
        uint32_t ttl;
    } cases[] = {
        {"one A record", make_answer(q, kRcodeNoError, {a_rr(300)}), 300},
        {"TTL 0 is never kept", make_answer(q, kRcodeNoError, {a_rr(0)}), 0},
        {"the top bit counts as 0", make_answer(q, kRcodeNoError, {a_rr(0x80000001u)}), 0},
        {"capped at a day", make_answer(q, kRcodeNoError, {a_rr(0x7FFFFFFFu)}), kCacheTtlCap},
        {"CNAME and A: the smallest",
         make_answer(q, kRcodeNoError,
                     {{"www.example.com", kTypeCname, 3600, name_rdata("a.example.com")},
                      {"a.example.com", kTypeA, 5, a_rdata(1)}}),
         5},
        {"NXDOMAIN: MINIMUM below the SOA TTL", make_answer(q, kRcodeNxDomain, {}, {soa(600, 60)}), 60},
        {"NODATA: SOA TTL below MINIMUM", make_answer(q, kRcodeNoError, {}, {soa(30, 900)}), 30},
        {"NXDOMAIN after a CNAME",
         make_answer(q, kRcodeNxDomain,
                     {{"www.example.com", kTypeCname, 20, name_rdata("gone.example.com")}},
                     {soa(600, 300)}),
         20},
        {"a negative answer without SOA", make_answer(q, kRcodeNxDomain, {}), 0},
        {"NS in authority is no SOA",
         make_answer(q, kRcodeNoError, {}, {{"example.com", kTypeNs, 300, name_rdata("ns.example.com")}}),
         0},
        {"SERVFAIL", make_answer(q, kRcodeServFail, {}), 0},
        {"REFUSED", make_answer(q, kRcodeRefused, {}), 0},
        {"a positive answer with REFUSED", make_answer(q, kRcodeRefused, {a_rr(300)}), 0},
        {"TC set", truncated, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(take_apart(c.reply)->ttl, c.ttl);
    }
    // The SOA of a negative answer is served with the negative TTL.
    const auto neg = take_apart(make_answer(q, kRcodeNxDomain, {}, {soa(600, 60)}));
    const std::vector<qv_test::decoded_record> rrs = records_of(rebuild(*neg, q, 10));
    ASSERT_EQ(rrs.size(), 1u);
    EXPECT_EQ(rrs[0].ttl, 50u);
}

TEST(CacheAdmission, RefusesRepliesThatDoNotTakeApart) {
    const bytes good = make_answer(kAsked, kRcodeNoError, {{"www.example.com", kTypeA, 300, a_rdata(1)}});
    bytes cut = good;
    cut.resize(cut.size() - 2);  // inside the RDATA
    bytes more_records = good;
    more_records[7] = 2;  // ANCOUNT beyond the records
    // The label claims 3 bytes but only one follows within the RDATA, so the name cannot be
    // decoded although RDLENGTH itself is correct.
    bytes bad_cname = make_answer(kAsked, kRcodeNoError, {{"www.example.com", kTypeCname, 300, {3, 'a'}}});
    for (const bytes *b : {&cut, &more_records, &bad_cname}) take_apart(*b, -1);
}

// The cache, its clock offset and its counters are globals shared by the whole program, so each
// test starts from an emptied cache and puts the clock back afterwards.
class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        cache_clear();
        g_cache_clock_offset_ms.store(0);
        g_stats.cache_hits.store(0);
    }
    void TearDown() override { g_cache_clock_offset_ms.store(0); }
    // Derives both the key and the client view from the same query, as cache_lookup needs them. An
    // empty result means a miss.
    static bytes lookup(const bytes &query) {
        bytes out(kMessageCap);
        const int32_t n = cache_lookup(key_of(query), view_of(query), kMessageCap, out.data(),
                                       kMessageCap);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    static void store(const std::string &name, uint32_t ttl) {
        const bytes q = query_for(name);
        const auto a = take_apart(make_answer(q, kRcodeNoError, {{name, kTypeA, ttl, a_rdata(1)}}));
        cache_store(key_of(q), *a);
    }
};

TEST_F(Cache, AgesOnTheMonotonicClockAndExpiresWithTheSmallestTtl) {
    const auto a = take_apart(kAnswer);  // CNAME 3600, A 300
    cache_store(key_of(kAsked), *a);
    const struct {
        int64_t later_ms;
        bool hit;
        uint32_t a_ttl;
    } steps[] = {{0, true, 300}, {120'000, true, 180}, {299'000, true, 1}, {300'000, false, 0}};
    for (const auto &s : steps) {
        SCOPED_TRACE(s.later_ms);
        g_cache_clock_offset_ms.store(s.later_ms);
        const bytes reply = lookup(query_for("WWW.Example.Com", 0x4444));
        ASSERT_EQ(!reply.empty(), s.hit);
        if (!s.hit) continue;
        EXPECT_EQ(get_u16(reply, 0), 0x4444);
        EXPECT_EQ(reply[12 + 1], 'W') << "the asker's case";
        const std::vector<qv_test::decoded_record> rrs = records_of(reply);
        ASSERT_EQ(rrs.size(), 2u);
        EXPECT_EQ(rrs[1].ttl, s.a_ttl);
        EXPECT_EQ(rrs[0].ttl, 3600 - (300 - s.a_ttl));
    }
    EXPECT_EQ(cache_entries(), 0);
}

TEST_F(Cache, KeepsNothingWithTtlZero) {
    store("zero.example", 0);
    EXPECT_EQ(cache_entries(), 0);
    EXPECT_TRUE(lookup(query_for("zero.example")).empty());
}

// A flood of answers with the longest TTL fills every slot (every shard
// full, and 100 more on top); the answers clients then ask for still get
// in, and stay while they are used.
TEST_F(Cache, LongTtlFloodDoesNotStopNormalAnswersBeingKept) {
    int flood = 0;
    while (cache_entries() < kCacheSlots && flood < 16 * kCacheSlots)
        store("flood" + std::to_string(flood++) + ".example", 0x7FFFFFFF);
    for (int i = 0; i < 100; ++i) store("flood" + std::to_string(flood++) + ".example", 0x7FFFFFFF);
    EXPECT_EQ(cache_entries(), kCacheSlots);
    for (int i = 0; i < 50; ++i) {
        g_cache_clock_offset_ms.fetch_add(1);
        store("normal" + std::to_string(i) + ".example", 300);
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) {
            g_cache_clock_offset_ms.fetch_add(1);
            EXPECT_FALSE(lookup(query_for("normal" + std::to_string(i) + ".example")).empty()) << i;
        }
        // More flood in between: the least recently used flood entries go.
        for (int i = 0; i < 200; ++i) {
            g_cache_clock_offset_ms.fetch_add(1);
            store("more" + std::to_string(round) + "-" + std::to_string(i) + ".example", 0x7FFFFFFF);
        }
    }
}

TEST_F(Cache, ServesOnlyTheQuestionItWasStoredFor) {
    const bytes q = query_for("www.example.com");
    // The upstream added a record for another name: it is kept only inside
    // this answer and never answers that name.
    const auto a = take_apart(make_answer(q, kRcodeNoError,
                                          {{"www.example.com", kTypeA, 300, a_rdata(1)},
                                           {"www.bank.example", kTypeA, 300, a_rdata(66)}}));
    cache_store(key_of(q), *a);
    EXPECT_FALSE(lookup(q).empty());
    EXPECT_TRUE(lookup(query_for("www.bank.example")).empty());
    // The same name with another type must miss as well, so the type has to be part of the key.
    bytes aaaa = make_query(1, "www.example.com", kTypeAaaa);
    EXPECT_TRUE(lookup(aaaa).empty());
}

// The hash behind the shards is SipHash-2-4 as its authors define it: their
// reference outputs under the key 00 01 .. 0f.
TEST(KeyedHash, MatchesTheReferenceOutputs) {
    sip_key key;
    uint8_t k[16];
    for (int i = 0; i < 16; ++i) k[i] = static_cast<uint8_t>(i);
    std::memcpy(&key.k0, k, 8);
    std::memcpy(&key.k1, k + 8, 8);
    uint8_t msg[15];
    for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(siphash24(key, msg, 0), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(siphash24(key, msg, 15), 0xa129ca6149be45e5ull);
}

// Names whose questions (type A) land in one shard.
std::vector<std::string> names_in_shard(int shard, int count, const std::string &tag) {
    std::vector<std::string> names;
    for (int i = 0; static_cast<int>(names.size()) < count; ++i) {
        const std::string name = tag + std::to_string(i) + ".example";
        if (cache_shard_of(key_of(query_for(name))) == shard) names.push_back(name);
    }
    return names;
}

bytes answer_for(const std::string &name, uint32_t ttl, uint8_t version) {
    return make_answer(query_for(name), kRcodeNoError, {{name, kTypeA, ttl, a_rdata(version)}});
}

// The last address byte of a reply's only record: which answer was served.
int served_version(const bytes &reply) {
    return reply.size() >= 4 && get_u16(reply, 6) == 1 ? reply.back() : -1;
}

class CacheShards : public Cache {
protected:
    static void store_version(const std::string &name, uint32_t ttl, uint8_t version) {
        cache_store(key_of(query_for(name)), *take_apart(answer_for(name, ttl, version)));
    }
    static void tick(int64_t ms) { g_cache_clock_offset_ms.fetch_add(ms); }
};

// One shard filled to its last slot, then one more question for it. Each
// step is 10 s of the cache's clock, so the real clock's drift never decides.
TEST_F(CacheShards, AFullShardGivesUpAnExpiredEntryElseItsLeastRecentlyUsed) {
    enum class then { store_new, store_again };
    const struct {
        const char *what;
        int short_lived;  // entry whose TTL is 10 s instead of 3600 s, or -1
        then next;
        int gone;         // the entry that no longer answers, or -1
    } cases[] = {
        {"all live: the least recently used goes", -1, then::store_new, 0},
        {"an expired entry goes first", 40, then::store_new, 40},
        {"the same question again replaces its own entry", -1, then::store_again, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cache_clear();
        const int shard = 3;
        const std::vector<std::string> names = names_in_shard(shard, kCacheShardSlots + 1, "s");
        const std::vector<std::string> other = names_in_shard(shard + 1, 8, "o");
        for (const std::string &n : other) store_version(n, 3600, 1);
        for (int i = 0; i < kCacheShardSlots; ++i) {
            tick(10'000);
            store_version(names[static_cast<size_t>(i)], i == c.short_lived ? 10 : 3600, 1);
        }
        EXPECT_EQ(cache_shard_entries(shard), c.short_lived >= 0 ? kCacheShardSlots - 1
                                                                 : kCacheShardSlots);
        // Entry 0 was stored first; asking for 1 makes it recently used.
        tick(10'000);
        EXPECT_EQ(served_version(lookup(query_for(names[1]))), 1);
        tick(10'000);
        if (c.next == then::store_new) {
            store_version(names[kCacheShardSlots], 3600, 2);
        } else {
            store_version(names[0], 3600, 2);
        }
        const int renewed = c.next == then::store_new ? kCacheShardSlots : 0;
        int answering = 0;
        for (int i = 0; i <= kCacheShardSlots; ++i) {
            const int version = served_version(lookup(query_for(names[static_cast<size_t>(i)])));
            const bool stored = i < kCacheShardSlots || c.next == then::store_new;
            const bool answers = stored && i != c.gone && i != c.short_lived;
            EXPECT_EQ(version, answers ? (i == renewed ? 2 : 1) : -1) << i;
            answering += answers ? 1 : 0;
        }
        EXPECT_EQ(answering, kCacheShardSlots);
        EXPECT_EQ(cache_shard_entries(shard), kCacheShardSlots);
        for (const std::string &n : other)
            EXPECT_EQ(served_version(lookup(query_for(n))), 1) << "another shard: " << n;
    }
}

// Random stores, lookups and clock steps on more questions of one shard
// than it has slots, checked against a model of the rules: a live entry
// answers with the answer stored last; a full shard of live entries gives
// up its least recently used; expired entries never answer.
TEST_F(CacheShards, KeepsWhatTheRulesKeepUnderRandomUse) {
    const int shard = 7;
    const std::vector<std::string> names = names_in_shard(shard, 100, "m");
    struct model_entry {
        int64_t expires;
        int64_t used;
        uint8_t version;
    };
    std::map<std::string, model_entry> model;
    int64_t now = 0;
    std::mt19937 rng(2027);
    for (int op = 0; op < 4000; ++op) {
        now += 10'000;
        tick(10'000);
        if (rng() % 50 == 0) {
            const int64_t jump = 10'000 * static_cast<int64_t>(rng() % 20);
            now += jump;
            tick(jump);
        }
        std::erase_if(model, [now](const auto &e) { return now >= e.second.expires; });
        const std::string &name = names[rng() % names.size()];
        if (rng() % 3 == 0) {
            const auto ttl = static_cast<uint32_t>(10 * (1 + rng() % 30));
            const auto version = static_cast<uint8_t>(op % 251);
            store_version(name, ttl, version);
            if (model.count(name) == 0 && model.size() == kCacheShardSlots) {
                auto lru = model.begin();
                for (auto it = model.begin(); it != model.end(); ++it)
                    if (it->second.used < lru->second.used) lru = it;
                model.erase(lru);
            }
            model[name] = {now + 1000 * static_cast<int64_t>(ttl), now, version};
        } else {
            const int version = served_version(lookup(query_for(name)));
            const auto it = model.find(name);
            ASSERT_EQ(version, it == model.end() ? -1 : it->second.version)
                << "op " << op << " " << name;
            if (it != model.end()) it->second.used = now;
        }
        ASSERT_EQ(cache_shard_entries(shard), static_cast<int32_t>(model.size())) << "op " << op;
    }
    EXPECT_EQ(cache_entries(), static_cast<int32_t>(model.size())) << "nothing in other shards";
}

// Many threads storing, asking and clearing at once, over questions of
// every shard: each answer served is the one stored for its question (the
// thread-sanitizer build checks the locking).
TEST_F(CacheShards, ManyThreadsOnlyEverGetTheAnswerOfTheirQuestion) {
    constexpr int kThreads = 8;
    constexpr int kNames = 300;
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) names.push_back("t" + std::to_string(i) + ".example");
    std::vector<std::unique_ptr<stored_answer>> answers;
    for (int i = 0; i < kNames; ++i)
        answers.push_back(take_apart(answer_for(names[static_cast<size_t>(i)], 300,
                                                static_cast<uint8_t>(i % 251))));
    std::atomic<int> wrong{0};
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int i = 0; i < 3000; ++i) {
                const int n = static_cast<int>(rng() % kNames);
                const bytes q = query_for(names[static_cast<size_t>(n)]);
                const unsigned what = rng() % 100;
                if (what < 30) {
                    cache_store(key_of(q), *answers[static_cast<size_t>(n)]);
                } else if (what == 30 && t == 0) {
                    cache_clear();
                } else if (what == 31) {
                    (void)cache_entries();
                } else {
                    const int version = served_version(lookup(q));
                    if (version >= 0) hits.fetch_add(1);
                    if (version >= 0 && version != n % 251) wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_LE(cache_entries(), kCacheSlots);
}

}  // namespace
