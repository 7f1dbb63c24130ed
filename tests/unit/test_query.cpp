// test_query.cpp - handle_query: checks, zone scope, local answers with
// split horizon and CNAME chains, negative answers, the hand-over to the
// forwarding path, the counters and the outcome told to the caller.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "options.h"
#include "quorvane_dns.h"
#include "reply_decoder.h"
#include "test_util.h"
#include "zone_builder.h"

namespace {

using qv_test::bytes;
using qv_test::make_query;
using qv_test::decoded_reply;
using qv_test::wire_name;

constexpr uint16_t kClassCh = 3;

// Counter changes made by one call.
struct counts {
    uint64_t total = 0, local = 0, nxdomain = 0, failures = 0;
    // Equality over all four fields lets one EXPECT_EQ prove both that the right counters moved
    // and that the others stayed still.
    bool operator==(const counts &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// counts. Without it a failed comparison would print the struct as raw bytes.
void PrintTo(const counts &c, std::ostream *os) {
    *os << "{total " << c.total << ", local " << c.local << ", nxdomain " << c.nxdomain
        << ", failures " << c.failures << "}";
}

// Four separate loads, not one snapshot. A difference between two calls describes one query only
// while no other thread is answering queries in between.
counts read_counts() {
    return {g_stats.queries_total.load(), g_stats.queries_local.load(), g_stats.nxdomain.load(),
            g_stats.failures.load()};
}

// The counters belong to the process and carry over from test to test, so tests compare
// differences and never absolute values.
counts operator-(const counts &a, const counts &b) {
    return {a.total - b.total, a.local - b.local, a.nxdomain - b.nxdomain,
            a.failures - b.failures};
}

// The order is total, local, nxdomain, failures. An answer without records for an existing name
// (NODATA) has this delta too, so tests of negative answers have to check the RCODE and the
// sections as well.
const counts kLocal{1, 1, 0, 0};
const counts kNegative{1, 0, 1, 0};
// A chain that cannot be finished counts twice, as a local answer and as a failure. That sets it
// apart from the SERVFAIL of a forward, where local stays 0.
const counts kChainServfail{1, 1, 0, 1};
const counts kForwardServfail{1, 0, 0, 1};  // the SERVFAIL of a forward that cannot start
// A message whose question cannot be read is a failure but not a query, so total stays 0.
const counts kFormerr{0, 0, 0, 1};
// The same numbers as kForwardServfail. The two cases differ only in the RCODE, which is why tests
// that use this value check the RCODE or the whole flags word as well.
const counts kTurnedAway{1, 0, 0, 1};

// Outcomes are compared as text so that a failed check prints a word and not a bare number.
const char *outcome_name(query_outcome o) {
    switch (o) {
        case query_outcome::local: return "local";
        case query_outcome::nxdomain: return "nxdomain";
        case query_outcome::servfail: return "servfail";
        case query_outcome::forwarded: return "forwarded";
    }
    // Reached for a value outside the enum, such as the 0xEE that ask stores before the call. An
    // outcome that was never written therefore reads "?" and equals none of the expected texts.
    return "?";
}

// The port stays 0, since only the address is set. The check is an EXPECT because the function
// returns a value, and a fatal ASSERT is allowed only in functions that return void.
sockaddr_in client_at(const char *ip) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip, &sa.sin_addr), 1) << ip;
    return sa;
}

bytes ipv4(const char *text) {
    uint8_t b[4];
    EXPECT_EQ(inet_pton(AF_INET, text, b), 1) << text;
    return bytes(b, b + 4);
}

using rec_def = qv_test::zone_line;

// What one call gave back. When there is no reply, len is not positive and raw and r keep their
// empty defaults, so a test checks len before it relies on the decoded parts.
struct answer {
    int32_t len = -1;
    query_outcome outcome = query_outcome::forwarded;
    counts delta;
    bytes raw;
    decoded_reply r;

    // Only the low four bits, the RCODE of the header. The upper bits of an extended RCODE travel
    // in the OPT record, so BADVERS (16) reads as 0 here.
    uint16_t rcode() const { return r.hdr.flags & 0x000F; }
    bool aa() const { return (r.hdr.flags & kFlagAa) != 0; }
    std::string outcome_text() const { return outcome_name(outcome); }
};

class Query : public ::testing::Test {
protected:
    // These are process-wide settings, so each test starts by putting them back. With no upstream
    // a forward cannot start, and the TTL of 60 is the one expected later on the NS record of the
    // apex. Server options are not reset here: a test that sets one has to reset it itself.
    void SetUp() override {
        g_default_ttl = 60;
        g_upstream_count = 0;
        qv_test::reset_zone("home.arpa");
    }

    static void add(const rec_def &def) { qv_test::add_to_zone(def); }
    static void add_all(const std::vector<rec_def> &defs) { qv_test::add_to_zone(defs); }

    // The one path by which most tests reach handle_query: read the counters, call, take the
    // difference, decode the reply. The buffer holds kMessageCap bytes whatever cap says, so cap
    // may be smaller than that but never larger.
    static answer ask(const bytes &query, const sockaddr_in *client = nullptr,
                      int32_t cap = kMessageCap) {
        answer a;
        uint8_t reply[kMessageCap];
        const counts before = read_counts();
        a.outcome = static_cast<query_outcome>(0xEE);  // must be overwritten
        a.len = handle_query(query.data(), static_cast<int32_t>(query.size()), reply, cap,
                             client, &a.outcome);
        // Taken straight after the call, before decoding, so that the difference covers
        // handle_query and nothing else.
        a.delta = read_counts() - before;
        // A negative length means that nothing is to be sent, and then there are no bytes to copy
        // or decode.
        if (a.len > 0) {
            a.raw.assign(reply, reply + a.len);
            a.r = qv_test::decode_reply(a.raw);
        }
        return a;
    }

    // Sends the query with RD clear. A name that the zone cannot answer is then refused and not
    // forwarded, so tests of the forwarding path use ask_rd.
    static answer ask(const std::string &name, uint16_t qtype,
                      const sockaddr_in *client = nullptr) {
        return ask(make_query(name, qtype), client);
    }

    // A query with RD set, as a stub or forwarder sends it: only such a
    // query may go to the forwarding path.
    static answer ask_rd(const std::string &name, uint16_t qtype,
                         const sockaddr_in *client = nullptr) {
        return ask(make_query(name, qtype, {.flags = kFlagRd}), client);
    }

    // A query for the upstreams: handle_query, which has no forwarder, gives
    // the SERVFAIL of a forward that cannot start; nothing local.
    static void expect_forwarded(const answer &a) {
        // A fatal assertion leaves only this helper and the calling test goes on. It stops the
        // checks below from reading the header of a reply that does not exist.
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), kRcodeServFail);
        EXPECT_FALSE(a.aa());
        EXPECT_EQ(a.delta, kForwardServfail);
        EXPECT_EQ(a.outcome_text(), "servfail");
    }

    // Looks at the last answer record, so the same check serves a direct answer and a CNAME chain,
    // where the address comes after all the aliases. A test that cares about the earlier records
    // checks them itself.
    static void expect_address(const answer &a, const std::string &owner, const bytes &rdata) {
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), kRcodeNoError);
        EXPECT_TRUE(a.aa());
        ASSERT_FALSE(a.r.answers.empty());
        EXPECT_EQ(a.r.answers.back().owner, owner);
        EXPECT_EQ(a.r.answers.back().rdata, rdata);
        EXPECT_EQ(a.delta, kLocal);
        EXPECT_EQ(a.outcome_text(), "local");
    }
};

