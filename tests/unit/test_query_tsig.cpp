// test_query_tsig.cpp - TSIG on the query path: a signed query's reply is
// signed, cut with TC when the signature would not fit a UDP reply, never
// forwarded; failed checks get their error replies; unsigned queries are
// untouched.
#include "options.h"
#include "query_tsig.h"
#include "tsig_replay.h"
#include "reply_decoder.h"
#include "server_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using qv_test::bytes;

constexpr const char *kKey = "xfr-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

class QueryTsig : public ::testing::Test {
protected:
    void SetUp() override {
        options_reset_all();
        ASSERT_EQ(dns_set_option("tsig-key", kKey), 0);
        options_begin_serving();  // the key active, as a server start makes it
        ASSERT_TRUE(tsig_key_from_text(kKey, &key));
        tsig_replay_reset();
        ASSERT_EQ(dns_init(nullptr, qv_test::kDomain, 60), 0);
        qv_test::set_zone({{"www", kTypeA, "192.0.2.1", ""},
                           {qv_test::long_name(200, 'a'), kTypeA, "192.0.2.2", ""}});
    }
    void TearDown() override {
        tsig_key_wipe(key);
        g_upstream_count.store(0);
        dns_shutdown();
        options_reset_all();
    }
    // Queries differ by ID, so that their MACs do.
    bytes signed_query(const std::string &name, uint64_t when, uint8_t *mac, uint16_t id = 0x1234) {
        bytes q = qv_test::make_query(name, kTypeA, {.id = id});
        q.resize(q.size() + 200);
        const int32_t n = tsig_sign_request(q.data(), static_cast<int32_t>(q.size()) - 200,
                                            static_cast<int32_t>(q.size()), key, when, mac);
        q.resize(static_cast<size_t>(n));
        return q;
    }
    bytes answer(const bytes &q, int32_t limit = kUdpReplyLimit,
                 const sockaddr_in *client = nullptr) {
        uint8_t reply[kMessageCap];
        dns_question question;
        const query_result r = answer_query(q.data(), static_cast<int32_t>(q.size()), reply,
                                            sizeof reply, client, question, limit);
        if (r.action != query_action::send) return {};
        return bytes(reply, reply + r.reply_len);
    }
    // The signed query with its MAC cut to 16 bytes: a MAC that verifies
    // but is shorter than the hash (BADTRUNC). From the end, the record
    // reads RDLENGTH, the algorithm (13), Time Signed (6), Fudge, MAC Size,
    // the MAC (32), Original ID, Error and Other Len.
    bytes truncated_mac_query(const std::string &name, uint64_t when) {
        uint8_t mac[32];
        bytes q = signed_query(name, when, mac);
        const size_t mac_end = q.size() - 6;
        q.erase(q.begin() + static_cast<long>(mac_end - 16), q.begin() + static_cast<long>(mac_end));
        const size_t mac_size_at = mac_end - 32 - 2;
        q[mac_size_at + 1] = 16;
        const size_t rdlen_at = mac_size_at - 2 - 6 - 13 - 2;
        q[rdlen_at + 1] = static_cast<uint8_t>(q[rdlen_at + 1] - 16);
        return q;
    }
    // A client of its own, so that the guard's record of other tests' clients
    // (when they share a process) does not meet this one's.
    static sockaddr_in client_at(uint32_t host_order) {
        sockaddr_in client{};
        client.sin_family = AF_INET;
        client.sin_addr.s_addr = htonl(host_order);
        return client;
    }
    tsig_check check_reply(const bytes &r, const uint8_t *mac) {
        return tsig_verify_reply(r.data(), static_cast<int32_t>(r.size()), key, mac, 32,
                                 static_cast<uint64_t>(time(nullptr)));
    }
    // The RCODE of a reply that decodes whole (its TSIG last, when signed).
    static int rcode_of(const bytes &r) { return qv_test::decode_reply(r).hdr.rcode(); }
    tsig_key key;
};

