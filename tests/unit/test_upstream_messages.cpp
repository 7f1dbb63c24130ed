// test_upstream_messages.cpp - the bytes of asking an upstream: the
// question key, the query that goes out, the check of the reply, when a
// query may go upstream, the SERVFAIL that ends a forward, and what the
// handler without a forwarder answers for a query that must go upstream.
#include "front_end.h"
#include "fake_upstream.h"
#include "random_source.h"
#include "zone_builder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace qv_fake;

constexpr const char *kNowhere = "127.0.0.213";  // nothing listens there

uint64_t count_of(const query_stat &counter) { return counter.load(); }

// Fresh counters and an empty cache, also when all tests share a process.
class ForwardState : public ::testing::Test {
protected:
    void SetUp() override {
        qv_test::reset_forwarding_state();
        g_upstream_count.store(0);
        qv_test::reset_zone("home.arpa");
    }
    void TearDown() override { g_upstream_count.store(0); }
};

using BuiltReplies = ForwardState;
using QueryForUpstreams = ForwardState;
using ForwardingPossible = ForwardState;

TEST_F(BuiltReplies, CarryRaOnceUpstreamsAreConfigured) {
    const bytes query = make_query(0x0102, "x.example");
    for (int32_t upstreams : {0, 1}) {
        SCOPED_TRACE(upstreams);
        g_upstream_count.store(upstreams, std::memory_order_release);
        uint8_t reply[kMessageCap];
        const auto len = static_cast<int32_t>(query.size());
        ASSERT_GT(dns_build_servfail(query.data(), len, reply, sizeof reply), 0);
        EXPECT_EQ(read_u16(reply + 2), upstreams ? 0x8182 : 0x8102);
        ASSERT_EQ(dns_build_formerr(query.data(), len, reply, sizeof reply), 12);
        EXPECT_EQ(read_u16(reply + 2), upstreams ? 0x8181 : 0x8101);
    }
}