TEST_F(Query, MalformedMessagesGetFormerrOrNothing) {
    const bytes good = make_query("host.home.arpa", kTypeA, {.id = 0xBEEF, .flags = kFlagRd});
    struct bad_case {
        const char *what;
        bytes msg;
        int32_t len;
    };
    bytes qr = good;
    // Byte 2 is the upper half of the flags word and its top bit is QR. Setting it turns the good
    // query into a response, and answering responses could make two servers reply to each other
    // without end.
    qr[2] |= 0x80;
    const bytes no_question = qv_test::header_bytes(0xBEEF, kFlagRd, 0);
    // Names whose text form would stand for another name.
    bytes nul_in_label = make_query("ab.home.arpa", kTypeA, {.id = 0xBEEF, .flags = kFlagRd});
    // The header takes 12 bytes, byte 12 is the label length 2, byte 13 is 'a' and byte 14 is 'b'.
    // Overwriting 'b' leaves the lengths valid, so only a check of the label's content can reject
    // the name.
    nul_in_label[14] = '\0';
    bytes dot_in_label = nul_in_label;
    dot_in_label[14] = '.';
    std::string long_name;  // 4 labels of 63 and one of 1: 257 octets on the wire
    for (int i = 0; i < 4; ++i) long_name += std::string(63, 'a' + i) + ".";
    long_name += "b";
    const std::vector<bad_case> cases = {
        {"11 bytes", bytes(good.begin(), good.begin() + 11), -1},
        {"QR set: a response is never answered", qr, -1},
        {"QR set, header only", bytes(qr.begin(), qr.begin() + 12), -1},
        {"QDCOUNT 0", no_question, 12},
        {"question cut short", bytes(good.begin(), good.end() - 1), 12},
        {"NUL inside a label", nul_in_label, 12},
        {"dot inside a label", dot_in_label, 12},
        {"name over 255 octets",
         make_query(long_name, kTypeA, {.id = 0xBEEF, .flags = kFlagRd}), 12},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        const answer a = ask(c.msg);
        EXPECT_EQ(a.len, c.len);
        // Holds for the cases with no reply too: a message that gets silence still adds one to
        // failures.
        EXPECT_EQ(a.delta, kFormerr) << "queries_total is not counted";
        EXPECT_EQ(a.outcome_text(), "servfail");
        if (c.len == 12) {
            // 0x8101 is QR, the RD bit copied from the query, and RCODE 1. The ID comes back, but
            // QDCOUNT is 0 because the question is not echoed.
            EXPECT_EQ(a.raw, qv_test::header_bytes(0xBEEF, 0x8101, 0));
        }
    }
    uint8_t reply[kMessageCap];
    EXPECT_EQ(handle_query(no_question.data(), 12, reply, kMessageCap, nullptr), 12)
        << "the outcome is optional";
}

// The longest name that fits the wire limit is still answered.
TEST_F(Query, NameOf255OctetsIsAnswered) {
    // Counted with one length byte per label: 3 times 64 is 192, 52 more make 244, "home" and
    // "arpa" add 5 each for 254, and the root byte makes 255. One more letter would put the name
    // over the limit.
    std::string label_part;  // 3 labels of 63, one of 51, then home.arpa: 255 octets
    for (int i = 0; i < 3; ++i) label_part += std::string(63, 'a' + i) + ".";
    label_part += std::string(51, 'd');
    add({label_part.c_str(), kTypeA, "192.0.2.1"});
    const std::string name = label_part + ".home.arpa";
    ASSERT_EQ(qv_test::wire_name(name).size(), 255u);
    expect_address(ask(name, kTypeA), name, ipv4("192.0.2.1"));
}

TEST_F(Query, OtherOpcodesGetNotimpWithTheirOpcodeAndQuestion) {
    add({"host", kTypeA, "192.0.2.1"});
    struct opcode_case {
        const char *what;
        uint16_t opcode;
    };
    const opcode_case cases[] = {
        {"IQUERY", 1}, {"STATUS", 2}, {"NOTIFY", 4}, {"UPDATE", 5}, {"unassigned 15", 15},
    };
    for (const opcode_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The opcode sits in bits 11 to 14 of the flags. UPDATE gives 5 << 11 = 0x2800, with RD
        // 0x2900, and the reply is then expected to be 0xA904: QR, the same opcode and RD, and
        // RCODE 4.
        const uint16_t flags = static_cast<uint16_t>(c.opcode << 11) | kFlagRd;
        // The capital H shows whether the question is copied as it came or rebuilt from a
        // lower-cased name.
        const bytes query = make_query("Host.home.arpa", kTypeA, {.id = 0x4242, .flags = flags});
        const answer a = ask(query);
        // Nothing follows the echoed question, so the reply is exactly as long as the query.
        ASSERT_EQ(a.len, static_cast<int32_t>(query.size()));
        EXPECT_EQ(a.r.hdr.id, 0x4242);
        EXPECT_EQ(a.r.hdr.flags, kFlagQr | flags | kRcodeNotImp) << "no AA, opcode kept";
        EXPECT_EQ(a.r.hdr.qdcount, 1);
        EXPECT_EQ(std::string(a.raw.begin() + 12, a.raw.end()),
                  std::string(query.begin() + 12, query.end()))
            << "the question as sent";
        EXPECT_TRUE(a.r.answers.empty() && a.r.authority.empty());
        EXPECT_EQ(a.delta, kTurnedAway);
        EXPECT_EQ(a.outcome_text(), "servfail");
    }
    // Without a question that reads, the reply is the header alone.
    const bytes bare = qv_test::header_bytes(7, 5 << 11, 0);
    const answer a = ask(bare);
    EXPECT_EQ(a.raw, qv_test::header_bytes(7, kFlagQr | (5 << 11) | kRcodeNotImp, 0));
    // The RCODE is NOTIMP, yet the counters are those of a format error: without a readable
    // question the message does not count towards queries_total.
    EXPECT_EQ(a.delta, kFormerr);
}

TEST_F(Query, ClassesOtherThanInAndAnyAreRefused) {
    add({"host", kTypeA, "192.0.2.1"});
    struct class_case {
        const char *what;
        uint16_t qclass;
        bool answered;
    };
    const class_case cases[] = {
        {"IN", 1, true}, {"ANY", 255, true}, {"CHAOS", kClassCh, false},
        {"HESIOD", 4, false}, {"NONE", 254, false}, {"class 0", 0, false},
    };
    for (const class_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Name and type are the same in each case and match a record, so the class alone decides
        // between an answer and REFUSED.
        const bytes query = make_query("host.home.arpa", kTypeA, {.flags = kFlagRd, .qclass = c.qclass});
        const answer a = ask(query);
        if (c.answered) {
            expect_address(a, "host.home.arpa", ipv4("192.0.2.1"));
            // A query for class ANY gets its records back as IN, the class they have in the zone,
            // and not as the class that was asked for.
            EXPECT_EQ(a.r.answers[0].rclass, 1) << "records are IN";
            continue;
        }
        ASSERT_EQ(a.len, static_cast<int32_t>(query.size()));
        EXPECT_EQ(a.r.hdr.flags, kFlagQr | kFlagRd | kRcodeRefused) << "no AA";
        // A refused question is echoed with its own class, so the client can match the reply to
        // what it sent.
        EXPECT_EQ(a.r.question.qclass, c.qclass);
        EXPECT_TRUE(a.r.answers.empty() && a.r.authority.empty());
        EXPECT_EQ(a.delta, kTurnedAway);
        EXPECT_EQ(a.outcome_text(), "servfail");
    }
}

TEST_F(Query, ApexAnswerWithFlagsAndTheClientsLetterCase) {
    add({"@", kTypeA, "192.0.2.7", "", 120});
    struct apex_case {
        const char *qname;
        uint16_t query_flags;
        int32_t upstreams;
        uint16_t reply_flags;
    };
    // 0x8400 is QR and AA. 0x8580 adds RD (0x0100), copied from the query, and RA (0x0080), which
    // the case with upstreams expects.
    const apex_case cases[] = {
        {"home.arpa", 0, 0, 0x8400},
        {"HOME.Arpa", 0, 0, 0x8400},
        {"home.arpa", kFlagRd, 2, 0x8580},
    };
    for (const apex_case &c : cases) {
        SCOPED_TRACE(c.qname);
        g_upstream_count = c.upstreams;
        const bytes query = make_query(c.qname, kTypeA, {.id = 0x5151, .flags = c.query_flags});
        const answer a = ask(query);
        expect_address(a, "home.arpa", ipv4("192.0.2.7"));
        // Compares the whole header in one go: one question, one answer, and both other sections
        // empty.
        EXPECT_EQ(bytes(a.raw.begin(), a.raw.begin() + 12),
                  qv_test::header_bytes(0x5151, c.reply_flags, 1, 1, 0, 0));
        EXPECT_EQ(bytes(a.raw.begin() + 12, a.raw.begin() + a.r.question.end),
                  bytes(query.begin() + 12, query.end()))
            << "question echoed as sent";
        EXPECT_EQ(a.r.answers[0].owner, "home.arpa") << "answer owner in lower case";
        EXPECT_EQ(a.r.answers[0].ttl, 120u);
        EXPECT_EQ(a.r.answers[0].rclass, 1);
    }
}