TEST_F(QueryTsig, SignedQueryGetsASignedReply) {
    uint8_t mac[32];
    const auto now = static_cast<uint64_t>(time(nullptr));
    const bytes r = answer(signed_query("www.example.test", now, mac));
    const qv_test::decoded_reply d = qv_test::decode_reply(r);
    EXPECT_EQ(d.answers.size(), 1u);
    ASSERT_EQ(d.additional.size(), 1u);
    EXPECT_EQ(d.additional[0].type, kTypeTsig);
    EXPECT_EQ(check_reply(r, mac).verdict, tsig_verdict::ok);
    // Unsigned: no TSIG added.
    const bytes plain = answer(qv_test::make_query("www.example.test", kTypeA));
    EXPECT_TRUE(qv_test::decode_reply(plain).additional.empty());
}

TEST_F(QueryTsig, AReplyTooLongForUdpWithItsSignatureIsCutWithTc) {
    uint8_t mac[32];
    const std::string name = qv_test::long_name(200, 'a') + ".example.test";
    const bytes q = signed_query(name, static_cast<uint64_t>(time(nullptr)), mac);
    const bytes udp = answer(q, 320);  // the question fits with a TSIG, the answer does not
    ASSERT_FALSE(udp.empty());
    EXPECT_LE(udp.size(), 320u);
    const qv_test::decoded_reply cut = qv_test::decode_reply(udp);
    EXPECT_TRUE(cut.hdr.tc());
    EXPECT_TRUE(cut.answers.empty());
    ASSERT_EQ(cut.additional.size(), 1u);
    EXPECT_EQ(cut.additional[0].type, kTypeTsig) << "the signature kept";
    EXPECT_EQ(check_reply(udp, mac).verdict, tsig_verdict::ok);
    // The same message again over TCP, as kdig sends it, is taken once;
    // a third time it is a replay, over either transport.
    const bytes tcp = answer(q, kMessageCap);
    const qv_test::decoded_reply whole = qv_test::decode_reply(tcp);
    EXPECT_FALSE(whole.hdr.tc());
    EXPECT_EQ(whole.answers.size(), 1u);
    EXPECT_EQ(check_reply(tcp, mac).verdict, tsig_verdict::ok);
    for (const int32_t limit : {kMessageCap, 320}) {
        const bytes again = answer(q, limit);
        ASSERT_GE(again.size(), 12u);
        EXPECT_EQ(rcode_of(again), kRcodeNotAuth);
    }
    // A reply that fits arms no retry.
    const bytes fits = signed_query("www.example.test", static_cast<uint64_t>(time(nullptr)), mac, 9);
    ASSERT_EQ(rcode_of(answer(fits, 320)), kRcodeNoError);
    EXPECT_EQ(rcode_of(answer(fits, kMessageCap)), kRcodeNotAuth);
}

TEST_F(QueryTsig, SignedOutsideNameIsRefusedNotForwarded) {
    g_upstream_count.store(1);  // forwarding on: the query would go upstream
    uint8_t mac[32];
    const bytes r =
        answer(signed_query("www.elsewhere.test", static_cast<uint64_t>(time(nullptr)), mac));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(rcode_of(r), kRcodeRefused);
    EXPECT_EQ(check_reply(r, mac).verdict, tsig_verdict::ok);
}

TEST_F(QueryTsig, FailedChecksAndReplays) {
    uint8_t mac[32];
    const auto now = static_cast<uint64_t>(time(nullptr));
    bytes bad = signed_query("www.example.test", now, mac);
    bad.at(bad.size() - 12) ^= 1;
    bytes r = answer(bad);
    ASSERT_GE(r.size(), 12u);
    EXPECT_EQ(rcode_of(r), kRcodeNotAuth);
    // A cut TSIG: FORMERR, no crash.
    const bytes good = signed_query("www.example.test", now + 2, mac);
    r = answer(bytes(good.begin(), good.end() - 5));
    ASSERT_GE(r.size(), 12u);
    EXPECT_EQ(rcode_of(r), kRcodeFormErr);
    // Accepted once: the same query again is a replay.
    ASSERT_EQ(rcode_of(answer(good)), kRcodeNoError);
    r = answer(good);
    EXPECT_EQ(rcode_of(r), kRcodeNotAuth);
    const tsig_check c = check_reply(r, mac);
    EXPECT_EQ(c.error, kTsigBadTime);
}