// A name the zone cannot answer, RD set: with no upstream it cannot go
// anywhere; with one, handle_query (which has no forwarder) gives the
// SERVFAIL a serving thread sends when the forwarder cannot take it. Both
// at once, with the query's OPT echoed, one failure counted, nothing asked
// and nothing cached.
TEST_F(QueryForUpstreams, GetServfailFromTheHandlerWithoutAForwarder) {
    fake_upstream upstream(kNowhere, 0, [](const bytes &) { return std::vector<datagram>{}; });
    bytes with_opt = make_query(0xBEEF, "outside.example");
    with_opt[11] = 1;
    with_opt.insert(with_opt.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
    const struct {
        const char *what;
        int32_t upstreams;
        bytes query;
        uint16_t flags;
    } cases[] = {
        {"no upstream", 0, make_query(0xBEEF, "outside.example"), 0x8102},
        {"an upstream", 1, make_query(0xBEEF, "outside.example"), 0x8182},
        {"an upstream, with an OPT", 1, with_opt, 0x8182},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qv_test::reset_forwarding_state();
        if (c.upstreams > 0) {
            use_upstreams({kNowhere}, upstream.port());
        } else {
            g_upstream_count.store(0);
        }
        uint8_t reply[kMessageCap];
        query_outcome outcome = query_outcome::forwarded;
        const int32_t n = handle_query(c.query.data(), static_cast<int32_t>(c.query.size()), reply,
                                       sizeof reply, nullptr, &outcome);
        ASSERT_EQ(n, static_cast<int32_t>(c.query.size())) << "the question, and the OPT when sent";
        const bytes got(reply, reply + n);
        EXPECT_EQ(get_u16(got, 0), 0xBEEF);
        EXPECT_EQ(get_u16(got, 2), c.flags) << "QR, RD copied, no AA, RA with upstreams, SERVFAIL";
        EXPECT_EQ(bytes(got.begin() + 4, got.begin() + 10), bytes(c.query.begin() + 4, c.query.begin() + 10));
        EXPECT_EQ(bytes(got.begin() + 12, got.end()), bytes(c.query.begin() + 12, c.query.end()));
        EXPECT_EQ(outcome, query_outcome::servfail);
        EXPECT_EQ(count_of(g_stats.failures), 1u);
        EXPECT_EQ(count_of(g_stats.forwarded), 0u);
        EXPECT_EQ(cache_entries(), 0);
    }
    EXPECT_TRUE(upstream.received().empty()) << "nothing went upstream";
}

TEST_F(ForwardingPossible, NeedsAnUpstreamAQuestionAndRoomForTheLargestReply) {
    const struct {
        const char *what;
        int32_t upstreams;
        int32_t query_len;
        int32_t reply_cap;
        bool possible;
    } cases[] = {
        {"an upstream, the smallest query", 1, 13, kMessageCap, true},
        {"an upstream, the largest query", 1, kMessageCap, kMessageCap, true},
        {"no upstream", 0, 30, kMessageCap, false},
        {"a header alone", 1, 12, kMessageCap, false},
        {"longer than a message", 1, kMessageCap + 1, kMessageCap, false},
        {"a reply buffer too small", 1, 30, kMessageCap - 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_upstream_count.store(c.upstreams, std::memory_order_release);
        EXPECT_EQ(forwarding_possible(c.query_len, c.reply_cap), c.possible);
    }
}

// RD is always set, an OPT with payload 1232 goes along, and the letters of
// the name come in a random case that folds back to the question.
TEST(UpstreamQuery, AsksRecursivelyWithEdnsAndARandomCase) {
    bytes client = make_query(0x1111, "ABCdefghijklmnop.qrstuvwxyz.EXAMPLE");
    client[2] = 0;  // RD clear, as a resolver asking an authoritative server
    wire_question key{};
    ASSERT_EQ(dns_parse_wire_question(client.data(), static_cast<int32_t>(client.size()), &key), 0);
    std::set<std::string> cases;  // the name's letters as sent
    for (int i = 0; i < 8; ++i) {
        uint8_t out[600];
        const int32_t n = build_upstream_query(key, 0x2222, htonl(0x7F000001), out, sizeof out);
        // The OPT carries our client cookie alone: this upstream gave none yet.
        ASSERT_EQ(n, 12 + key.name_len + 4 + 11 + 12);
        const bytes sent(out, out + n);
        EXPECT_EQ(get_u16(sent, 0), 0x2222);
        EXPECT_EQ(get_u16(sent, 2), kFlagRd);
        EXPECT_EQ(get_u16(sent, 4), 1);
        EXPECT_EQ(get_u16(sent, 10), 1) << "one OPT";
        const bytes opt(sent.end() - 23, sent.end() - 8);
        EXPECT_EQ(opt, (bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8}));
        wire_question back{};
        ASSERT_EQ(dns_parse_wire_question(sent.data(), n, &back), 0);
        EXPECT_EQ(bytes(back.name, back.name + back.name_len), bytes(key.name, key.name + key.name_len));
        cases.insert(std::string(sent.begin() + 12, sent.begin() + 12 + key.name_len));
    }
    EXPECT_GT(cases.size(), 4u) << "the case differs from query to query";
    uint8_t small[20];
    EXPECT_EQ(build_upstream_query(key, 1, htonl(0x7F000001), small, sizeof small), -1);
}

TEST(UpstreamReply, IsAcceptedOnlyForTheIdAndTheQuestionExactlyAsSent) {
    const bytes sent = make_query(0x7777, "HoSt.ExAmple");
    const auto reply_to = [](const std::string &name, uint16_t qtype = kTypeA,
                             uint16_t qclass = kClassIn) {
        return make_reply(make_query(0x7777, name, qtype, qclass));
    };
    bytes without_qr = reply_to("HoSt.ExAmple");
    without_qr[2] &= 0x7F;
    bytes no_question = reply_to("HoSt.ExAmple");
    no_question[5] = 0;
    bytes two_questions = reply_to("HoSt.ExAmple");
    two_questions[5] = 2;
    bytes notify = reply_to("HoSt.ExAmple");
    notify[2] |= 0x20;
    const struct {
        const char *what;
        bytes reply;
        bool accepted;
    } cases[] = {
        {"the answer", reply_to("HoSt.ExAmple"), true},
        {"the question in another letter case", reply_to("host.example"), false},
        {"one letter's case changed", reply_to("HoSt.ExAmplE"), false},
        {"another ID", with_id(reply_to("HoSt.ExAmple"), 0x7778), false},
        {"QR clear", without_qr, false},
        {"QDCOUNT 0", no_question, false},
        {"QDCOUNT 2", two_questions, false},
        {"another opcode", notify, false},
        {"shorter than a header", bytes(11, 0x81), false},
        {"another name", reply_to("other.example"), false},
        {"another QTYPE", reply_to("HoSt.ExAmple", kTypeAaaa), false},
        {"another QCLASS", reply_to("HoSt.ExAmple", kTypeA, kClassCh), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upstream_reply_acceptable(c.reply.data(), static_cast<int32_t>(c.reply.size()),
                                            sent.data(), static_cast<int32_t>(sent.size())),
                  c.accepted);
    }
}

// "www.bank.com\0.attacker.net": the label "com\0" read as text ends the name
// early, at "www.bank.com".
const std::string kNulName("www.bank.com\0.attacker.net", 26);

bytes wire(const std::string &name) {
    bytes out;
    put_name(out, name);
    return out;
}

TEST(WireQuestion, IsTheNameAsLabelsInLowerCaseOrNothing) {
    struct Case {
        const char *what;
        bytes message;
        bytes name;  // empty: the question is refused
    };
    bytes pointed = make_query(1, "x");  // the name is a pointer to "Ab.Cd" after it
    pointed.resize(12);
    pointed.insert(pointed.end(), {0xC0, 18, 0, 1, 0, 1, 2, 'A', 'b', 2, 'C', 'd', 0});
    bytes looped = make_query(1, "x");
    looped.resize(12);
    looped.insert(looped.end(), {0xC0, 12, 0, 1, 0, 1});
    // Three labels of 63 and one of 61 with their length bytes and the root
    // byte: 255 octets.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    bytes long_name = make_query(1, longest);
    bytes too_long = make_query(1, longest + "d");
    bytes no_root = make_query(1, "cut");
    no_root.resize(no_root.size() - 5);  // the root byte, QTYPE and QCLASS
    bytes no_class = make_query(1, "cut");
    no_class.resize(no_class.size() - 1);
    const Case cases[] = {
        {"letters folded", make_query(1, "WWW.Example.COM"), wire("www.example.com")},
        {"the root", make_query(1, ""), bytes{0}},
        {"a compression pointer", pointed, {}},
        {"a NUL inside a label kept", make_query(1, kNulName), wire(kNulName)},
        {"255 octets", long_name, wire(longest)},
        {"256 octets", too_long, {}},
        {"a pointer loop", looped, {}},
        {"a name without its root byte", no_root, {}},
        {"QCLASS cut short", no_class, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wire_question q{};
        const int32_t rc = dns_parse_wire_question(c.message.data(),
                                                   static_cast<int32_t>(c.message.size()), &q);
        if (c.name.empty()) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(bytes(q.name, q.name + q.name_len), c.name);
        EXPECT_EQ(q.qtype, kTypeA);
        EXPECT_EQ(q.qclass, kClassIn);
    }
    EXPECT_EQ(wire(kNulName).size(), 28u) << "the test's own name is what it says";
}

TEST(QvRand32, GivesBitsAcrossTheWholeWord) {
    uint32_t any = 0;
    uint32_t all = 0xFFFFFFFFu;
    for (int i = 0; i < 64; ++i) {
        const uint32_t v = qv_rand32();
        any |= v;
        all &= v;
    }
    EXPECT_EQ(any, 0xFFFFFFFFu);
    EXPECT_EQ(all, 0u);
}

}  // namespace