TEST_F(Query, SplitHorizonGivesInternalAddressToPrivateClients) {
    add({"host", kTypeA, "192.0.2.1", "10.20.30.40"});
    struct client_case {
        const char *client;  // null: TCP, no address
        const char *expected;
    };
    const client_case cases[] = {
        {"10.9.9.9", "10.20.30.40"},    {"172.16.0.1", "10.20.30.40"},
        {"172.31.255.255", "10.20.30.40"}, {"192.168.0.7", "10.20.30.40"},
        {"127.0.0.1", "10.20.30.40"},   {"172.32.0.1", "192.0.2.1"},
        {"172.15.255.255", "192.0.2.1"}, {"192.169.0.1", "192.0.2.1"},
        {"11.0.0.1", "192.0.2.1"},      {nullptr, "192.0.2.1"},
    };
    for (const client_case &c : cases) {
        SCOPED_TRACE(c.client ? c.client : "no client address");
        sockaddr_in sa{};
        if (c.client) sa = client_at(c.client);
        expect_address(ask("host.home.arpa", kTypeA, c.client ? &sa : nullptr), "host.home.arpa",
                       ipv4(c.expected));
    }
}

TEST_F(Query, InternalTextIsTheOnlyOneTriedForPrivateClients) {
    add_all({{"plain", kTypeA, "192.0.2.1"},
             {"broken", kTypeA, "192.0.2.1", "not-an-address"},
             {"six", kTypeAaaa, "2001:db8::1", "10.0.0.9"}});
    const sockaddr_in inside = client_at("10.0.0.1");
    const sockaddr_in outside = client_at("198.51.100.1");

    expect_address(ask("plain.home.arpa", kTypeA, &inside), "plain.home.arpa",
                   ipv4("192.0.2.1"));
    // The internal text is chosen for this client and does not convert. There is no falling back
    // to the public address, which would show an inside client the outside view. As the name has
    // no other A record, the query goes to the forwarding path.
    expect_forwarded(ask_rd("broken.home.arpa", kTypeA, &inside));
    expect_address(ask("broken.home.arpa", kTypeA, &outside), "broken.home.arpa",
                   ipv4("192.0.2.1"));

    uint8_t six[16];
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", six), 1);
    // The internal text of an AAAA record has no effect: the inside client gets the same IPv6
    // address that the record gives to everyone.
    expect_address(ask("six.home.arpa", kTypeAaaa, &inside), "six.home.arpa",
                   bytes(six, six + 16));
}

// Every record of the name and type, in table order, a record written
// twice once; the split horizon is per record, and a record whose chosen
// address does not convert is left out of its RRset.
TEST_F(Query, EveryRecordOfTheTypeAnswersInTableOrder) {
    add_all({{"host", kTypeAaaa, "2001:db8::1"},
             {"host", kTypeA, "192.0.2.1"},
             {"host", kTypeA, "192.0.2.2", "10.0.0.2"},
             {"host", kTypeA, "192.0.2.1"},
             {"host", kTypeA, "192.0.2.3", "no-address"},
             {"host", kTypeA, "no-address"},
             {"alias", kTypeCname, "host"}});
    const sockaddr_in lan = client_at("192.168.1.20");
    struct rrset_case {
        const char *what;
        const char *qname;
        const sockaddr_in *client;
        std::vector<bytes> addresses;
    };
    const std::vector<rrset_case> cases = {
        {"public client", "host.home.arpa", nullptr,
         {ipv4("192.0.2.1"), ipv4("192.0.2.2"), ipv4("192.0.2.3")}},
        {"private client: internal addresses where set", "host.home.arpa", &lan,
         {ipv4("192.0.2.1"), ipv4("10.0.0.2")}},
        {"through a CNAME", "alias.home.arpa", nullptr,
         {ipv4("192.0.2.1"), ipv4("192.0.2.2"), ipv4("192.0.2.3")}},
    };
    for (const rrset_case &c : cases) {
        SCOPED_TRACE(c.what);
        const answer a = ask(make_query(c.qname, kTypeA), c.client);
        ASSERT_GT(a.len, 0);
        std::vector<bytes> addresses;
        for (const qv_test::decoded_record &rr : a.r.answers) {
            // Skips the CNAME that comes first in the alias case, so one list of addresses serves
            // the direct and the chained query.
            if (rr.type != kTypeA) continue;
            EXPECT_EQ(rr.owner, "host.home.arpa");
            addresses.push_back(rr.rdata);
        }
        EXPECT_EQ(addresses, c.addresses);
        // The count in the header has to match the records really written. If a dropped record
        // were still counted, a client would read past the end of the section.
        EXPECT_EQ(a.r.hdr.ancount, a.r.answers.size());
        EXPECT_EQ(a.delta, kLocal);
    }
}

// rrset-order cyclic: each query starts the RRset one record further on, so
// every record comes first in turn; fixed keeps the table order.
TEST_F(Query, RrsetOrderCyclicTurnsTheSetForEachQuery) {
    add_all({{"pool", kTypeA, "192.0.2.1"},
             {"pool", kTypeA, "192.0.2.2"},
             {"pool", kTypeA, "192.0.2.3"}});
    // The last byte of the first address of three answers, sorted.
    const auto firsts = [] {
        // The results are sorted because the turn may start anywhere: three queries in a row have
        // to show each address once, whichever comes first. A reply that is skipped makes the list
        // shorter, so the comparison with three values fails as well.
        std::vector<int> out;
        for (int i = 0; i < 3; ++i) {
            const answer a = ask("pool.home.arpa", kTypeA);
            EXPECT_EQ(a.r.answers.size(), 3u);
            if (a.r.answers.empty()) continue;
            const bytes &first = a.r.answers[0].rdata;
            if (first.size() != 4 || first[0] != 192 || first[1] != 0 || first[2] != 2) {
                ADD_FAILURE() << "the first record is no address of the pool";
                continue;
            }
            out.push_back(first.back());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<int> every = {1, 2, 3};
    // This runs before the option is set, so it pins the default: three queries, and each starts
    // with 192.0.2.1.
    EXPECT_EQ(firsts(), std::vector<int>(3, 1)) << "fixed by default";
    // The option is set first and serving begun after it, and at the end serving is ended before
    // the options are reset. Keep this order: later tests depend on the default order being back.
    ASSERT_EQ(set_server_option("rrset-order", "cyclic"), 0);
    options_begin_serving();
    EXPECT_EQ(firsts(), every);
    const answer turned = ask("pool.home.arpa", kTypeA);
    ASSERT_EQ(turned.r.answers.size(), 3u);
    // Turned, not shuffled: the table order goes on from the first.
    const auto at = [&](size_t i) { return turned.r.answers[i].rdata.back(); };
    // The step after the last address wraps round: 1 goes to 2, 2 to 3, and 3 % 3 + 1 is 1 again.
    // An answer that starts at 2 has to read 2, 3, 1.
    EXPECT_EQ(at(1), at(0) % 3 + 1);
    EXPECT_EQ(at(2), at(1) % 3 + 1);
    options_end_serving();
    options_reset_all();
    // An unknown value is turned down with -1 when it is set, not when serving begins.
    EXPECT_EQ(set_server_option("rrset-order", "random"), -1);
}

// An RRset longer than a UDP reply is cut to whole records with TC, so the
// client asks again over TCP, where it goes whole.
TEST_F(Query, RrsetLongerThanAUdpReplyIsCutToWholeRecords) {
    // An A record takes at least 16 bytes: a 2-byte pointer for the owner, 10 fixed bytes and the
    // 4-byte address. Forty of them need 640 bytes or more, well over the 512 of a plain UDP reply
    // but far below the message buffer.
    for (int i = 0; i < 40; ++i) {
        add({"pool", kTypeA, ("192.0.2." + std::to_string(i + 1)).c_str()});
    }
    const answer whole = ask("pool.home.arpa", kTypeA);
    ASSERT_EQ(whole.r.answers.size(), 40u);
    EXPECT_GT(whole.len, kUdpReplyLimit);
    EXPECT_EQ(whole.r.hdr.flags & kFlagTc, 0);
    // The cut works in place and changes the header, so it is done on a copy.
    bytes cut = whole.raw;
    cut.resize(static_cast<size_t>(dns_truncate_for_udp(cut.data(), whole.len, kUdpReplyLimit)));
    const decoded_reply r = qv_test::decode_reply(cut);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.hdr.flags & kFlagTc, 0);
    ASSERT_GT(r.answers.size(), 0u);
    ASSERT_LT(r.answers.size(), 40u);
    // The addresses are numbered in table order, so if n records remain the last one has to be
    // 192.0.2.n. This shows that the cut took records off the end and left none half written.
    EXPECT_EQ(r.answers.back().rdata, ipv4(("192.0.2." + std::to_string(r.answers.size())).c_str()));
}

TEST_F(Query, NegativeAnswersCarryTheSoa) {
    struct negative_case {
        const char *what;
        std::vector<rec_def> zone;
        const char *qname;
        uint16_t qtype;
        uint16_t rcode;
        counts delta;
        const char *outcome;
    };
    const std::vector<rec_def> host_a = {{"host", kTypeA, "192.0.2.1"}};
    const std::vector<rec_def> apex_a = {{"@", kTypeA, "192.0.2.1"}};
    // The line between NXDOMAIN and NODATA is whether the name exists, and a name exists when a
    // record lies at it or below it. With only a.b in the table, b exists without records and
    // gives NOERROR. The match is by whole labels, so the record "ab" does not make "b" exist.
    const std::vector<negative_case> cases = {
        {"name under D without records", host_a, "nothere.home.arpa", kTypeA, kRcodeNxDomain,
         kNegative, "nxdomain"},
        {"AAAA of an A-only name", host_a, "host.home.arpa", kTypeAaaa, kRcodeNoError, kLocal,
         "local"},
        {"empty table, D: the apex always exists", {}, "home.arpa", kTypeA, kRcodeNoError,
         kLocal, "local"},
        {"empty table, name under D", {}, "x.home.arpa", kTypeA, kRcodeNxDomain, kNegative,
         "nxdomain"},
        {"D without an @ record", host_a, "home.arpa", kTypeA, kRcodeNoError, kLocal, "local"},
        {"MX at the apex", apex_a, "home.arpa", kTypeMx, kRcodeNoError, kLocal, "local"},
        {"empty non-terminal", {{"a.b", kTypeA, "192.0.2.1"}}, "b.home.arpa", kTypeA,
         kRcodeNoError, kLocal, "local"},
        {"empty non-terminal two labels up", {{"a.b.c", kTypeA, "192.0.2.1"}}, "c.home.arpa",
         kTypeAaaa, kRcodeNoError, kLocal, "local"},
        {"a label that only ends like a parent", {{"ab", kTypeA, "192.0.2.1"}}, "b.home.arpa",
         kTypeA, kRcodeNxDomain, kNegative, "nxdomain"},
        {"below an existing name", host_a, "x.host.home.arpa", kTypeA, kRcodeNxDomain,
         kNegative, "nxdomain"},
        {"empty non-terminal, type CNAME", {{"a.b", kTypeA, "192.0.2.1"}}, "b.home.arpa",
         kTypeCname, kRcodeNoError, kLocal, "local"},
    };
    for (const negative_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Empties the table that the last case filled. The two cases with an empty zone depend on
        // it.
        qv_test::reset_zone();
        add_all(c.zone);
        const answer a = ask(c.qname, c.qtype);
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), c.rcode);
        EXPECT_TRUE(a.aa());
        EXPECT_EQ(a.r.hdr.ancount, 0);
        // The SOA tells a resolver how long it may remember the negative answer, so NODATA and
        // NXDOMAIN both have to carry it.
        ASSERT_EQ(a.r.authority.size(), 1u);
        EXPECT_EQ(a.r.authority[0].type, kTypeSoa);
        EXPECT_EQ(a.r.authority[0].owner, "home.arpa");
        EXPECT_EQ(a.delta, c.delta);
        EXPECT_EQ(a.outcome_text(), c.outcome);
    }
}

