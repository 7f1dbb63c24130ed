// test_server_identity.cpp - the CH TXT identity names and the NSID option,
// each off until its option is set, over UDP and TCP.
#include <gtest/gtest.h>

#include <string>

#include "front_end.h"
#include "quorvane_dns.h"
#include "reply_decoder.h"
#include "server_identity.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using namespace qv_test;

// The CHAOS class as it stands in a question and a record; the tests both ask with it and expect
// it back as the class of each answer.
constexpr uint16_t kCh = 3;

// Only the class differs from the default query options; the type is TXT unless a case needs
// another, as those that expect a refusal for A do.
bytes ch_query(const std::string &name, uint16_t qtype = kTypeTxt) {
    query_options opt;
    opt.qclass = kCh;
    return make_query(name, qtype, opt);
}

// The one TXT string of an answer's RDATA, or "?" when it is not one.
std::string txt_of(const decoded_record &rr) {
    // The first byte is the string's length and the + 1u counts that byte itself: "abc" is the
    // byte 3 and three more, and 3 + 1 equals the size of 4. A cut string or a second one breaks
    // the equality. The empty test must come first, as rdata[0] would otherwise read past the end.
    if (rr.rdata.empty() || rr.rdata[0] + 1u != rr.rdata.size()) return "?";
    return std::string(rr.rdata.begin() + 1, rr.rdata.end());
}

// ASSERT macros need a void function, so a missing reply is noted with EXPECT and an empty
// decoded_reply goes back; callers test r.ok before they look at the rest.
decoded_reply ask_udp(int port, const bytes &query) {
    unique_fd fd = udp_client();
    udp_send(fd.get(), port, query);
    const auto reply = udp_receive(fd.get());
    EXPECT_TRUE(reply.has_value());
    return reply ? decode_reply(*reply) : decoded_reply{};
}

// Same contract as ask_udp, on a new connection for each query; DNS over TCP puts a length before
// each message, hence framed().
decoded_reply ask_tcp(int port, const bytes &query) {
    unique_fd fd = tcp_connect(port);
    write_all(fd.get(), framed(query));
    const auto reply = read_reply(fd.get());
    EXPECT_TRUE(reply.has_value());
    return reply ? decode_reply(*reply) : decoded_reply{};
}

// The pointer leads into r's own option list, so r must outlive it. Null means either no OPT
// record or an OPT without NSID; callers assert r.opt first to tell the two apart.
const decoded_option *nsid_of(const decoded_reply &r) {
    if (!r.opt) return nullptr;
    for (const decoded_option &o : r.opt->options) {
        if (o.code == kOptionNsid) return &o;
    }
    return nullptr;
}

// Unset (the default), every CH query is REFUSED, as any other class.
TEST_F(ServerTest, ChaosNamesAreRefusedWithoutIdentity) {
    const int port = start();
    for (const char *name : {"id.server", "hostname.bind", "version.bind", "version.server"}) {
        SCOPED_TRACE(name);
        const decoded_reply r = ask_udp(port, ch_query(name));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.rcode(), kRcodeRefused);
        EXPECT_TRUE(r.answers.empty());
    }
}