// The replay record is the key's, whatever the source: a MAC accepted once
// is refused from anywhere; another query signed a little earlier (a
// secondary whose clock is behind) is taken; one signed more than the
// fudge before the newest accepted is refused, even inside the server's
// own window.
TEST_F(QueryTsig, ReplaysAreRefusedFromAnySourceWithinTheKeysWindow) {
    const auto now = static_cast<uint64_t>(time(nullptr));
    const sockaddr_in a = client_at(0x7F000201), b = client_at(0xC0000201);
    uint8_t mac[32];
    const bytes first = signed_query("www.example.test", now, mac, 1);
    struct step {
        const char *what;
        bytes query;
        const sockaddr_in *from;
        bool accepted;
    };
    const step steps[] = {
        {"first use", first, &a, true},
        {"the same from another source", first, &b, false},
        {"the same from its source", first, &a, false},
        {"another, 5 s behind, from another source",
         signed_query("www.example.test", now - 5, mac, 2), &b, true},
        {"another, 200 s ahead (within the fudge)",
         signed_query("www.example.test", now + 200, mac, 3), &a, true},
        {"350 s before the newest", signed_query("www.example.test", now - 150, mac, 4), &b, false},
        {"250 s before the newest", signed_query("www.example.test", now - 50, mac, 5), &b, true},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        const bytes r = answer(st.query, kUdpReplyLimit, st.from);
        ASSERT_GE(r.size(), 12u);
        if (st.accepted) {
            EXPECT_EQ(rcode_of(r), kRcodeNoError);
        } else {
            EXPECT_EQ(rcode_of(r), kRcodeNotAuth);
            EXPECT_EQ(check_reply(r, nullptr).error, kTsigBadTime);
        }
    }
}

// More live MACs than the record keeps: the one signed first is given up,
// and nothing signed at or before it is taken any more, so no given-up MAC
// can be replayed.
TEST_F(QueryTsig, AFullReplayRecordGivesUpItsOldestTime) {
    const auto now = static_cast<uint64_t>(time(nullptr));
    uint8_t mac[32];
    auto rcode = [&](uint64_t when, uint16_t id) {
        const bytes r = answer(signed_query("www.example.test", when, mac, id));
        return rcode_of(r);
    };
    const bytes oldest = signed_query("www.example.test", now - 10, mac, 0);
    ASSERT_EQ(rcode_of(answer(oldest)), kRcodeNoError);
    for (uint16_t id = 1; id < 1024; ++id) ASSERT_EQ(rcode(now, id), kRcodeNoError) << id;
    // The 1,025th gives up the oldest.
    EXPECT_EQ(rcode(now, 1024), kRcodeNoError);
    EXPECT_EQ(rcode_of(answer(oldest)), kRcodeNotAuth);
    EXPECT_EQ(rcode(now - 10, 2000), kRcodeNotAuth);
    EXPECT_EQ(rcode(now, 2001), kRcodeNoError);  // later than the given-up time: taken
}