TEST_F(Query, ScopeOfTheZone) {
    // The second record is written with a full name outside home.arpa. It is found only by that
    // exact name and does not make the server answer for the rest of example.org.
    add_all({{"host", kTypeA, "192.0.2.1"}, {"www.example.org", kTypeA, "192.0.2.9"}});
    // A full name outside D is served only when a record has exactly that
    // name and the name has a dot.
    expect_address(ask("www.example.org", kTypeA), "www.example.org", ipv4("192.0.2.9"));
    expect_address(ask("WWW.Example.ORG", kTypeA), "www.example.org", ipv4("192.0.2.9"));

    struct outside_case {
        const char *what;
        const char *qname;
    };
    // "host" is the key of a record, but as a question it is a one-label name outside the zone.
    // The last two cases end in the text "home.arpa" or "arpa" without a label border before the
    // domain, so comparing the ends of the strings is not enough.
    const outside_case cases[] = {
        {"single label that is a record name", "host"},
        {"outside name without a record", "ftp.example.org"},
        {"root", ""},
        {"D behind a prefix without a dot", "xhome.arpa"},
        {"D as a suffix of a longer label", "host.xhome.arpa"},
    };
    for (const outside_case &c : cases) {
        SCOPED_TRACE(c.what);
        expect_forwarded(ask_rd(c.qname, kTypeA));
    }
}

TEST_F(Query, CnameChainToAnAddress) {
    struct chain_case {
        const char *value;
        const char *final_key;
        const char *final_owner;
    };
    // Four spellings of a target: plain, with the final dot, in mixed case, and the domain itself.
    // Each has to be reduced to the same form before the lookup, or the chain would stop at a name
    // that does exist.
    const chain_case cases[] = {
        {"host.home.arpa", "host", "host.home.arpa"},
        {"host.home.arpa.", "host", "host.home.arpa"},
        {"HOST.Home.ARPA", "host", "host.home.arpa"},
        {"home.arpa", "@", "home.arpa"},
    };
    for (const chain_case &c : cases) {
        SCOPED_TRACE(c.value);
        qv_test::reset_zone();
        // The alias has a TTL of 77, different from the default of 60, so the check below shows
        // that the CNAME goes out with its own TTL.
        add_all({{"alias", kTypeCname, c.value, "", 77}, {c.final_key, kTypeA, "192.0.2.1"}});
        const answer a = ask("alias.home.arpa", kTypeA);
        expect_address(a, c.final_owner, ipv4("192.0.2.1"));
        ASSERT_EQ(a.r.answers.size(), 2u);
        const qv_test::decoded_record &cname = a.r.answers[0];
        EXPECT_EQ(cname.owner, "alias.home.arpa");
        EXPECT_EQ(cname.type, kTypeCname);
        EXPECT_EQ(cname.ttl, 77u);
        EXPECT_EQ(cname.rdata, wire_name(c.final_owner)) << "normalised, uncompressed target";
    }
}

TEST_F(Query, CnameChainEndingAtANameWithoutTheType) {
    add_all({{"alias", kTypeCname, "host.home.arpa"}, {"host", kTypeA, "192.0.2.1"}});
    // The chain ends at a name that exists but has no record of the type. The reply keeps the
    // CNAME as its answer and adds the SOA for the missing type at the end of the chain.
    for (uint16_t qtype : {kTypeAaaa, kTypeMx}) {
        SCOPED_TRACE(qtype);
        const answer a = ask("alias.home.arpa", qtype);
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), kRcodeNoError);
        EXPECT_TRUE(a.aa());
        ASSERT_EQ(a.r.answers.size(), 1u);
        EXPECT_EQ(a.r.answers[0].type, kTypeCname);
        ASSERT_EQ(a.r.authority.size(), 1u);
        EXPECT_EQ(a.r.authority[0].type, kTypeSoa);
        EXPECT_EQ(a.delta, kLocal);
        EXPECT_EQ(a.outcome_text(), "local");
    }
}

// The flags are compared as a whole word, which works only for a query with RD clear. Both
// sections have to be empty: the CNAMEs found before the chain failed are not sent. The outcome is
// "local", unlike the SERVFAIL of a forward, because the fault lies in the zone's own data.
void expect_chain_servfail(const answer &a) {
    ASSERT_GT(a.len, 0);
    EXPECT_EQ(a.r.hdr.flags, 0x8002) << "RCODE 2, no AA";
    EXPECT_EQ(a.r.hdr.ancount, 0);
    EXPECT_EQ(a.r.hdr.nscount, 0);
    EXPECT_EQ(a.delta, kChainServfail);
    EXPECT_EQ(a.outcome_text(), "local");
}

TEST_F(Query, CnameLoopsGiveServfail) {
    struct loop_case {
        const char *what;
        std::vector<rec_def> zone;
    };
    const std::vector<loop_case> cases = {
        {"self", {{"alias", kTypeCname, "alias.home.arpa"}}},
        {"two names", {{"a", kTypeCname, "b.home.arpa"}, {"b", kTypeCname, "a.home.arpa"}}},
        {"loop behind a tail",
         {{"alias", kTypeCname, "a.home.arpa"},
          {"a", kTypeCname, "b.home.arpa"},
          {"b", kTypeCname, "a.home.arpa"}}},
    };
    for (const loop_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_test::reset_zone();
        add_all(c.zone);
        // The question is for the first record of each case. In the last one that is alias, which
        // the loop between a and b never comes back to, so looking only for a return to the first
        // name would not end it.
        expect_chain_servfail(ask(std::string(c.zone[0].name) + ".home.arpa", kTypeA));
    }
}