// Set, the four names are answered over both transports: the identity for
// id.server and hostname.bind, the library's version for the version names;
// other CH names and types are still refused. Each is logged as a local
// answer.
TEST_F(ServerTest, ChaosNamesAnswerTheIdentityAndTheVersion) {
    ASSERT_EQ(dns_set_option("identity", "edge-7.example.net"), 0);
    const int port = start();
    const std::string version = dns_version();
    const struct {
        const char *name;
        uint16_t qtype;
        int rcode;
        std::string text;  // "" when no answer
    } cases[] = {
        {"id.server", kTypeTxt, kRcodeNoError, "edge-7.example.net"},
        {"HOSTNAME.bind", kTypeTxt, kRcodeNoError, "edge-7.example.net"},
        {"version.bind", kTypeTxt, kRcodeNoError, version},
        {"version.server", kTypeAny, kRcodeNoError, version},
        {"version.bind", kTypeA, kRcodeRefused, ""},
        {"authors.bind", kTypeTxt, kRcodeRefused, ""},
        {"id.server.example", kTypeTxt, kRcodeRefused, ""},
    };
    for (const auto &c : cases) {
        for (const bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tcp ? " over TCP" : " over UDP"));
            // The query carries an OPT record so that the reply's own can be checked below, for
            // refusals as well as answers.
            const bytes query = with_opt(ch_query(c.name, c.qtype), false);
            const decoded_reply r = tcp ? ask_tcp(port, query) : ask_udp(port, query);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.rcode(), c.rcode);
            EXPECT_TRUE(r.opt.has_value());
            // A refused case ends here, as the checks below read answers[0].
            if (c.text.empty()) {
                EXPECT_TRUE(r.answers.empty());
                continue;
            }
            EXPECT_TRUE(r.hdr.aa());
            ASSERT_EQ(r.answers.size(), 1u);
            EXPECT_EQ(r.answers[0].owner, c.name);  // the question's own case
            // The type is TXT even for the case that asks with ANY.
            EXPECT_EQ(r.answers[0].type, kTypeTxt);
            EXPECT_EQ(r.answers[0].rclass, kCh);
            EXPECT_EQ(r.answers[0].ttl, 0u);
            EXPECT_EQ(txt_of(r.answers[0]), c.text);
        }
    }
    const std::string last = dns_server_query_log(1);
    EXPECT_NE(last.find(R"("name":"id.server.example","type":"TXT","result":"servfail","rcode":"REFUSED")"),
              std::string::npos)
        << last;
    // Seven cases over two transports make at most 14 queries, so the first case is still within
    // reach here.
    const std::string first = dns_server_query_log(14);
    EXPECT_NE(first.find(R"("name":"id.server","type":"TXT","result":"local","rcode":"NOERROR")"),
              std::string::npos)
        << first;
}

// NSID (RFC 5001): given back only to a query that asks, while the option
// is set, beside the cookie, in replies of every kind.
TEST_F(ServerTest, NsidIsEchoedToQueriesThatAskForIt) {
    // The hex text stands for four raw bytes, compared below; 0xff among them shows that the value
    // need not be printable.
    ASSERT_EQ(dns_set_option("nsid", "0x6e73ff31"), 0);
    const int port = start();
    const bytes asks = {0, 3, 0, 0};                                   // NSID, empty
    const bytes cookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};        // a client cookie
    // The cookie goes first, so the server has to step over its 12 bytes (code, length and 8 of
    // data) to find the NSID request.
    const bytes both = [&] {
        bytes b = cookie;
        b.insert(b.end(), asks.begin(), asks.end());
        return b;
    }();
    const bytes nsid = {0x6e, 0x73, 0xff, 0x31};
    const struct {
        const char *what;
        bytes query;
        // Whether the reply must hold an NSID option; the next field says the same for a cookie.
        bool nsid;
        bool cookie;
    } cases[] = {
        {"local answer", with_opt(make_query("host.example.test", kTypeA), false, asks), true, false},
        {"NXDOMAIN", with_opt(make_query("nope.example.test", kTypeA), true, asks), true, false},
        {"with a cookie", with_opt(make_query("host.example.test", kTypeA), false, both), true, true},
        {"REFUSED CH", with_opt(ch_query("id.server"), false, asks), true, false},
        {"not asked", with_opt(make_query("host.example.test", kTypeA), false), false, false},
        {"cookie only", with_opt(make_query("host.example.test", kTypeA), false, cookie), false, true},
    };
    for (const auto &c : cases) {
        for (const bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (tcp ? " over TCP" : " over UDP"));
            const decoded_reply r = tcp ? ask_tcp(port, c.query) : ask_udp(port, c.query);
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_TRUE(r.opt.has_value());
            const decoded_option *got = nsid_of(r);
            EXPECT_EQ(got != nullptr, c.nsid);
            // The EXPECT above does not end the test, so a missing option must not be
            // dereferenced.
            if (got != nullptr) {
                EXPECT_EQ(got->data, nsid);
            }
            bool has_cookie = false;
            // Option 10 is the cookie; only its presence is checked, not its content.
            for (const decoded_option &o : r.opt->options) has_cookie |= o.code == 10;
            EXPECT_EQ(has_cookie, c.cookie);
        }
    }
}

// The query asks for NSID just as above, but no value has been set.
TEST_F(ServerTest, NsidUnsetGivesNothingBack) {
    const int port = start();
    const decoded_reply r =
        ask_udp(port, with_opt(make_query("host.example.test", kTypeA), false, {0, 3, 0, 0}));
    ASSERT_TRUE(r.ok) << r.error;
    // Without an OPT record nsid_of would return null as well, and the last check would pass for
    // the wrong reason.
    ASSERT_TRUE(r.opt.has_value());
    EXPECT_EQ(nsid_of(r), nullptr);
}

}  // namespace