// Only a query that holds a TSIG record does TSIG work, and only one whose
// MAC verified is held against the replay guard (and takes its lock).
TEST_F(QueryTsig, OnlyVerifiedSignaturesReachTheReplayGuard) {
    const auto now = static_cast<uint64_t>(time(nullptr));
    bytes with_opt = qv_test::make_query("www.example.test", kTypeA);
    with_opt[11] = 1;
    with_opt.insert(with_opt.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
    uint8_t mac[32];
    bytes forged = signed_query("www.example.test", now, mac);
    forged.at(forged.size() - 12) ^= 1;
    struct visit_case {
        const char *what;
        bytes query;
        uint16_t rcode;
        uint64_t visits;
    };
    const visit_case cases[] = {
        {"plain", qv_test::make_query("www.example.test", kTypeA), kRcodeNoError, 0},
        {"with an OPT", with_opt, kRcodeNoError, 0},
        {"a forged MAC", forged, kRcodeNotAuth, 0},
        {"a good signature", signed_query("www.example.test", now, mac), kRcodeNoError, 1},
    };
    const sockaddr_in client = client_at(0x7F000101);
    for (const visit_case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = tsig_replay_visits();
        const bytes r = answer(c.query, kUdpReplyLimit, &client);
        ASSERT_GE(r.size(), 12u);
        EXPECT_EQ(rcode_of(r), c.rcode);
        EXPECT_EQ(tsig_replay_visits() - before, c.visits);
    }
}

// A replay ranks with the other BADTIME cases, ahead of a cut MAC (RFC 8945
// section 5.2: the time before the MAC's length); a request with a cut MAC
// is not accepted, so its time does not become the newest.
TEST_F(QueryTsig, ReplayComesBeforeACutMacAndACutMacIsNotRecorded) {
    uint8_t mac[32];
    const auto now = static_cast<uint64_t>(time(nullptr));
    const sockaddr_in client = client_at(0x7F000102);
    const bytes cut_late = truncated_mac_query("www.example.test", now + 150);
    bytes r = answer(cut_late, kUdpReplyLimit, &client);
    ASSERT_GE(r.size(), 12u);
    EXPECT_EQ(rcode_of(r), kRcodeNotAuth);
    EXPECT_EQ(check_reply(r, nullptr).error, kTsigBadTrunc);
    // Signed 350 s before the cut request, which was not recorded: taken.
    ASSERT_EQ(rcode_of(answer(signed_query("www.example.test", now - 200, mac), kUdpReplyLimit,
                              &client)),
              kRcodeNoError);
    // Accepted at now+100: a cut MAC signed 350 s before is a replay first.
    ASSERT_EQ(rcode_of(answer(signed_query("www.example.test", now + 100, mac, 7), kUdpReplyLimit,
                              &client)),
              kRcodeNoError);
    r = answer(truncated_mac_query("www.example.test", now - 250), kUdpReplyLimit, &client);
    ASSERT_GE(r.size(), 12u);
    EXPECT_EQ(rcode_of(r), kRcodeNotAuth);
    EXPECT_EQ(check_reply(r, nullptr).error, kTsigBadTime);
}

// Signed and unsigned queries on several threads, each signed query its
// own: every one is answered and counted by the guard exactly once, and the
// unsigned ones never reach it. Then every signed one again, each from
// another source: all replays. Run under ThreadSanitizer as well.
TEST_F(QueryTsig, SignedAndUnsignedQueriesOnSeveralThreads) {
    const auto now = static_cast<uint64_t>(time(nullptr));
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<bytes> signed_qs;
    uint8_t mac[32];
    for (int i = 0; i < kThreads * kRounds; ++i)
        signed_qs.push_back(signed_query("www.example.test", now, mac, static_cast<uint16_t>(i)));
    bytes with_opt = qv_test::make_query("www.example.test", kTypeA);
    with_opt[11] = 1;
    with_opt.insert(with_opt.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
    const bytes unsigned_q = with_opt;
    auto run = [&](uint32_t source_base, uint16_t signed_rcode) {
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                uint8_t reply[kMessageCap];
                for (int i = 0; i < kRounds; ++i) {
                    const int n = t * kRounds + i;
                    const sockaddr_in client = client_at(source_base | static_cast<uint32_t>(n));
                    const bytes &signed_q = signed_qs[static_cast<size_t>(n)];
                    for (const bytes *q : {&signed_q, &unsigned_q}) {
                        dns_question question;
                        const query_result r =
                            answer_query(q->data(), static_cast<int32_t>(q->size()), reply,
                                         sizeof reply, &client, question, kUdpReplyLimit);
                        const uint16_t want = q == &signed_q ? signed_rcode : kRcodeNoError;
                        if (r.action != query_action::send || r.reply_len < 12 ||
                            (reply[3] & 0x0F) != want) {
                            failures.fetch_add(1);
                        }
                    }
                }
            });
        }
        for (std::thread &th : threads) th.join();
        return failures.load();
    };
    const uint64_t before = tsig_replay_visits();
    EXPECT_EQ(run(0x7F100000u, kRcodeNoError), 0);
    EXPECT_EQ(tsig_replay_visits() - before, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(run(0x7F200000u, kRcodeNotAuth), 0);
}

}  // namespace