// c0 -> c1 -> ... -> c<n-1> -> end, and end has an A record.
void add_chain(int cnames) {
    std::vector<qv_test::zone_line> chain;
    for (int i = 0; i < cnames; ++i) {
        const std::string name = std::string("c").append(std::to_string(i));
        // The last alias points at "end" and each other one at its successor. With 3 aliases that
        // is c0 to c1, c1 to c2 and c2 to end.
        const std::string target =
            (i + 1 == cnames ? std::string("end") : std::string("c").append(std::to_string(i + 1))) +
            ".home.arpa";
        chain.push_back({name, kTypeCname, target});
    }
    chain.push_back({"end", kTypeA, "192.0.2.8"});
    // The chain is handed over in one call as a complete zone, so a second call with another
    // length starts from its own list.
    qv_test::set_zone(chain);
}

TEST_F(Query, ChainOfSevenCnamesIsTheLongestAnswered) {
    add_chain(7);
    const answer a = ask("c0.home.arpa", kTypeA);
    expect_address(a, "end.home.arpa", ipv4("192.0.2.8"));
    // Seven aliases and the address. The loop below checks that they stand in the order in which a
    // client follows them.
    ASSERT_EQ(a.r.hdr.ancount, 8);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(a.r.answers[i].owner, std::string("c").append(std::to_string(i)) + ".home.arpa");
    }

    // One alias more and the address is still there, with no loop in between. The length alone
    // turns the answer into the same SERVFAIL that a loop gets.
    add_chain(8);
    expect_chain_servfail(ask("c0.home.arpa", kTypeA));
}

TEST_F(Query, CnameChainsThatEndOutsideOrNowhere) {
    // A target outside the zone is for the client's resolver to follow: the
    // in-zone CNAME records are the answer, with AA, RD set or not. A target
    // in the zone with nothing at or below it is NXDOMAIN with the chain.
    struct end_case {
        const char *what;
        std::vector<rec_def> zone;
        uint16_t flags;
        uint16_t rcode;
        size_t answers;
        size_t authority;
        counts delta;
        const char *outcome;
    };
    const std::vector<rec_def> out = {{"alias", kTypeCname, "www.example.org"}};
    const std::vector<rec_def> via = {{"alias", kTypeCname, "mid.home.arpa"},
                                      {"mid", kTypeCname, "www.example.org."}};
    const std::vector<rec_def> nowhere = {{"alias", kTypeCname, "ghost.home.arpa"}};
    // Leaving the zone gives the aliases alone, with no SOA, since this server cannot say whether
    // the outside name exists. A target inside the zone can be judged here, so it brings an SOA:
    // with NXDOMAIN for ghost, and with NOERROR for b, which exists through a.b.
    const std::vector<end_case> cases = {
        {"target outside D, RD clear", out, 0, kRcodeNoError, 1, 0, kLocal, "local"},
        {"target outside D, RD set", out, kFlagRd, kRcodeNoError, 1, 0, kLocal, "local"},
        {"second link leaves D", via, kFlagRd, kRcodeNoError, 2, 0, kLocal, "local"},
        {"target under D without records", nowhere, kFlagRd, kRcodeNxDomain, 1, 1, kNegative,
         "nxdomain"},
        {"target an empty non-terminal",
         {{"alias", kTypeCname, "b.home.arpa"}, {"a.b", kTypeAaaa, "2001:db8::1"}}, 0,
         kRcodeNoError, 1, 1, kLocal, "local"},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_test::reset_zone();
        add_all(c.zone);
        const answer a = ask(make_query("alias.home.arpa", kTypeA, {.flags = c.flags}));
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), c.rcode);
        EXPECT_TRUE(a.aa());
        ASSERT_EQ(a.r.answers.size(), c.answers);
        // The reply may hold nothing but aliases. An A record here would mean that a target
        // outside the zone had been looked up after all.
        for (const qv_test::decoded_record &rr : a.r.answers) EXPECT_EQ(rr.type, kTypeCname);
        EXPECT_EQ(a.r.answers[0].owner, "alias.home.arpa");
        EXPECT_EQ(a.r.authority.size(), c.authority);
        EXPECT_EQ(a.delta, c.delta);
        EXPECT_EQ(a.outcome_text(), c.outcome);
    }
    // A target with no wire form cannot be written: it goes upstream.
    qv_test::reset_zone();
    // The two dots in a row make an empty label, which only the root may have on the wire. The
    // reply cannot hold such a target, so the alias is treated as if the zone had no answer.
    add({"alias", kTypeCname, "bad..home.arpa"});
    expect_forwarded(ask_rd("alias.home.arpa", kTypeA));
}

// A CNAME target is served whole, as the full name it stands for: without
// any dot it is a name of the zone, with a dot but no final dot it is taken
// as written (absolute). A chain into the zone goes on to the target's
// records. A target that names no name is never served cut.
TEST_F(Query, CnameTargetsAreServedWholeAndReadAgainstTheDomain) {
    using qv_test::name_of_length;
    struct target_case {
        const char *what;
        std::string value;
        std::string served;     // the target in the CNAME record
        std::string final_key;  // a name of the zone with an A record; "" when outside
    };
    const std::string lb = "k8s-ingress-prod-1234567890abcdef.elb.eu-central-1.amazonaws.com";
    // ".home.arpa" has 10 characters, and 243 plus 10 is 253. That is the longest text form of a
    // name: a length byte for the first label and the root byte bring it to 255 octets.
    const std::string deep_key = name_of_length(243);  // 253 chars with the domain
    const target_case cases[] = {
        {"63 chars", name_of_length(63), name_of_length(63), ""},
        {"64 chars", name_of_length(64), name_of_length(64), ""},
        {"200 chars", name_of_length(200), name_of_length(200), ""},
        {"253 chars", name_of_length(253), name_of_length(253), ""},
        {"253 chars and the final dot", name_of_length(253) + ".", name_of_length(253), ""},
        {"a load balancer's name", lb + ".", lb, ""},
        {"relative", "www", "www.home.arpa", "www"},
        {"relative, in capitals", "WWW", "www.home.arpa", "www"},
        {"@ is the domain", "@", "home.arpa", "@"},
        {"dotted without a final dot is absolute", "www.lab", "www.lab", ""},
        {"dotted, ending in the domain", "www.home.arpa", "www.home.arpa", "www"},
        {"253 chars in the zone", deep_key + ".home.arpa.", deep_key + ".home.arpa", deep_key},
    };
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_test::reset_zone();
        add({"alias", kTypeCname, c.value.c_str(), "", 77});
        if (!c.final_key.empty()) add({c.final_key.c_str(), kTypeA, "192.0.2.1"});
        const answer a = ask("alias.home.arpa", kTypeA);
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), kRcodeNoError);
        EXPECT_EQ(a.delta, kLocal);
        // A target outside the zone leaves the CNAME alone in the answer, while one inside it is
        // followed to its address.
        ASSERT_EQ(a.r.answers.size(), c.final_key.empty() ? 1u : 2u);
        EXPECT_EQ(a.r.answers[0].owner, "alias.home.arpa");
        // Compares the whole target in wire form, so a name cut short by even one character fails.
        EXPECT_EQ(a.r.answers[0].rdata, wire_name(c.served));
        if (!c.final_key.empty()) expect_address(a, c.served, ipv4("192.0.2.1"));
    }
    // Not names: over 255 octets, or a label over 63 bytes. Never served
    // cut; the query goes upstream, like one for a target with no wire form.
    for (const std::string &bad : {name_of_length(254), name_of_length(254) + ".",
                                   std::string(64, 'r')}) {
        // The three sizes are 254, 255 and 64: one character over the longest name, the same with
        // a final dot, which does not count, and a single label one byte over the limit of 63.
        SCOPED_TRACE(bad.size());
        qv_test::reset_zone();
        add({"alias", kTypeCname, bad.c_str()});
        expect_forwarded(ask_rd("alias.home.arpa", kTypeA));
    }
}

