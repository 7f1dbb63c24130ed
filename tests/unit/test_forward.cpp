// test_forward.cpp - the upstream query and the check of its reply, and the
// blocking forwarding path against a fake upstream resolver on loopback.
#include "front_end.h"
#include "fake_upstream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qv_fake;

// Linux treats the whole 127 network as local, so each fake server can have its own address with
// no interface setup. Distinct addresses also let several servers use the same port number, which
// the tests with two upstreams need.
constexpr const char *kUpstreamAddress = "127.0.0.2";
constexpr const char *kForeignAddress = "127.0.0.3";  // same port, another address
constexpr const char *kSilentAddress = "127.0.0.4";
// Replies are rebuilt with every name in full: the expected form.
constexpr answer_shape kFull{.compressed = false};

// len keeps the raw return value of forward_query, so a test can tell a failed call from a reply;
// reply is already cut to that length and is empty when the call returned zero or less.
struct forward_result {
    int32_t len;
    bytes reply;
    query_outcome outcome;
};

forward_result forward(const bytes &query, int32_t reply_cap = kMessageCap) {
    const auto len = static_cast<int32_t>(query.size());
    bytes reply(static_cast<size_t>(reply_cap));
    // The tests that look at the outcome expect forwarded or servfail, so a call that left this
    // variable untouched would fail them.
    query_outcome outcome = query_outcome::local;  // never set by this path
    const int32_t n = forward_query(query.data(), len, reply.data(), reply_cap, &outcome);
    // A negative return value cast to size_t would ask for an enormous vector, so it is turned
    // into 0 first.
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {n, reply, outcome};
}

uint64_t count_of(const sharded_counter &counter) { return counter.load(); }

// Fresh counters and an empty cache, also when all tests share a process.
class ForwardState : public ::testing::Test {
protected:
    // The count is set to 0 here, so a test has no upstream until it calls use_upstreams itself or
    // through its fixture.
    void SetUp() override {
        qv_test::reset_forwarding_state();
        g_upstream_count.store(0);
    }
};

using ForwardingWithoutUpstreams = ForwardState;
using BuiltReplies = ForwardState;
using ForwardingToSilentUpstreams = ForwardState;

// One upstream that answers every query with make_reply.
class Forwarding : public ForwardState {
protected:
    // The base SetUp has to run first: it sets the upstream count to 0 and would undo the
    // configuration that answer_with_fn makes.
    void SetUp() override {
        ForwardState::SetUp();
        answer_with_fn([](const bytes &q) { return make_reply(q); });
    }
    // Replaces the running upstream and points the forwarder at the new one. fn is copied into the
    // server's handler, so it may be a temporary of the caller. The new server starts with an
    // empty list of received queries, so counts taken after this call do not include earlier ones.
    void answer_with_fn(std::function<bytes(const bytes &)> fn,
                        const char *foreign = nullptr) {
        // make_unique would build the new server before the assignment destroyed the old one, and
        // both use the same address. The reset ends the old one first.
        upstream_.reset();
        upstream_ = std::make_unique<fake_upstream>(
            kUpstreamAddress, 0, [fn](const bytes &q) { return answer_with(fn(q)); }, foreign);
        // The server is created with port 0, so the port to configure is known only once it
        // exists.
        use_upstreams({kUpstreamAddress}, upstream_->port());
    }
    std::unique_ptr<fake_upstream> upstream_;
};

// The suite name is an alias of ForwardState, so no fake upstream is started and the upstream
// count stays 0 for the whole test.
TEST_F(ForwardingWithoutUpstreams, GivesServfailWithoutRaAndCachesNothing) {
    const bytes query = make_query(0xBEEF, "outside.example");
    const forward_result r = forward(query);
    ASSERT_EQ(r.len, static_cast<int32_t>(query.size()));
    EXPECT_EQ(get_u16(r.reply, 0), 0xBEEF);
    EXPECT_EQ(get_u16(r.reply, 2), 0x8102) << "QR, RD copied, no AA, no RA, SERVFAIL";
    // Bytes 0 to 3 are the ID and the flags, checked above. From byte 4 on, the counts and the
    // question must be the client's own bytes, so the reply differs from the query in its flags
    // word alone.
    EXPECT_EQ(bytes(r.reply.begin() + 4, r.reply.end()), bytes(query.begin() + 4, query.end()));
    EXPECT_EQ(r.outcome, query_outcome::servfail);
    EXPECT_EQ(count_of(g_stats.failures), 1u);
    EXPECT_EQ(cache_entries(), 0);
}

