// test_rate_limit.cpp - response-rate limiting: the rate over a sliding
// second, the keys of the answer classes and client networks read from
// reply bytes, the table under a full set and under threads, the slip
// reply, and the send path's call with its options and exemptions.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "options.h"
#include "rate_limit.h"
#include "test_util.h"

namespace {

using qv_test::bytes;
using qv_test::put_u16;
using qv_test::put_u32;

constexpr sip_key kSecret{0x0123456789abcdefull, 0xfedcba9876543210ull};

sockaddr_in client(const char *text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

// A record with an uncompressed owner.
void put_record(bytes &m, std::string_view owner, uint16_t type, const bytes &rdata) {
    const bytes name = qv_test::wire_name(owner);
    m.insert(m.end(), name.begin(), name.end());
    put_u16(m, type);
    put_u16(m, kClassIn);
    put_u32(m, 300);
    put_u16(m, static_cast<uint16_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
}

struct reply_spec {
    std::string_view qname;
    uint16_t qtype = kTypeA;
    uint16_t rcode = kRcodeNoError;
    std::string_view cname_to = {};   // an answer CNAME from qname
    std::string_view soa_owner = {};  // an authority SOA
};

bytes make_reply(const reply_spec &r) {
    const uint16_t answers = r.cname_to.empty() ? 0 : 1;
    const uint16_t authority = r.soa_owner.empty() ? 0 : 1;
    bytes m = qv_test::header_bytes(0x1234, static_cast<uint16_t>(kFlagQr | kFlagRd | r.rcode), 1,
                                    answers, authority);
    const bytes name = qv_test::wire_name(r.qname);
    m.insert(m.end(), name.begin(), name.end());
    put_u16(m, r.qtype);
    put_u16(m, kClassIn);
    if (answers != 0) put_record(m, r.qname, kTypeCname, qv_test::wire_name(r.cname_to));
    if (authority != 0) put_record(m, r.soa_owner, kTypeSoa, bytes(22, 1));
    return m;
}

uint64_t key_of(const bytes &reply, const char *to, rrl_class *cls = nullptr) {
    return rrl_reply_key(reply.data(), static_cast<int32_t>(reply.size()),
                         rrl_network_of(client(to)), kSecret, cls);
}

int admitted(rrl_table &t, uint64_t key, int64_t at_ms, int tries, uint32_t rate) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += t.admit(key, at_ms, rate) ? 1 : 0;
    return n;
}

TEST(RateLimit, RateOverASlidingSecond) {
    auto t = std::make_unique<rrl_table>();
    constexpr uint32_t kRate = 10;
    // A burst gets the rate, and nothing more until the window moves.
    EXPECT_EQ(admitted(*t, 7, 100000, 50, kRate), 10);
    EXPECT_EQ(admitted(*t, 7, 100999, 50, kRate), 0);
    EXPECT_EQ(admitted(*t, 7, 101001, 50, kRate), 0);  // the whole last second still counts
    // Half-way into the next second, half of the last second has left it.
    EXPECT_EQ(admitted(*t, 7, 101500, 50, kRate), 5);
    // Two seconds later the past is gone.
    EXPECT_EQ(admitted(*t, 7, 103000, 50, kRate), 10);

    // A steady flood at 20 times the rate gets the rate, no burst at the
    // turn of each second.
    t->clear();
    int total = 0;
    int worst_second = 0;
    for (int64_t second = 0; second < 10; ++second) {
        int in_second = 0;
        for (int64_t ms = 0; ms < 1000; ms += 5)
            in_second += admitted(*t, 9, 200000 + second * 1000 + ms, 1, kRate);
        total += in_second;
        worst_second = std::max(worst_second, in_second);
    }
    EXPECT_LE(worst_second, static_cast<int>(kRate));
    EXPECT_GE(total, 9 * static_cast<int>(kRate));
    // rate 0 admits nothing.
    EXPECT_FALSE(t->admit(11, 0, 0));
}

TEST(RateLimit, KeysOfAnswerClassesAndNetworks) {
    const char *net = "192.0.2.1";
    const bytes www_a = make_reply({"www.home.arpa", kTypeA});
    rrl_class cls{};
    const uint64_t base = key_of(www_a, net, &cls);
    EXPECT_EQ(cls, rrl_class::positive);
    struct same_case {
        const char *what;
        bytes reply;
        const char *to;
        bool same;
    };
    const bytes nx_a = make_reply({"a.home.arpa", kTypeA, kRcodeNxDomain, {}, "home.arpa"});
    const same_case cases[] = {
        {"the same /24", www_a, "192.0.2.250", true},
        {"letter case of the name", make_reply({"WwW.HoMe.ArPa", kTypeA}), net, true},
        {"another /24", www_a, "192.0.3.1", false},
        {"another type", make_reply({"www.home.arpa", kTypeAaaa}), net, false},
        {"another name", make_reply({"ftp.home.arpa", kTypeA}), net, false},
        {"an empty answer of the same name and type (no error)",
         make_reply({"www.home.arpa", kTypeA, kRcodeNoError, {}, "home.arpa"}), net, true},
        {"NXDOMAIN", nx_a, net, false},
    };
    for (const same_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(key_of(c.reply, c.to) == base, c.same);
    }

    // NXDOMAIN counts by zone: any made-up name under one SOA, after a
    // CNAME too, with any type; another zone apart; without an SOA, all
    // NXDOMAIN of a network together.
    const uint64_t nx = key_of(nx_a, net, &cls);
    EXPECT_EQ(cls, rrl_class::nxdomain);
    EXPECT_EQ(
        key_of(make_reply({"zz9.home.arpa", uint16_t{16}, kRcodeNxDomain, {}, "HOME.arpa"}), net),
        nx);
    EXPECT_EQ(
        key_of(make_reply({"c.home.arpa", kTypeA, kRcodeNxDomain, "gone.home.arpa", "home.arpa"}),
               net),
        nx);
    EXPECT_NE(
        key_of(make_reply({"a.other.example", kTypeA, kRcodeNxDomain, {}, "other.example"}), net),
        nx);
    const uint64_t nx_bare = key_of(make_reply({"a.x", kTypeA, kRcodeNxDomain}), net);
    EXPECT_NE(nx_bare, nx);
    EXPECT_EQ(key_of(make_reply({"b.y", uint16_t{15}, kRcodeNxDomain}), net), nx_bare);

    // Errors: one count per network whatever the name, type or RCODE.
    const uint64_t err = key_of(make_reply({"www.home.arpa", kTypeA, kRcodeRefused}), net, &cls);
    EXPECT_EQ(cls, rrl_class::error);
    EXPECT_EQ(key_of(make_reply({"q.elsewhere", kTypeNs, kRcodeServFail}), net), err);
    EXPECT_EQ(key_of(qv_test::header_bytes(1, kFlagQr | kRcodeFormErr, 0), net), err);
    EXPECT_NE(key_of(make_reply({"q.elsewhere", kTypeNs, kRcodeServFail}), "198.51.100.1"), err);
}

// Every prefix of a reply, and bytes that lie about their sections, give
// a key without reading past the end.
TEST(RateLimit, CutAndMalformedRepliesAreSafe) {
    const bytes nx =
        make_reply({"c.home.arpa", kTypeA, kRcodeNxDomain, "gone.home.arpa", "home.arpa"});
    for (size_t len = 0; len <= nx.size(); ++len) {
        const bytes cut(nx.begin(), nx.begin() + static_cast<std::ptrdiff_t>(len));
        rrl_class cls{};
        rrl_reply_key(cut.data(), static_cast<int32_t>(cut.size()),
                      rrl_network_of(client("192.0.2.1")), kSecret, &cls);
        if (len < 12) {
            EXPECT_EQ(cls, rrl_class::error);
        }
    }
    bytes loop = make_reply({"a.home.arpa", kTypeA, kRcodeNxDomain});
    write_u16(loop.data() + 8, 40);  // authority records that are not there
    loop.push_back(0xC0);            // and a pointer to itself
    loop.push_back(static_cast<uint8_t>(loop.size() - 1));
    rrl_class cls{};
    key_of(loop, "192.0.2.1", &cls);
    EXPECT_EQ(cls, rrl_class::nxdomain);
}

TEST(RateLimit, AFullSetGivesUpItsQuietestEntry) {
    auto t = std::make_unique<rrl_table>();
    constexpr uint32_t kRate = 5;
    // Keys with the same low bits share a set; the high bits tell them apart.
    auto in_set = [](uint64_t n) { return (n << 48) | 42; };
    EXPECT_EQ(admitted(*t, in_set(1), 0, 10, kRate), 5);  // the busy key, at its rate
    for (uint64_t k = 2; k <= 4; ++k) EXPECT_TRUE(t->admit(in_set(k), 0, kRate));
    // A fifth key in the full set takes a quiet entry, never the busy one.
    for (uint64_t k = 5; k <= 20; ++k) EXPECT_TRUE(t->admit(in_set(k), 10, kRate));
    EXPECT_FALSE(t->admit(in_set(1), 20, kRate));
    // Once a second has passed with no reply, an entry is free for anyone.
    EXPECT_EQ(admitted(*t, in_set(30), 5000, 10, kRate), 5);
}

TEST(RateLimit, ThreadsSharingAKeyGetTheRateBetweenThem) {
    auto t = std::make_unique<rrl_table>();
    constexpr uint32_t kRate = 2000;
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { total += admitted(*t, 77, 5000, 3000, kRate); });
    for (std::thread &th : threads) th.join();
    EXPECT_GE(total.load(), static_cast<int>(kRate));
    EXPECT_LE(total.load(), static_cast<int>(kRate) + 8);  // a rare lost race is sent uncounted
}

TEST(RateLimit, SlipReplyKeepsOnlyTheQuestion) {
    bytes r = make_reply({"www.home.arpa", kTypeA, kRcodeNxDomain, "x.home.arpa", "home.arpa"});
    const int32_t question_end =
        kHeaderLen + static_cast<int32_t>(qv_test::wire_name("www.home.arpa").size()) + 4;
    const int32_t n = rrl_slip_reply(r.data(), static_cast<int32_t>(r.size()));
    EXPECT_EQ(n, question_end);
    EXPECT_EQ(read_u16(r.data()), 0x1234);
    EXPECT_NE(read_u16(r.data() + 2) & kFlagTc, 0);
    EXPECT_EQ(read_u16(r.data() + 2) & 0x0F, kRcodeNxDomain);
    EXPECT_EQ(read_u16(r.data() + 4), 1);
    for (int off : {6, 8, 10}) EXPECT_EQ(read_u16(r.data() + off), 0);

    bytes broken = qv_test::header_bytes(7, kFlagQr, 1);
    broken.push_back(60);  // a label running past the end
    EXPECT_EQ(rrl_slip_reply(broken.data(), static_cast<int32_t>(broken.size())), kHeaderLen);
    EXPECT_EQ(read_u16(broken.data() + 4), 0);
    EXPECT_EQ(rrl_slip_reply(broken.data(), 5), 5);
}

// The send path's call, as the UDP workers and the forwarder make it.
class RateLimitOptions : public ::testing::Test {
protected:
    void SetUp() override {
        options_reset_all();
        rrl_reset_table();
    }
    void TearDown() override {
        options_end_serving();
        options_reset_all();
    }
    void serve_with(std::initializer_list<std::pair<const char *, const char *>> settings) {
        for (const auto &[name, value] : settings)
            ASSERT_EQ(set_server_option(name, value), 0) << name;
        options_begin_serving();
    }
    struct tally {
        int sent = 0, dropped = 0, slipped = 0;
    };
    // n copies of one reply to from, each from a fresh copy of the bytes.
    static tally send(int n, const char *from, bool verified = false,
                      std::string_view qname = "www.home.arpa") {
        tally t;
        for (int i = 0; i < n; ++i) {
            bytes r = make_reply({qname, kTypeA, kRcodeNoError, "x.home.arpa"});
            auto len = static_cast<int32_t>(r.size());
            switch (rrl_limit_reply(r.data(), &len, client(from), verified)) {
                case rrl_action::send:
                    EXPECT_EQ(len, static_cast<int32_t>(r.size()));
                    ++t.sent;
                    break;
                case rrl_action::slip:
                    EXPECT_LT(len, static_cast<int32_t>(r.size()));
                    EXPECT_NE(r[2] & (kFlagTc >> 8), 0);
                    ++t.slipped;
                    break;
                case rrl_action::drop:
                    ++t.dropped;
                    break;
            }
        }
        return t;
    }
};

TEST_F(RateLimitOptions, OnByDefaultWithSlip) {
    EXPECT_EQ(active_options().rate_limit, 200u);
    EXPECT_EQ(active_options().rate_limit_slip, 2u);
    serve_with({{"rate-limit", "10"}});
    const rrl_counts before = rrl_snapshot();
    const tally t = send(40, "192.0.2.9");
    EXPECT_EQ(t.sent, 10);
    EXPECT_EQ(t.slipped, 15);  // every second reply over the rate
    EXPECT_EQ(t.dropped, 15);
    const rrl_counts after = rrl_snapshot();
    EXPECT_EQ(after.dropped - before.dropped, 15u);
    EXPECT_EQ(after.slipped - before.slipped, 15u);
    // Another network, and another name, have counts of their own.
    EXPECT_EQ(send(10, "192.0.3.9").sent, 10);
    EXPECT_EQ(send(10, "192.0.2.9", false, "ftp.home.arpa").sent, 10);
}

TEST_F(RateLimitOptions, ExemptionsAndSettings) {
    struct setting_case {
        const char *what;
        std::initializer_list<std::pair<const char *, const char *>> options;
        const char *from;
        bool verified;
        tally expected;
    };
    const setting_case cases[] = {
        {"loopback is never limited", {{"rate-limit", "3"}}, "127.0.0.1", false, {30, 0, 0}},
        {"nor another loopback address", {{"rate-limit", "3"}}, "127.9.8.7", false, {30, 0, 0}},
        {"unless rate-limit-loopback is on",
         {{"rate-limit", "3"}, {"rate-limit-loopback", "on"}},
         "127.0.0.1",
         false,
         {3, 14, 13}},
        {"a verified client is not limited", {{"rate-limit", "3"}}, "192.0.2.1", true, {30, 0, 0}},
        {"a network of the default recursion-allow is not limited", {{"rate-limit", "3"}},
         "192.168.7.9", false, {30, 0, 0}},
        {"nor one recursion-allow lists",
         {{"rate-limit", "3"}, {"recursion-allow", "198.51.100.0/24"}},
         "198.51.100.7",
         false,
         {30, 0, 0}},
        {"but recursion-allow any exempts nobody",
         {{"rate-limit", "3"}, {"recursion-allow", "any"}, {"rate-limit-slip", "0"}},
         "192.168.7.9",
         false,
         {3, 27, 0}},
        {"rate-limit 0 is off", {{"rate-limit", "0"}}, "192.0.2.1", false, {30, 0, 0}},
        {"slip 0 drops all",
         {{"rate-limit", "3"}, {"rate-limit-slip", "0"}},
         "192.0.2.1",
         false,
         {3, 27, 0}},
        {"slip 1 slips all",
         {{"rate-limit", "3"}, {"rate-limit-slip", "1"}},
         "192.0.2.1",
         false,
         {3, 0, 27}},
        {"slip 3", {{"rate-limit", "3"}, {"rate-limit-slip", "3"}}, "192.0.2.1", false, {3, 18, 9}},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(c.what);
        options_end_serving();
        options_reset_all();
        rrl_reset_table();
        serve_with(c.options);
        const tally t = send(30, c.from, c.verified);
        EXPECT_EQ(t.sent, c.expected.sent);
        // Slips fall on every Nth reply over the rate of this thread, so
        // a case may start within a count the case before left.
        EXPECT_EQ(t.dropped + t.slipped, c.expected.dropped + c.expected.slipped);
        EXPECT_NEAR(t.slipped, c.expected.slipped, 1);
    }
}

TEST_F(RateLimitOptions, OptionValues) {
    struct value_case {
        const char *name;
        const char *value;
        bool accepted;
    };
    const value_case cases[] = {
        {"rate-limit", "0", true},           {"rate-limit", "65535", true},
        {"rate-limit", " 50 ", true},        {"rate-limit", "65536", false},
        {"rate-limit", "-1", false},         {"rate-limit", "ten", false},
        {"rate-limit", "", false},           {"rate-limit-slip", "0", true},
        {"rate-limit-slip", "10", true},     {"rate-limit-slip", "11", false},
        {"rate-limit-loopback", "ON", true}, {"rate-limit-loopback", "yes", false},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        EXPECT_EQ(set_server_option(c.name, c.value) == 0, c.accepted);
    }
    ASSERT_EQ(set_server_option("rate-limit", "7"), 0);
    ASSERT_EQ(set_server_option("rate-limit", nullptr), 0);  // back to the default
    options_begin_serving();
    EXPECT_EQ(active_options().rate_limit, kRateLimitDefault);
    EXPECT_EQ(active_options().rate_limit_slip, 10u);
    EXPECT_TRUE(active_options().rate_limit_loopback);
}

}  // namespace