// The longest chain of the longest names: a 253-char question and seven
// CNAMEs to 253-char targets, then the address. Each record after the first
// is owned by the target written just before it, as a pointer to it, so the
// reply fits in 4096 bytes (in full it would take 4180); over UDP it is cut
// to whole records with TC.
TEST_F(Query, ChainOfLongNamesFitsTheMessageAndIsCutWholeForUdp) {
    using qv_test::name_of_length;
    std::vector<std::string> keys;  // 243 chars each: 253 with ".home.arpa"
    for (char letter = 'a'; letter <= 'h'; ++letter) keys.push_back(name_of_length(243, letter));
    std::vector<std::string> targets;
    for (size_t i = 1; i < keys.size(); ++i) targets.push_back(keys[i] + ".home.arpa");
    // Eight names give seven links: name i points at name i + 1, and only the last has an address.
    // This is the longest chain that is answered and the longest name at the same time.
    for (size_t i = 0; i + 1 < keys.size(); ++i) add({keys[i].c_str(), kTypeCname, targets[i].c_str()});
    add({keys.back().c_str(), kTypeA, "192.0.2.8"});

    const std::string question = keys[0] + ".home.arpa";
    const answer a = ask(question, kTypeA);
    expect_address(a, targets.back(), ipv4("192.0.2.8"));
    ASSERT_EQ(a.r.answers.size(), 8u);
    EXPECT_LE(a.len, kMessageCap);
    for (size_t i = 0; i < targets.size(); ++i) {
        SCOPED_TRACE(i);
        // The owners have to read as full names after decoding, which checks that each pointer
        // leads to the target written just before it and not to some other name.
        EXPECT_EQ(a.r.answers[i].owner, i == 0 ? question : targets[i - 1]);
        EXPECT_EQ(a.r.answers[i].rdata, wire_name(targets[i]));
    }
    const answer nodata = ask(question, kTypeAaaa);
    // The same chain for a type the last name does not have: the seven aliases stay, and the SOA
    // still fits in behind them.
    EXPECT_EQ(nodata.r.answers.size(), 7u);
    ASSERT_EQ(nodata.r.authority.size(), 1u);
    EXPECT_EQ(nodata.r.authority[0].type, kTypeSoa);

    for (const int32_t limit : {kUdpReplyLimit, static_cast<int32_t>(kEdnsPayload)}) {
        SCOPED_TRACE(limit);
        // Each limit needs a fresh copy of the whole reply, as the cut of the pass before has
        // shortened its own.
        bytes cut = a.raw;
        cut.resize(static_cast<size_t>(dns_truncate_for_udp(cut.data(), a.len, limit)));
        EXPECT_LE(cut.size(), static_cast<size_t>(limit));
        const decoded_reply r = qv_test::decode_reply(cut);
        ASSERT_TRUE(r.ok);
        EXPECT_NE(r.hdr.flags & kFlagTc, 0);
        // 512 bytes hold the question and no record; 1232 the first two.
        EXPECT_EQ(r.answers.size(), limit == kUdpReplyLimit ? 0u : 2u);
        for (size_t i = 0; i < r.answers.size(); ++i) EXPECT_EQ(r.answers[i].rdata, a.r.answers[i].rdata);
    }
}

// What a resolver asks an authoritative server for beyond A and AAAA: the
// apex SOA and NS, ANY and CNAME, each answered from the zone with AA.
TEST_F(Query, ApexAnyAndCnameQueries) {
    // The AAAA record stands between the two A records on purpose. An ANY answer has to give both
    // A records and then the AAAA, so the sets are kept together and the plain table order is not
    // followed.
    add_all({{"www", kTypeA, "192.0.2.10"},
             {"www", kTypeAaaa, "2001:db8::10"},
             {"www", kTypeA, "192.0.2.11"},
             {"v4", kTypeA, "192.0.2.4"},
             {"alias", kTypeCname, "www.home.arpa"},
             {"a.ent", kTypeA, "192.0.2.30"}});
    struct typed_case {
        const char *what;
        const char *qname;
        uint16_t qtype;
        uint16_t rcode;
        std::vector<uint16_t> answer_types;
        size_t authority;
        counts delta;
    };
    const std::vector<typed_case> cases = {
        {"SOA at the apex", "home.arpa", kTypeSoa, kRcodeNoError, {kTypeSoa}, 0, kLocal},
        {"NS at the apex", "Home.Arpa", kTypeNs, kRcodeNoError, {kTypeNs}, 0, kLocal},
        {"ANY at the apex without @ records", "home.arpa", kTypeAny, kRcodeNoError,
         {kTypeSoa, kTypeNs}, 0, kLocal},
        {"ANY: the A RRset and the AAAA RRset", "www.home.arpa", kTypeAny, kRcodeNoError,
         {kTypeA, kTypeA, kTypeAaaa}, 0, kLocal},
        {"ANY of an A-only name", "v4.home.arpa", kTypeAny, kRcodeNoError, {kTypeA}, 0, kLocal},
        {"ANY of an alias: the CNAME alone", "alias.home.arpa", kTypeAny, kRcodeNoError,
         {kTypeCname}, 0, kLocal},
        {"ANY of an empty non-terminal", "ent.home.arpa", kTypeAny, kRcodeNoError, {}, 1,
         kLocal},
        {"ANY of no name", "ghost.home.arpa", kTypeAny, kRcodeNxDomain, {}, 1, kNegative},
        {"CNAME of an alias: not followed", "alias.home.arpa", kTypeCname, kRcodeNoError,
         {kTypeCname}, 0, kLocal},
        {"CNAME of an address name", "www.home.arpa", kTypeCname, kRcodeNoError, {}, 1, kLocal},
        {"SOA below the apex", "www.home.arpa", kTypeSoa, kRcodeNoError, {}, 1, kLocal},
        {"NS below the apex", "ghost.home.arpa", kTypeNs, kRcodeNxDomain, {}, 1, kNegative},
    };
    for (const typed_case &c : cases) {
        SCOPED_TRACE(c.what);
        const answer a = ask(c.qname, c.qtype);
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), c.rcode);
        EXPECT_TRUE(a.aa());
        // The types are compared as an ordered list, so a record too many, one missing or another
        // order fails. At the apex the SOA has to come before the NS.
        std::vector<uint16_t> types;
        for (const qv_test::decoded_record &rr : a.r.answers) types.push_back(rr.type);
        EXPECT_EQ(types, c.answer_types);
        EXPECT_EQ(a.r.authority.size(), c.authority);
        EXPECT_EQ(a.delta, c.delta);
    }

    const answer ns = ask("home.arpa", kTypeNs);
    ASSERT_EQ(ns.r.answers.size(), 1u);
    EXPECT_EQ(ns.r.answers[0].owner, "home.arpa");
    EXPECT_EQ(ns.r.answers[0].ttl, 60u) << "the SOA's TTL";
    EXPECT_EQ(ns.r.answers[0].rdata, wire_name("ns1.home.arpa")) << "the SOA's MNAME";
    const answer soa = ask("home.arpa", kTypeSoa);
    const answer nodata = ask("www.home.arpa", kTypeSoa);
    ASSERT_EQ(soa.r.answers.size(), 1u);
    ASSERT_EQ(nodata.r.authority.size(), 1u);
    EXPECT_EQ(soa.r.answers[0].rdata, nodata.r.authority[0].rdata)
        << "the same SOA as in negative answers";
    const answer any = ask("www.home.arpa", kTypeAny);
    ASSERT_EQ(any.r.answers.size(), 3u);
    EXPECT_EQ(any.r.answers[0].rdata, ipv4("192.0.2.10"));
    EXPECT_EQ(any.r.answers[1].rdata, ipv4("192.0.2.11"));

    // Through a chain to the apex.
    add({"apexalias", kTypeCname, "home.arpa"});
    // The alias is followed for SOA as it is for addresses, so the reply holds the CNAME and then
    // the SOA of the domain.
    const answer chained = ask("apexalias.home.arpa", kTypeSoa);
    ASSERT_EQ(chained.r.answers.size(), 2u);
    EXPECT_EQ(chained.r.answers[1].type, kTypeSoa);
}

TEST_F(Query, NamesOutsideTheZoneNeedRdToBeForwarded) {
    // RD clear (a resolver asking an authoritative server): REFUSED, never
    // forwarded. RD set: the forwarding path (SERVFAIL with no upstream).
    const answer refused = ask(make_query("www.example.org", kTypeA, {.flags = 0}));
    ASSERT_GT(refused.len, 0);
    EXPECT_EQ(refused.rcode(), kRcodeRefused);
    EXPECT_FALSE(refused.aa());
    EXPECT_EQ(refused.r.hdr.qdcount, 1);
    EXPECT_EQ(refused.delta, kTurnedAway);
    EXPECT_EQ(refused.outcome_text(), "servfail");
    expect_forwarded(ask_rd("www.example.org", kTypeA));

    // The same with an upstream configured: RD clear still never gets there.
    g_upstream_count = 1;
    uint8_t reply[kMessageCap];
    dns_question q;
    const bytes rd_clear = make_query("www.example.org", kTypeA);
    // answer_query is called directly because handle_query turns a forward into a SERVFAIL. Only
    // the action shows whether the query would really be handed to an upstream.
    const query_result r = answer_query(rd_clear.data(), static_cast<int32_t>(rd_clear.size()),
                                        reply, kMessageCap, nullptr, q);
    EXPECT_EQ(r.action, query_action::send);
    const bytes rd_set = make_query("www.example.org", kTypeA, {.flags = kFlagRd});
    const query_result f = answer_query(rd_set.data(), static_cast<int32_t>(rd_set.size()),
                                        reply, kMessageCap, nullptr, q);
    EXPECT_EQ(f.action, query_action::forward);
    // Puts the count back to the value that SetUp gives it.
    g_upstream_count = 0;
}