// RA tells a client that recursion is available, so the reply builders must follow the upstream
// count at the time of the call. The bit is 0x0080: SERVFAIL goes from 0x8102 to 0x8182 and
// FORMERR from 0x8101 to 0x8181.
TEST_F(BuiltReplies, CarryRaOnceUpstreamsAreConfigured) {
    const bytes query = make_query(0x0102, "x.example");
    for (int32_t upstreams : {0, 1}) {
        SCOPED_TRACE(upstreams);
        g_upstream_count.store(upstreams, std::memory_order_release);
        uint8_t reply[kMessageCap];
        const auto len = static_cast<int32_t>(query.size());
        ASSERT_GT(dns_build_servfail(query.data(), len, reply, sizeof reply), 0);
        EXPECT_EQ(read_u16(reply + 2), upstreams ? 0x8182 : 0x8102);
        // A FORMERR reply is the 12-byte header alone; the question is not copied into it.
        ASSERT_EQ(dns_build_formerr(query.data(), len, reply, sizeof reply), 12);
        EXPECT_EQ(read_u16(reply + 2), upstreams ? 0x8181 : 0x8101);
    }
}

// RD is always set, an OPT with payload 1232 goes along, and the letters of
// the name come in a random case that folds back to the question.
TEST(UpstreamQuery, AsksRecursivelyWithEdnsAndARandomCase) {
    const std::string name = "abcdefghijklmnop.qrstuvwxyz.example";
    bytes client = make_query(0x1111, "ABCdefghijklmnop.qrstuvwxyz.EXAMPLE");
    client[2] = 0;  // RD clear, as a resolver asking an authoritative server
    wire_question key{};
    ASSERT_EQ(dns_parse_wire_question(client.data(), static_cast<int32_t>(client.size()), &key), 0);
    std::set<std::string> cases;  // the name's letters as sent
    for (int i = 0; i < 8; ++i) {
        uint8_t out[600];
        const int32_t n = build_upstream_query(key, 0x2222, out, sizeof out);
        // Header, name, QTYPE with QCLASS, and OPT record. The labels of 16, 10 and 7 letters take
        // 17 + 11 + 8 bytes and the root byte one more, 37 in all, so the message is 12 + 37 + 4 +
        // 11 = 64 bytes.
        ASSERT_EQ(n, 12 + key.name_len + 4 + 11);
        const bytes sent(out, out + n);
        EXPECT_EQ(get_u16(sent, 0), 0x2222);
        EXPECT_EQ(get_u16(sent, 2), kFlagRd);
        EXPECT_EQ(get_u16(sent, 4), 1);
        EXPECT_EQ(get_u16(sent, 10), 1) << "one OPT";
        const bytes opt(sent.end() - 11, sent.end());
        // In order: the root name (0), type 41, the payload size in the class field (0x04D0 =
        // 1232), four zero bytes of TTL and a zero RDLENGTH. That makes 1 + 2 + 2 + 4 + 2 = 11
        // bytes.
        EXPECT_EQ(opt, (bytes{0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}));
        wire_question back{};
        ASSERT_EQ(dns_parse_wire_question(sent.data(), n, &back), 0);
        EXPECT_EQ(bytes(back.name, back.name + back.name_len), bytes(key.name, key.name + key.name_len));
        // The raw bytes are kept here, not the parsed name, because parsing folds the letters and
        // would make all eight entries equal.
        cases.insert(std::string(sent.begin() + 12, sent.begin() + 12 + key.name_len));
    }
    // Eight queries need only five different spellings. With 33 letters to vary, repeats are very
    // unlikely, and the margin keeps chance from failing the test.
    EXPECT_GT(cases.size(), 4u) << "the case differs from query to query";
    // Twenty bytes hold the header but not the 37-byte name, so the builder must return -1 rather
    // than a cut message.
    uint8_t small[20];
    EXPECT_EQ(build_upstream_query(key, 1, small, sizeof small), -1);
    (void)name;
}

