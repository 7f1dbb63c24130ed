// test_reply_writer.cpp - the reply writer: the header and question of
// begin, the sticky error of a write past the buffer, and what finish adds
// (the OPT with its options, in the room there is; the TSIG after it).
#include "options.h"
#include "quorvane_dns.h"
#include "reply_decoder.h"
#include "reply_writer.h"
#include "test_util.h"
#include "tsig_replay.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using qv_test::bytes;

// The same text configures the served key and is parsed into the key the tests sign with, so both
// sides agree.
constexpr const char *kKey = "xfr-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

int32_t size_of(const bytes &b) { return static_cast<int32_t>(b.size()); }

int32_t question_end(const bytes &query) {
    dns_question q;
    EXPECT_EQ(dns_parse_question(query.data(), size_of(query), &q), 0);
    return q.end;
}

TEST(ReplyWriter, BeginWritesTheHeaderAndEchoesTheQuestionAsSent) {
    const bytes query = qv_test::make_query("WwW.Home.ARPA", kTypeAaaa);
    uint8_t reply[64];
    reply_writer w(reply, sizeof reply);
    ASSERT_TRUE(w.begin(0xBEEF, 0x8580, query.data(), question_end(query)));
    EXPECT_EQ(w.size(), question_end(query));
    const bytes got(reply, reply + w.finish());
    // The expected bytes are a fresh header followed by the query from offset 12 on. The mixed
    // case in the name would expose a question rebuilt from a normalised copy.
    bytes want = qv_test::header_bytes(0xBEEF, 0x8580, 1);
    want.insert(want.end(), query.begin() + 12, query.end());
    EXPECT_EQ(got, want) << "letter case kept, counts 0";

    // No question: QDCOUNT 0 and the header alone.
    ASSERT_TRUE(w.begin(7, 0x8001, query.data(), kHeaderLen));
    // An end equal to kHeaderLen leaves no question bytes to copy. The same writer was used
    // before, so begin must also start the message over.
    EXPECT_EQ(bytes(reply, reply + w.finish()), qv_test::header_bytes(7, 0x8001, 0));
}

TEST(ReplyWriter, AWriteThatDoesNotFitStopsEveryLaterOne) {
    const bytes query = qv_test::make_query("a.b", kTypeA);
    const int32_t qend = question_end(query);
    uint8_t reply[40];
    // The capacity handed to the writer is the limit under test, not the larger array behind it.
    // Here qend is 12 + 5 + 4 = 21, so the writer may fill 25 bytes.
    reply_writer w(reply, qend + 4);
    EXPECT_FALSE(w.begin(1, 0, query.data(), qend + 5)) << "a question past the buffer";
    // This begin succeeds after the failed one, so begin clears the error that append leaves in
    // place.
    ASSERT_TRUE(w.begin(1, 0, query.data(), qend));
    const uint8_t four[4] = {1, 2, 3, 4};
    EXPECT_TRUE(w.append(four, 3));
    // 21 + 3 = 24 bytes are used, so two more would make 26 against 25. One more would just fit,
    // which is why the next line can show that the error sticks.
    EXPECT_FALSE(w.append(four, 2)) << "one byte short";
    EXPECT_FALSE(w.append(four, 1)) << "the error stays although this byte would fit";
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.finish(), -1);
}