// recursion-allow: a client outside it gets REFUSED for a name the zone
// cannot answer, with RD set and an upstream configured, and never reaches
// the cache or the forwarding path; RA is only in replies to the clients
// that may recurse. (The clients are addresses in memory: nothing is sent.)
TEST_F(Query, RecursionOnlyForClientsInRecursionAllow) {
    add({"www", kTypeA, "192.0.2.10"});
    g_upstream_count = 1;
    const auto client = [](const char *text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    };
    const struct {
        const char *setting;  // recursion-allow; null: the default
        const char *client;
        bool allowed;
    } cases[] = {
        {nullptr, "127.0.0.2", true},         {nullptr, "198.51.100.7", false},
        {"127.0.0.1/32", "127.0.0.2", false}, {"none", "127.0.0.1", false},
        {"any", "198.51.100.7", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "default") + " " + c.client);
        // Each pass sets the option, with null to go back to the default, then begins and ends
        // serving before it asks. The next pass can then change the option again while nothing is
        // being served.
        ASSERT_EQ(dns_set_option("recursion-allow", c.setting), 0);
        options_begin_serving();
        options_end_serving();
        const sockaddr_in from = client(c.client);
        const bytes outside = make_query("www.example.org", kTypeA, {.flags = kFlagRd});
        uint8_t reply[kMessageCap];
        dns_question q;
        const query_result r = answer_query(outside.data(), static_cast<int32_t>(outside.size()),
                                            reply, kMessageCap, &from, q);
        if (c.allowed) {
            EXPECT_EQ(r.action, query_action::forward);
        } else {
            ASSERT_EQ(r.action, query_action::send);
            // answer_query has shown that the query is not forwarded. The same query now goes
            // through handle_query to check the finished reply and the counters.
            const answer refused = ask(outside, &from);
            EXPECT_EQ(refused.rcode(), kRcodeRefused);
            EXPECT_EQ(refused.r.hdr.flags & kFlagRa, 0);
            EXPECT_EQ(refused.delta, kTurnedAway);
        }
        const answer local = ask_rd("www.home.arpa", kTypeA, &from);
        // The list limits recursion only: a client outside it still gets the names of the zone,
        // even with RD set.
        expect_address(local, "www.home.arpa", ipv4("192.0.2.10"));
        EXPECT_EQ((local.r.hdr.flags & kFlagRa) != 0, c.allowed) << "RA only for who may recurse";
        // The header claims two questions, which is a format error for any client. RA has to
        // follow the client in error replies as well, not only in answers.
        const answer formerr = ask(make_query("www.home.arpa", kTypeA, {.qdcount = 2}), &from);
        EXPECT_EQ((formerr.r.hdr.flags & kFlagRa) != 0, c.allowed);
    }
    options_reset_all();
    g_upstream_count = 0;
}

TEST_F(Query, TwoQuestionsAreAFormatError) {
    // RFC 9619: QDCOUNT is 1 in a query; the second question is never read.
    add({"host", kTypeA, "192.0.2.1"});
    bytes two = make_query("host.home.arpa", kTypeA, {.qdcount = 2});
    const bytes second = make_query("other.home.arpa", kTypeA);
    // The first 12 bytes of the second message are its header and are left out, so that its
    // question stands directly behind the first one.
    two.insert(two.end(), second.begin() + 12, second.end());
    const answer a = ask(two);
    ASSERT_EQ(a.len, 12);
    EXPECT_EQ(a.rcode(), kRcodeFormErr);
    // The count is wrong, but the first question does read, so this counts as a query. That sets
    // it apart from the malformed messages, which leave total at 0. The reply is still a bare
    // header.
    EXPECT_EQ(a.delta, kTurnedAway);
    EXPECT_EQ(a.outcome_text(), "servfail");
}

// The query for host.home.arpa A with one more record in its additional
// section.
bytes with_additional(const bytes &query, const bytes &rr, uint16_t arcount = 1) {
    bytes out = query;
    out.insert(out.end(), rr.begin(), rr.end());
    // ARCOUNT is the last of the six 16-bit fields of the header, at bytes 10 and 11.
    write_u16(out.data() + 10, arcount);
    return out;
}

// An OPT record uses the ordinary fields in another way: the class holds the sender's payload
// size, and the TTL holds the extended RCODE, the version and the flags. The default owner is the
// single root byte, the only one allowed, and the RDATA is empty.
bytes opt_record(uint16_t payload, uint32_t ttl, const bytes &owner = {0}) {
    bytes out = owner;
    qv_test::put_u16(out, kTypeOpt);
    qv_test::put_u16(out, payload);
    qv_test::put_u32(out, ttl);
    qv_test::put_u16(out, 0);
    return out;
}

TEST_F(Query, EdnsRulesForEveryKindOfReply) {
    add_all({{"host", kTypeA, "192.0.2.1"}, {"loop", kTypeCname, "loop.home.arpa"}});
    const bytes host_a = make_query("host.home.arpa", kTypeA, {.id = 0x6161, .flags = kFlagRd});
    const bytes ghost = make_query("ghost.home.arpa", kTypeA, {.flags = kFlagRd});
    const bytes chaos =
        make_query("host.home.arpa", kTypeA, {.flags = kFlagRd, .qclass = kClassCh});
    const bytes loop = make_query("loop.home.arpa", kTypeA, {.flags = kFlagRd});
    const bytes opt0 = opt_record(4096, 0);
    const bytes opt_do = opt_record(1232, 0x8000);
    struct edns_case {
        const char *what;
        bytes query;
        uint16_t rcode;    // header RCODE
        bool opt;          // the reply carries an OPT record
        uint32_t opt_ttl;  // its extended RCODE, version and flags
        counts delta;
    };
    // In the TTL field 0x8000 is DO, the one flag copied back, so 0x7FFF comes back as 0. BADVERS
    // is 16: the upper part, 1, goes into the top byte of the TTL and the lower part, 0, into the
    // header, which gives 0x01008000 with DO kept. A broken OPT gets FORMERR and no OPT in return.
    const std::vector<edns_case> cases = {
        {"no OPT: none back", host_a, kRcodeNoError, false, 0, kLocal},
        {"OPT: one back", with_additional(host_a, opt0), kRcodeNoError, true, 0, kLocal},
        {"DO copied", with_additional(host_a, opt_do), kRcodeNoError, true, 0x8000, kLocal},
        {"unknown flags dropped", with_additional(host_a, opt_record(512, 0x7FFF)),
         kRcodeNoError, true, 0, kLocal},
        {"NXDOMAIN", with_additional(ghost, opt0), kRcodeNxDomain, true, 0, kNegative},
        {"REFUSED class", with_additional(chaos, opt0), kRcodeRefused, true, 0, kTurnedAway},
        {"chain SERVFAIL", with_additional(loop, opt0), kRcodeServFail, true, 0,
         kChainServfail},
        {"version 1: BADVERS", with_additional(host_a, opt_record(1232, 0x00018000)), 0, true,
         0x01008000, kTurnedAway},
        {"two OPT records", with_additional(with_additional(host_a, opt0), opt0, 2),
         kRcodeFormErr, false, 0, kTurnedAway},
        {"OPT owned by a name", with_additional(host_a, opt_record(1232, 0, wire_name("x"))),
         kRcodeFormErr, false, 0, kTurnedAway},
        {"ARCOUNT with no record", with_additional(host_a, {}), kRcodeFormErr, false, 0,
         kTurnedAway},
    };
    for (const edns_case &c : cases) {
        SCOPED_TRACE(c.what);
        const answer a = ask(c.query);
        ASSERT_GT(a.len, 0);
        EXPECT_EQ(a.rcode(), c.rcode);
        EXPECT_EQ(a.delta, c.delta);
        if (!c.opt) {
            // A client that sent no usable OPT may not understand one, so nothing at all may stand
            // in the additional section.
            EXPECT_TRUE(a.r.additional.empty());
            continue;
        }
        ASSERT_EQ(a.r.additional.size(), 1u);
        const qv_test::decoded_record &opt = a.r.additional[0];
        EXPECT_EQ(opt.owner, "");
        EXPECT_EQ(opt.type, kTypeOpt);
        // The server states its own payload size here and does not repeat the client's, which
        // differs from case to case.
        EXPECT_EQ(opt.rclass, kEdnsPayload);
        EXPECT_EQ(opt.ttl, c.opt_ttl);
        EXPECT_TRUE(opt.rdata.empty());
    }
}