TEST(UpstreamReply, IsAcceptedOnlyForTheIdAndTheQuestionExactlyAsSent) {
    const bytes sent = make_query(0x7777, "HoSt.ExAmple");
    // Each reply is built from a fresh query that carries the ID of the sent one, so a table row
    // differs from the good answer only in the property it names.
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
    // The opcode sits in bits 3 to 6 of byte 2, so 0x20 sets it to 4, which is NOTIFY. QR and the
    // question stay as they were.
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

// The upstream sees its own ID and name case; the client gets its own back,
// and a second client in yet another case is served from the cache in its.
TEST_F(Forwarding, RebuildsTheReplyForEachClient) {
    const bytes first_query = make_query(0xBEEF, "WWW.Example.COM");
    const forward_result first = forward(first_query);
    ASSERT_GT(first.len, 0);
    const std::vector<received_query> got = upstream_->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].source_port, 1024);
    EXPECT_EQ(first.outcome, query_outcome::forwarded);
    // The expected reply is built from the client's query, not from what the upstream received, so
    // an upstream ID or random letter case leaking through would show as a difference.
    EXPECT_EQ(first.reply, with_id(make_reply(first_query, kFull), 0xBEEF));

    const bytes second_query = make_query(0x2222, "www.EXAMPLE.com");
    const forward_result second = forward(second_query);
    EXPECT_EQ(second.reply, with_id(make_reply(second_query, kFull), 0x2222));
    EXPECT_EQ(count_of(g_stats.cache_hits), 1u);
    EXPECT_EQ(count_of(g_stats.forwarded), 1u);
    EXPECT_EQ(upstream_->received().size(), 1u);

    // Another QTYPE or QCLASS is another question.
    EXPECT_GT(forward(make_query(0x3333, "www.example.com", kTypeTxt)).len, 0);
    EXPECT_GT(forward(make_query(0x4444, "www.example.com", kTypeA, kClassCh)).len, 0);
    // One query from the first client and one each for the TXT and CH questions: neither of the
    // last two was served from the cached A record.
    EXPECT_EQ(upstream_->received().size(), 3u);
}

// The same question is asked twice under different IDs. Had the first failure been cached, the
// second would not reach the upstream and the count of 2 would fall short.
TEST_F(Forwarding, PassesFailuresOnOnceAndNeverReplaysThem) {
    for (const uint16_t rcode : {kRcodeServFail, kRcodeRefused, kRcodeNotImp}) {
        SCOPED_TRACE(rcode);
        cache_clear();
        answer_with_fn([rcode](const bytes &q) { return make_answer(q, rcode, {}); });
        for (uint16_t id : {1, 2}) {
            const forward_result r = forward(make_query(id, "fail.example"));
            ASSERT_GT(r.len, 0);
            EXPECT_EQ(get_u16(r.reply, 2) & 0x000F, rcode);
            EXPECT_EQ(get_u16(r.reply, 0), id);
        }
        EXPECT_EQ(upstream_->received().size(), 2u) << "each asked again";
        EXPECT_EQ(cache_entries(), 0);
    }
}

TEST_F(Forwarding, DropsUnacceptableDatagramsAndTakesTheGoodReplyAfterThem) {
    struct Case {
        const char *what;
        std::function<datagram(const bytes &query)> bad;
    };
    // The wrong replies carry this last octet while kFull leaves it at its default, so a wrong
    // reply that was accepted would not match the expected bytes.
    const answer_shape wrong{.last_octet = 66};
    // Flips just one letter, the first after the 12-byte header and the first length byte. Or-ing
    // 0x20 folds a letter for the range check, and xor-ing it swaps the case. Since the query's
    // case is random, flipping surely gives another spelling, where a fixed one could happen to
    // match.
    const auto flipped_case = [](bytes q) {
        for (size_t i = 13; i < q.size(); ++i) {
            if ((q[i] | 0x20) >= 'a' && (q[i] | 0x20) <= 'z') {
                q[i] ^= 0x20;
                break;
            }
        }
        return q;
    };
    const Case cases[] = {
        {"from another address",
         [&](const bytes &q) { return datagram{sender::other_address, make_reply(q, wrong)}; }},
        {"from another port",
         [&](const bytes &q) { return datagram{sender::other_port, make_reply(q, wrong)}; }},
        {"shorter than a header",
         [&](const bytes &q) {
             bytes r = make_reply(q, wrong);
             r.resize(11);
             return datagram{sender::upstream, r};
         }},
        {"with another ID",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(q, wrong), static_cast<uint16_t>(get_u16(q, 0) + 1))};
         }},
        {"with the name in another case",
         [&](const bytes &q) { return datagram{sender::upstream, make_reply(flipped_case(q), wrong)}; }},
        {"for another name",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(make_query(0, "evil.example"), wrong), get_u16(q, 0))};
         }},
        {"with records that do not decode",
         [&](const bytes &q) {
             bytes r = make_reply(q, wrong);
             // Byte 7 is the low byte of ANCOUNT. The header now promises three answers while the
             // message holds one, so ID and question still match and the reply can be refused only
             // when its records are decoded.
             r[7] = 3;
             return datagram{sender::upstream, r};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case asks the same question, so without this the second case would be served from
        // the cache and its upstream would never be asked.
        cache_clear();
        upstream_.reset();
        upstream_ = std::make_unique<fake_upstream>(
            kUpstreamAddress, 0,
            [&](const bytes &q) {
                // Both datagrams answer a single query, the bad one first. The check for one
                // received query then shows that the good reply was taken in the same attempt,
                // without asking again.
                return std::vector<datagram>{c.bad(q), {sender::upstream, make_reply(q)}};
            },
            kForeignAddress);
        use_upstreams({kUpstreamAddress}, upstream_->port());

        const bytes query = make_query(0x4242, "good.example");
        const forward_result r = forward(query);
        ASSERT_EQ(upstream_->received().size(), 1u);
        EXPECT_EQ(r.reply, with_id(make_reply(query, kFull), 0x4242));
    }
}