TEST(ReplyWriter, FinishAddsTheOptWithItsOptionsInTheRoomThereIs) {
    const bytes query = qv_test::make_query("x.home.arpa", kTypeA);
    const int32_t qend = question_end(query);
    // A server COOKIE option as a caller hands one in: code 10, length 16.
    bytes cookie = {0, 10, 0, 16};
    for (uint8_t i = 0; i < 16; ++i) cookie.push_back(i);
    // present is what makes finish write an OPT at all, and do_bit becomes the 0x80 byte in the
    // expected TTL.
    edns_info edns;
    edns.present = true;
    edns.do_bit = true;
    struct opt_case {
        const char *what;
        int32_t cap;
        uint8_t extended_rcode;
        bool options;
        bytes opt;  // the OPT expected behind the question; empty: none
    };
    // The eleven bytes are the root owner, type 41, 0x04D0 = 1232 as the class, four bytes of TTL
    // and an RDLENGTH of 0. BADVERS changes only the first TTL byte; the cookie case sets the
    // length to 20, 4 of option header plus 16 of data.
    bytes opt_plain = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0};
    bytes opt_badvers = {0, 0, 41, 0x04, 0xD0, 1, 0, 0x80, 0, 0, 0};
    bytes opt_cookie = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 20};
    opt_cookie.insert(opt_cookie.end(), cookie.begin(), cookie.end());
    // With the cookie the OPT needs kOptRecordLen + 20 bytes. At one byte less the whole record is
    // dropped, although an OPT without options would have fitted.
    const opt_case cases[] = {
        {"no options", kMessageCap, 0, false, opt_plain},
        {"BADVERS in the TTL", kMessageCap, kExtRcodeBadVers, false, opt_badvers},
        {"a cookie option as RDATA", kMessageCap, 0, true, opt_cookie},
        {"room for the OPT exactly", qend + kOptRecordLen, 0, false, opt_plain},
        {"one byte short: no OPT", qend + kOptRecordLen - 1, 0, false, {}},
        {"no room for the options: no OPT at all", qend + kOptRecordLen + 19, 0, true, {}},
    };
    for (const opt_case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t reply[kMessageCap];
        reply_writer w(reply, c.cap);
        ASSERT_TRUE(w.begin(1, 0x8400, query.data(), qend));
        reply_tail tail;
        tail.edns = &edns;
        tail.extended_rcode = c.extended_rcode;
        if (c.options) tail.options = cookie;
        const int32_t len = w.finish(tail);
        // Leaving the OPT out is not a failure: finish still returns a length, that of the header
        // and question.
        ASSERT_EQ(len, qend + size_of(c.opt));
        EXPECT_EQ(bytes(reply + qend, reply + len), c.opt);
        EXPECT_EQ(read_u16(reply + 10), c.opt.empty() ? 0 : 1) << "ARCOUNT";
    }
    // A query without an OPT gets none.
    uint8_t reply[kMessageCap];
    reply_writer w(reply, sizeof reply);
    ASSERT_TRUE(w.begin(1, 0x8400, query.data(), qend));
    // The pointer is set but the struct behind it was never marked present, so finish must go by
    // the contents and not by the pointer alone.
    const edns_info none;
    reply_tail tail;
    tail.edns = &none;
    EXPECT_EQ(w.finish(tail), qend);
}

class ReplyWriterTsig : public ::testing::Test {
protected:
    // The steps depend on each other: the key option is set before serving begins, the request is
    // signed with the same key, and the check of it fills the `check` that finished hands to the
    // writer for signing the reply.
    void SetUp() override {
        options_reset_all();
        ASSERT_EQ(dns_set_option("tsig-key", kKey), 0);
        options_begin_serving();
        ASSERT_TRUE(tsig_key_from_text(kKey, &key));
        query = qv_test::make_query("www.home.arpa", kTypeA);
        // Signing appends the TSIG in place, so the buffer first grows by 200 spare bytes. The
        // signer gets the real length and the full size, and the query is then trimmed to the
        // length it returns.
        query.resize(query.size() + 200);
        uint8_t mac[32];
        const auto n = tsig_sign_request(query.data(), size_of(query) - 200, size_of(query), key,
                                         static_cast<uint64_t>(time(nullptr)), mac);
        query.resize(static_cast<size_t>(n));
        // An earlier test may have signed the same question within the same second, so the replay
        // memory is emptied before the check that has to pass. That check then counts as the
        // request's first arrival.
        tsig_replay_reset();
        check = tsig_check_request(query.data(), size_of(query), key,
                                   static_cast<uint64_t>(time(nullptr)));
        ASSERT_EQ(check.verdict, tsig_verdict::ok);
        qend = question_end(query);
        edns.present = true;
    }
    void TearDown() override {
        tsig_key_wipe(key);
        options_reset_all();
    }
    // A NOERROR reply with `filler` bytes of records, finished with tail.
    bytes finished(int32_t filler, reply_tail tail) {
        // tail comes in by value, so setting its tsig leaves the caller's copy alone. The filler
        // is zero bytes and no real record, so the tests decode a reply only when the filler is 0
        // or has been cut away. A failed finish comes back as an empty vector.
        uint8_t reply[kMessageCap];
        reply_writer w(reply, sizeof reply);
        EXPECT_TRUE(w.begin(read_u16(query.data()), 0x8400, query.data(), qend));
        const bytes records(static_cast<size_t>(filler), 0);
        w.append(records.data(), records.size());
        if (filler > 0) w.set_counts(1, 0, 0);
        tail.tsig = &check;
        const int32_t len = w.finish(tail);
        if (len < 0) return {};
        return bytes(reply, reply + len);
    }