TEST_F(Query, UdpLimitFollowsTheClientsPayloadSize) {
    add({"host", kTypeA, "192.0.2.1"});
    struct limit_case {
        bytes query;
        int32_t limit;
    };
    const bytes q = make_query("host.home.arpa", kTypeA, {.flags = kFlagRd});
    // The limit is the client's size held between 512 and 1232: 4096 comes down to 1232, 900
    // stays, and 100 goes up to 512. Without an OPT it is 512.
    const limit_case cases[] = {
        {q, 512},
        {with_additional(q, opt_record(4096, 0)), 1232},
        {with_additional(q, opt_record(900, 0)), 900},
        {with_additional(q, opt_record(100, 0)), 512},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.limit);
        uint8_t reply[kMessageCap];
        dns_question question;
        const query_result r = answer_query(c.query.data(), static_cast<int32_t>(c.query.size()),
                                            reply, kMessageCap, nullptr, question);
        EXPECT_EQ(r.udp_limit, c.limit);
    }
}

TEST_F(Query, SmallReplyBufferSkipsTheLocalAnswer) {
    add({"host", kTypeA, "192.0.2.1"});
    // One byte under the full message size is enough to skip the local answer, although each of
    // these replies would fit easily. The rule looks at the room offered, not at the room needed.
    const int32_t cap = kMessageCap - 1;

    const answer nx = ask(make_query("ghost.home.arpa", kTypeA), nullptr, cap);
    EXPECT_EQ(nx.rcode(), kRcodeNxDomain);
    EXPECT_EQ(nx.delta, kNegative);

    const answer nodata = ask(make_query("host.home.arpa", kTypeAaaa), nullptr, cap);
    EXPECT_EQ(nodata.rcode(), kRcodeNoError);
    EXPECT_EQ(nodata.r.hdr.nscount, 1);
    EXPECT_EQ(nodata.delta, kNegative) << "the fallback NODATA counts as nxdomain";
    EXPECT_EQ(nodata.outcome_text(), "nxdomain");

    const answer a = ask(make_query("host.home.arpa", kTypeA, {.flags = kFlagRd}), nullptr, cap);
    // The zone has this address, but without the local answer the query takes the same path as a
    // name the server does not know.
    expect_forwarded(a);
}

// A question that uses reserved label lengths (64 to 191) is long on the
// wire while its decoded name is cut to 255 chars "x...x.y...y.home.arpa".
// Padding labels behind it (dropped from the text) set where it ends.
bytes long_question(int32_t end, uint16_t qtype) {
    bytes msg = qv_test::header_bytes(0x0707, 0, 1);
    // Appends one label: the length byte and then the letter c repeated len times. For "home" and
    // "arpa" this only makes room, and the real letters are copied over the last four bytes
    // afterwards.
    const auto label = [&msg](size_t len, char c) {
        msg.push_back(static_cast<uint8_t>(len));
        msg.insert(msg.end(), len, static_cast<uint8_t>(c));
    };
    label(191, 'x');
    label(53, 'y');
    label(4, 'h');
    std::copy_n("home", 4, msg.end() - 4);
    label(4, 'a');
    std::copy_n("arpa", 4, msg.end() - 4);
    // The 5 bytes kept back are the root byte, the type and the class. The four labels end at byte
    // 268, so for an end of 300 the padding is 27: one length byte and 26 letters. Choose end so
    // that no single byte is left over, as that would write a zero length and end the name early.
    int32_t padding = end - static_cast<int32_t>(msg.size()) - 5;
    while (padding > 0) {
        const int32_t len = padding - 1 > 191 ? 191 : padding - 1;
        label(static_cast<size_t>(len), 'p');
        padding -= len + 1;
    }
    // Only the low byte of the type is written, so this works for types below 256. The class is
    // always IN.
    msg.insert(msg.end(), {0, 0, static_cast<uint8_t>(qtype), 0, 1});
    return msg;
}

// A question name longer than 255 octets is a format error, whatever record
// its first 255 characters would find.
TEST_F(Query, OverlongQuestionIsNotAnsweredAsItsCutText) {
    // With the domain behind it this key is exactly the 255-character text that the long question
    // is cut to. If the server looked up the cut text it would find the record, and the checks for
    // FORMERR would fail.
    const std::string key = std::string(191, 'x') + "." + std::string(53, 'y');
    add({key.c_str(), kTypeA, "192.0.2.1"});
    // One question nearly fills the message buffer and one is only a little over the limit for
    // names, so the rejection cannot depend on running out of room.
    for (const int32_t end : {kMessageCap - 16, 300}) {
        SCOPED_TRACE(end);
        const answer a = ask(long_question(end, kTypeA));
        EXPECT_EQ(a.len, 12);
        EXPECT_EQ(a.rcode(), kRcodeFormErr);
        EXPECT_EQ(a.delta, kFormerr);
    }
}

TEST_F(Query, NameUnderZoneGivesItsKey) {
    struct key_case {
        const char *name;
        const char *key;
    };
    const key_case cases[] = {
        {"home.arpa", "@"},          {"HOME.ARPA", "@"},
        {"host.home.arpa", "host"},  {"a.b.HOME.arpa", "a.b"},
        {"x.home.arpa", "x"},        {"xhome.arpa", "xhome.arpa"},
        {".home.arpa", ".home.arpa"}, {"www.example.org", "www.example.org"},
        {"arpa", "arpa"},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The key is filled in beforehand because name_under_zone leaves it alone for a name
        // outside the zone. The expected key is then the name itself.
        std::string_view key = c.name;  // a name outside the zone is its own key
        const bool under = name_under_zone(c.name, "home.arpa", &key);
        EXPECT_EQ(std::string(key), c.key);
        // In the table a name lies under the zone exactly when its key differs from it, so no
        // separate column is needed. ".home.arpa" is not under it: nothing stands before the dot.
        EXPECT_EQ(under, std::string_view(c.key) != c.name);
    }
    const std::string long_name(300, 'n');
    std::string_view key;
    EXPECT_FALSE(name_under_zone(long_name, "home.arpa", &key));
}

// A query sees one whole zone table: while a writer swaps between two
// complete versions under the exclusive lock, every CNAME answer pairs the
// CNAME with the address of the same version.
TEST_F(Query, AnswersNeverMixTwoVersionsOfTheTable) {
    // Both records change in a single set_zone call. Two separate calls would leave a moment when
    // the alias pointed at a name without a record, and the reader would be right to see it.
    const auto write_version = [](int v) {
        qv_test::set_zone({{"alias", kTypeCname, v == 0 ? "one.home.arpa" : "two.home.arpa"},
                           {v == 0 ? "one" : "two", kTypeA, v == 0 ? "192.0.2.1" : "192.0.2.2"}});
    };
    write_version(0);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The low bit of i switches between the versions, beginning with 1, since version 0 is
        // already in place when the thread starts.
        for (int i = 1; !stop.load(); ++i) write_version(i & 1);
    });
    const bytes query = make_query("alias.home.arpa", kTypeA);
    const bytes one = ipv4("192.0.2.1");
    const bytes two = ipv4("192.0.2.2");
    int mixed = 0;
    for (int i = 0; i < 20000; ++i) {
        uint8_t reply[kMessageCap];
        const int32_t len = handle_query(query.data(), static_cast<int32_t>(query.size()), reply,
                                         kMessageCap, nullptr);
        const decoded_reply r = qv_test::decode_message(reply, len);
        const bool consistent = r.ok && r.answers.size() == 2 &&
                                ((r.answers[0].rdata == wire_name("one.home.arpa") &&
                                  r.answers[1].rdata == one) ||
                                 (r.answers[0].rdata == wire_name("two.home.arpa") &&
                                  r.answers[1].rdata == two));
        // Mismatches are counted and checked at the end. A fatal assertion inside the loop would
        // leave the test while the writer is still running, and destroying a thread that has not
        // been joined ends the program.
        if (!consistent) ++mixed;
    }
    // The flag has to be set before the join, or the writer would never leave its loop. The join
    // in turn has to come before the end of the test, because the thread uses stop and
    // write_version by reference.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}

}  // namespace