// Server threads share the cache: every query gets a whole reply under its
// own ID, and each one is either a hit or a forward.
TEST_F(Forwarding, ConcurrentQueriesShareTheCacheSafely) {
    constexpr int kThreads = 4;
    constexpr int kQueriesPerThread = 25;
    std::atomic<int> bad_replies{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad_replies] {
            for (int i = 0; i < kQueriesPerThread; ++i) {
                // Thread number times 1000 plus the index gives each of the 100 queries its own
                // ID, so a reply that went to the wrong query is noticed.
                const auto id = static_cast<uint16_t>(t * 1000 + i);
                const bytes query = make_query(id, "shared" + std::to_string(i % 5) + ".example");
                uint8_t reply[kMessageCap];
                const int32_t n = forward_query(query.data(), static_cast<int32_t>(query.size()),
                                                reply, sizeof reply, nullptr);
                // The reply repeats the query and adds one A record with its name in full. For
                // "shared0.example" the name takes 17 bytes and the query 33, so 2 * 33 - 12 + 10
                // = 64: 33 for the query part plus 17 + 10 + 4 for the record.
                if (n != static_cast<int32_t>(2 * query.size()) - 12 + 10 || read_u16(reply) != id) {
                    ++bad_replies;
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(bad_replies.load(), 0);
    // Only the sum is fixed, at 100. How it splits depends on timing, as threads may miss on the
    // same name before one of them has stored the answer.
    EXPECT_EQ(count_of(g_stats.forwarded) + count_of(g_stats.cache_hits),
              static_cast<uint64_t>(kThreads * kQueriesPerThread));
    EXPECT_EQ(count_of(g_stats.failures), 0u);
}

// These two wait out the first attempt time-out of a silent upstream.
TEST_F(Forwarding, SilentUpstreamIsGivenUpAndTheNextOneAsked) {
    // use_upstreams takes one port for all addresses, so the silent server has to use the port
    // that the answering one already got.
    fake_upstream silent(kSilentAddress, upstream_->port(),
                         [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kSilentAddress, kUpstreamAddress}, upstream_->port());
    const forward_result r = forward(make_query(0x5151, "slow.example"));
    EXPECT_EQ(r.outcome, query_outcome::forwarded);
    EXPECT_EQ(get_u16(r.reply, 0), 0x5151);
    EXPECT_EQ(silent.received().size(), 1u);
    EXPECT_EQ(upstream_->received().size(), 1u);
    EXPECT_EQ(count_of(g_stats.forwarded), 1u);
    // An attempt that timed out is not a failure by itself; the counter stays at 0 because the
    // next upstream answered.
    EXPECT_EQ(count_of(g_stats.failures), 0u);
}

TEST_F(ForwardingToSilentUpstreams, EndsInServfailWithRa) {
    fake_upstream silent(kSilentAddress, 0, [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kSilentAddress}, silent.port());
    const bytes query = make_query(0x6161, "nobody.example");
    const forward_result r = forward(query);
    ASSERT_EQ(r.len, static_cast<int32_t>(query.size()));
    EXPECT_EQ(get_u16(r.reply, 0), 0x6161);
    // The same SERVFAIL as without upstreams, but with RA (0x0080) set, because here one is
    // configured.
    EXPECT_EQ(get_u16(r.reply, 2), 0x8182);
    EXPECT_EQ(r.outcome, query_outcome::servfail);
    EXPECT_EQ(count_of(g_stats.failures), 1u);
    EXPECT_EQ(count_of(g_stats.forwarded), 0u);
    EXPECT_EQ(cache_entries(), 0);
}

// Nothing listens on the first upstream's port: the kernel's ICMP port
// unreachable ends that attempt at once instead of after its time-out.
TEST_F(Forwarding, RefusedUpstreamIsLeftAtOnceForTheNext) {
    const int closed = bound_udp_socket(kSilentAddress, upstream_->port());
    close(closed);  // the port is free again: datagrams to it are refused
    use_upstreams({kSilentAddress, kUpstreamAddress}, upstream_->port());
    const auto start = std::chrono::steady_clock::now();
    const forward_result r = forward(make_query(0x5252, "refused.example"));
    // The bound proves something only while it is shorter than the first attempt's time-out. If
    // that time-out is lowered, this value has to go down too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(r.outcome, query_outcome::forwarded);
    EXPECT_EQ(upstream_->received().size(), 1u);
}

// "www.bank.com\0.attacker.net": the label "com\0" read as text ends the name
// early, at "www.bank.com".
const std::string kNulName("www.bank.com\0.attacker.net", 26);

// The expected names in the table below are built with this: a length byte before each label and a
// root byte at the end, with the letters left as given.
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
    // The pointer targets offset 18: 12 bytes of header, 2 of pointer and 4 of QTYPE and QCLASS
    // come before the labels. The target is well formed, yet the question must still be refused.
    pointed.insert(pointed.end(), {0xC0, 18, 0, 1, 0, 1, 2, 'A', 'b', 2, 'C', 'd', 0});
    bytes looped = make_query(1, "x");
    looped.resize(12);
    // The name starts at offset 12 and points to offset 12, so a parser that followed it without a
    // limit would never finish.
    looped.insert(looped.end(), {0xC0, 12, 0, 1, 0, 1});
    // Three labels of 63 and one of 61 with their length bytes and the root
    // byte: 255 octets.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    bytes long_name = make_query(1, longest);
    // One more letter makes the last label 62 long and the name 256 octets, just over the limit.
    // Each label is still within 63, so only the total length is wrong.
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
        // Even the root name takes one byte, so an empty vector can mark refusal without clashing
        // with a valid name.
        if (c.name.empty()) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(bytes(q.name, q.name + q.name_len), c.name);
        EXPECT_EQ(q.qtype, kTypeA);
        EXPECT_EQ(q.qclass, kClassIn);
    }
    // The labels take 4 + 5 + 5 + 9 + 4 bytes and the root byte one, 28 in all. Without the
    // explicit length of 26 the string would end at the NUL and give 14, and the NUL cases would
    // test nothing.
    EXPECT_EQ(wire(kNulName).size(), 28u) << "the test's own name is what it says";
}

// The attacker's upstream answers for the name it was asked: with a key in
// text form that answer would then serve www.bank.com.
TEST_F(Forwarding, NameWithANulLabelNeverSharesAnEntry) {
    answer_with_fn([](const bytes &q) { return make_reply(q, {.last_octet = 66}); });
    ASSERT_GT(forward(make_query(1, kNulName)).len, 0);
    // This must hold before the second question is asked: if nothing had been cached, the absence
    // of a cache hit would say nothing about the keys.
    ASSERT_EQ(cache_entries(), 1);
    const forward_result bank = forward(make_query(2, "www.bank.com"));
    ASSERT_GT(bank.len, 0);
    EXPECT_EQ(count_of(g_stats.cache_hits), 0u);
    EXPECT_EQ(upstream_->received().size(), 2u) << "www.bank.com is asked for itself";
    EXPECT_EQ(cache_entries(), 2);
}

// A bit stuck at 0 would stay clear in any, and one stuck at 1 would stay set in all. With 64 fair
// draws a given bit fails either check with a chance of 2 in 2^64, so a failure points to the
// generator and not to bad luck.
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