    tsig_key key{};
    bytes query;
    tsig_check check;
    int32_t qend = 0;
    edns_info edns;
};

TEST_F(ReplyWriterTsig, TheTsigComesLastAfterTheOpt) {
    reply_tail tail;
    tail.edns = &edns;
    const bytes reply = finished(0, tail);
    ASSERT_FALSE(reply.empty());
    const qv_test::decoded_reply r = qv_test::decode_reply(reply);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.additional.size(), 2u);
    EXPECT_EQ(r.additional[0].type, kTypeOpt);
    EXPECT_EQ(r.additional[1].type, kTypeTsig);
}

TEST_F(ReplyWriterTsig, AReplyOverItsLimitIsCutToTheQuestionWithTcOrGivesNothing) {
    reply_tail tail;
    tail.edns = &edns;
    tail.limit = kUdpReplyLimit;
    // Filler as long as the limit, with the header and question on top, is sure to exceed it. The
    // records go and the answer count with them, and TC tells the client to ask again.
    const bytes cut = finished(kUdpReplyLimit, tail);
    const qv_test::decoded_reply r = qv_test::decode_reply(cut);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.hdr.tc());
    EXPECT_TRUE(r.answers.empty());
    ASSERT_EQ(r.additional.size(), 2u) << "the OPT again, then the TSIG";
    EXPECT_EQ(r.additional[1].type, kTypeTsig);
    EXPECT_LE(size_of(cut), kUdpReplyLimit);

    // A transfer answer is never cut: unsigned, it is nothing.
    tail.edns = nullptr;
    tail.limit = 0;
    tail.signed_or_nothing = true;
    // The filler leaves 10 bytes of the buffer, too few for a TSIG. With signed_or_nothing set,
    // finish gives no message instead of a cut one; the call below shows that the flag does not
    // matter when there is room.
    EXPECT_TRUE(finished(kMessageCap - qend - 10, tail).empty());
    EXPECT_FALSE(finished(100, tail).empty());
}

TEST_F(ReplyWriterTsig, ACutSignedReplyLetsTheSameRequestComeOnceMore) {
    // Each call presents the very same signed bytes and may itself change the replay state, so the
    // order of the checks in this test matters.
    const auto again = [&] {
        return tsig_check_request(query.data(), size_of(query), key,
                                  static_cast<uint64_t>(time(nullptr)))
            .verdict;
    };
    // SetUp has already had this request accepted once, so even the first call here is a repeat.
    EXPECT_NE(again(), tsig_verdict::ok) << "a replay before any cut";
    reply_tail tail;
    tail.limit = kUdpReplyLimit;
    ASSERT_FALSE(finished(100, tail).empty());
    EXPECT_NE(again(), tsig_verdict::ok) << "a whole signed reply arms no retry";
    // Only the cut reply opens the way for one repeat. The first call after it uses that up, and
    // the second is refused again.
    const bytes cut = finished(kUdpReplyLimit, tail);
    ASSERT_FALSE(cut.empty());
    EXPECT_TRUE(qv_test::decode_reply(cut).hdr.tc());
    EXPECT_EQ(again(), tsig_verdict::ok) << "the client's retry over TCP";
    EXPECT_NE(again(), tsig_verdict::ok) << "only once";
}

}  // namespace
