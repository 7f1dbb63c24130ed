// test_query_account.cpp - the query counters: what answer_query says of
// each kind of reply (RCODE, source, qtype) as handle_query counts it, the
// forward's end, and the snapshot's sums over threads, ended ones included.
#include "server_util.h"
#include "update_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using qv_test::bytes;

// Tests measure counters as differences: take a snapshot, cause one or more counted events, take a
// second snapshot and compare. Events come in through handle_query with hand-built messages, or
// through account_query directly, where the test supplies the account and the transport itself.
// The fixture gives the handle_query cases a small local zone and no upstream, which decides how
// outside names end. The UPDATE test also installs a process-wide handler and steers it through a
// global RCODE, so both must be set before the query is handled.
constexpr uint16_t kClassCh = 3;
constexpr uint16_t kTypeMx = 15;
constexpr uint16_t kTypeTxt = 16;
// One past the last index of the table: the slot where types outside kCountedQtypes are counted
// together.
constexpr size_t kOther = kCountedQtypes.size();

// Turns a wire type into an index of by_qtype, whose first slots follow the order of
// kCountedQtypes. A type the table lacks, such as the 99 used below, gives kOther and not an
// error.
size_t qtype_slot(uint16_t qtype) {
    for (size_t i = 0; i < kCountedQtypes.size(); ++i) {
        if (kCountedQtypes[i].code == qtype) return i;
    }
    return kOther;
}

// Appends an 11-byte OPT record: root name, type 41, payload size 0x04D0 (1232), extended RCODE 0,
// the version, zero flags and no data. ARCOUNT is overwritten, not raised, and only its low byte
// is set, so the query passed in must have no additional records yet. Version 1 is what brings out
// BADVERS.
bytes with_opt(bytes query, uint8_t version = 0) {
    query[11] = 1;  // ARCOUNT
    const bytes opt = {0, 0, 41, 0x04, 0xD0, 0, version, 0, 0, 0, 0};
    query.insert(query.end(), opt.begin(), opt.end());
    return query;
}

// Gives each test a fresh server state with "www" as the one name set in the zone.
class QueryAccount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(dns_init(nullptr, qv_test::kDomain, 60), 0);
        qv_test::set_zone({{"www", kTypeA, "192.0.2.1", ""}});
        // Publishes the zone just set, so this has to come after set_zone and before the first
        // query.
        publish_zone_view();
        // With no upstream, an outside name with RD set cannot be forwarded and ends as SERVFAIL
        // within handle_query.
        g_upstream_count.store(0);
        reset_query_counts_for_tests();
    }
    void TearDown() override { dns_shutdown(); }
};

TEST_F(QueryAccount, EachReplyIsCountedByRcodeSourceQtypeAndTransport) {
    struct account_case {
        const char *what;
        bytes query;
        // Not always the header's four-bit RCODE: BADVERS is 16, and kNoReplyCounter stands for a
        // query that got no reply.
        size_t rcode;  // counter index
        answer_source source;
        size_t qtype;  // counter index; kQtypeCounters: none counted
    };
    const std::string www = std::string("www.") + qv_test::kDomain;
    const std::string nowhere = std::string("nowhere.") + qv_test::kDomain;
    qv_test::query_options rd;
    rd.flags = kFlagRd;
    qv_test::query_options chaos;
    chaos.qclass = kClassCh;
    qv_test::query_options response;
    response.flags = kFlagQr;
    qv_test::query_options two;
    two.qdcount = 2;
    // The qtype column shows when a type is counted: a query with two questions still counts its
    // type although it gets FORMERR, while an empty question section or a message with QR set
    // counts none.
    const account_case cases[] = {
        {"a local answer", qv_test::make_query(www, kTypeA), kRcodeNoError, answer_source::zone,
         qtype_slot(kTypeA)},
        {"NODATA", qv_test::make_query(www, kTypeAaaa), kRcodeNoError, answer_source::zone,
         qtype_slot(kTypeAaaa)},
        {"NXDOMAIN", qv_test::make_query(nowhere, kTypeA), kRcodeNxDomain, answer_source::zone,
         qtype_slot(kTypeA)},
        {"an uncounted type", qv_test::make_query(www, 99), kRcodeNoError, answer_source::zone,
         kOther},
        {"outside, RD clear: REFUSED", qv_test::make_query("a.example", kTypeA), kRcodeRefused,
         answer_source::refused, qtype_slot(kTypeA)},
        {"outside, RD set, no upstream: SERVFAIL", qv_test::make_query("a.example", kTypeMx, rd),
         kRcodeServFail, answer_source::error, qtype_slot(kTypeMx)},
        {"CHAOS: REFUSED", qv_test::make_query(www, kTypeTxt, chaos), kRcodeRefused,
         answer_source::refused, qtype_slot(kTypeTxt)},
        {"BADVERS", with_opt(qv_test::make_query(www, kTypeA), 1), 16, answer_source::error,
         qtype_slot(kTypeA)},
        {"two questions: FORMERR", qv_test::make_query(www, kTypeA, two), kRcodeFormErr,
         answer_source::error, qtype_slot(kTypeA)},
        {"no question: FORMERR", qv_test::header_bytes(1, 0, 0), kRcodeFormErr,
         answer_source::error, kQtypeCounters},
        {"a response: no reply", qv_test::make_query(www, kTypeA, response), kNoReplyCounter,
         answer_source::error, kQtypeCounters},
    };
    for (const account_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case, so that counts left by earlier cases drop out of the
        // differences.
        const query_counters before = query_counters_snapshot();
        uint8_t reply[kMessageCap];
        handle_query(c.query.data(), static_cast<int32_t>(c.query.size()), reply, sizeof reply,
                     nullptr);
        const query_counters after = query_counters_snapshot();
        // Walks through all the counters, not just the expected one, so a reply counted twice or
        // in a second slot fails too. When c.qtype is kQtypeCounters, the index never matches in
        // the qtype loop and each difference must be 0.
        for (size_t i = 0; i < kRcodeCounters; ++i)
            EXPECT_EQ(after.by_rcode[i] - before.by_rcode[i], i == c.rcode ? 1u : 0u)
                << rcode_counter_name(i);
        for (size_t i = 0; i < kAnswerSources; ++i)
            EXPECT_EQ(after.by_source[i] - before.by_source[i],
                      i == static_cast<size_t>(c.source) ? 1u : 0u)
                << answer_source_name(static_cast<answer_source>(i));
        for (size_t i = 0; i < kQtypeCounters; ++i)
            EXPECT_EQ(after.by_qtype[i] - before.by_qtype[i], i == c.qtype ? 1u : 0u) << i;
        // Calling handle_query directly counts under the engine transport, even when no reply is
        // made.
        EXPECT_EQ(after.by_transport[static_cast<size_t>(query_transport::engine)] -
                      before.by_transport[static_cast<size_t>(query_transport::engine)],
                  1u);
        EXPECT_EQ(after.queries_total - before.queries_total, c.qtype == kQtypeCounters ? 0u : 1u)
            << "queries_total and the qtype counts go together";
    }
}

// A maker of updates that answers every UPDATE with g_update_rcode.
uint16_t g_update_rcode = kRcodeNoError;
// Replies with a bare header. The ID is copied from the request and the opcode kept, then QR and
// the chosen RCODE are added: an UPDATE with flags 0x2800 and REFUSED (5) gives 0xA805. Input or a
// buffer shorter than a header returns -1.
int32_t stub_update_server(const uint8_t *msg, int32_t len, uint8_t *reply, int32_t reply_cap,
                           const sockaddr_in *, const tsig_check &) {
    if (len < kHeaderLen || reply_cap < kHeaderLen) return -1;
    std::memcpy(reply, msg, kHeaderLen);
    write_u16(reply + 2, static_cast<uint16_t>((read_u16(msg + 2) & kOpcodeMask) | kFlagQr |
                                               g_update_rcode));
    // QDCOUNT goes to zero because the copied header announces a question that this reply does not
    // carry.
    write_u16(reply + 4, 0);
    return kHeaderLen;
}

TEST_F(QueryAccount, AnUpdateIsCountedByTheRcodeOfItsReply) {
    qv_test::query_options update;
    // The opcode sits in bits 11 to 14 of the flags word, so UPDATE (5) becomes 0x2800.
    update.flags = static_cast<uint16_t>(kOpcodeUpdate << 11);
    const bytes query = qv_test::make_query(qv_test::kDomain, kTypeSoa, update);
    // NXDOMAIN counts differently here than for a query: a lookup of a missing name is an answer
    // from the zone, but an UPDATE ending with it is an error and a failure.
    const struct {
        const char *what;
        bool installed;
        uint16_t rcode;
        answer_source source;
        bool failure;
    } cases[] = {
        {"no maker of updates: NOTIMP", false, kRcodeNotImp, answer_source::error, true},
        {"carried out", true, kRcodeNoError, answer_source::zone, false},
        {"refused", true, kRcodeRefused, answer_source::refused, true},
        {"a prerequisite failed", true, kRcodeNxDomain, answer_source::error, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A null handler stands for a server that takes no updates, and g_update_rcode then has no
        // effect on the reply.
        set_update_server(c.installed ? stub_update_server : nullptr);
        g_update_rcode = c.rcode;
        const query_counters before = query_counters_snapshot();
        uint8_t reply[kMessageCap];
        const int32_t len = handle_query(query.data(), static_cast<int32_t>(query.size()), reply,
                                         sizeof reply, nullptr);
        const query_counters after = query_counters_snapshot();
        ASSERT_GE(len, kHeaderLen);
        EXPECT_EQ(read_u16(reply + 2) & 0xF, c.rcode);
        EXPECT_EQ(after.by_rcode[c.rcode] - before.by_rcode[c.rcode], 1u);
        const auto source = static_cast<size_t>(c.source);
        EXPECT_EQ(after.by_source[source] - before.by_source[source], 1u);
        EXPECT_EQ(after.failures - before.failures, c.failure ? 1u : 0u);
        EXPECT_EQ(after.by_qtype[qtype_slot(kTypeSoa)] - before.by_qtype[qtype_slot(kTypeSoa)], 1u);
        // Holds for the successful update too, although its source is zone.
        EXPECT_EQ(after.queries_local, before.queries_local) << "an update is no answer";
    }
    // The handler outlives the test, so it is removed here to keep later tests from reaching the
    // stub.
    set_update_server(nullptr);
}

TEST_F(QueryAccount, AForwardIsCountedAtItsEndByWhetherAnUpstreamAnswered) {
    // Flags 0x8183 are QR, RD and RA with RCODE 3. The message is only a header, so the type has
    // to come from the argument of forward_end_account.
    const bytes answer = qv_test::header_bytes(1, 0x8183, 1);  // NXDOMAIN from upstream
    struct forward_case {
        const char *what;
        bool answered;
        size_t rcode;
        answer_source source;
    };
    // Both cases pass the same reply bytes, so the RCODE counted is the same and the answered flag
    // alone moves the count from upstream to error.
    const forward_case cases[] = {
        {"answered", true, kRcodeNxDomain, answer_source::upstream},
        {"given up", false, kRcodeNxDomain, answer_source::error},
    };
    for (const forward_case &c : cases) {
        SCOPED_TRACE(c.what);
        const query_counters before = query_counters_snapshot();
        const query_account a =
            forward_end_account(kTypeAaaa, answer.data(), static_cast<int32_t>(answer.size()),
                                c.answered);
        account_query(a, query_transport::tcp);
        const query_counters after = query_counters_snapshot();
        // Forwarded and failures exclude each other: an NXDOMAIN that an upstream sent is a
        // forwarded answer, not a failure.
        EXPECT_EQ(after.forwarded - before.forwarded, c.answered ? 1u : 0u);
        EXPECT_EQ(after.failures - before.failures, c.answered ? 0u : 1u);
        EXPECT_EQ(after.queries_total - before.queries_total, 1u);
        EXPECT_EQ(after.by_rcode[c.rcode] - before.by_rcode[c.rcode], 1u);
        EXPECT_EQ(after.by_source[static_cast<size_t>(c.source)] -
                      before.by_source[static_cast<size_t>(c.source)],
                  1u);
        EXPECT_EQ(after.by_qtype[qtype_slot(kTypeAaaa)] - before.by_qtype[qtype_slot(kTypeAaaa)],
                  1u);
        EXPECT_EQ(after.by_transport[static_cast<size_t>(query_transport::tcp)] -
                      before.by_transport[static_cast<size_t>(query_transport::tcp)],
                  1u);
    }
    // No reply at all: counted as none.
    const query_counters before = query_counters_snapshot();
    // A null reply with length -1 has no RCODE to read and must land in the kNoReplyCounter slot.
    account_query(forward_end_account(kTypeA, nullptr, -1, false), query_transport::udp);
    EXPECT_EQ(query_counters_snapshot().by_rcode[kNoReplyCounter] - before.by_rcode[kNoReplyCounter],
              1u);
}

// More threads than slots, in waves, each ending before the next starts:
// every count is in the sum, whether its thread still runs or not, and
// whether it had a slot of its own or shared the overflow.
TEST_F(QueryAccount, TheSnapshotSumsEveryThreadsCountsExactly) {
    // Each wave adds 80 * 500 = 40,000 counts, and the three together 120,000.
    constexpr int kWaves = 3;
    constexpr int kThreads = 80;
    constexpr int kEach = 500;
    // Filled by hand and complete before a thread starts. The threads only read it, so they can
    // share it by reference without a lock.
    query_account a;
    a.question = true;
    a.qtype = kTypeA;
    a.rcode = kRcodeNoError;
    a.source = answer_source::zone;
    const query_counters before = query_counters_snapshot();
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&a] {
                for (int i = 0; i < kEach; ++i) account_query(a, query_transport::udp);
            });
        }
        // Read while they count: never more than what was counted.
        EXPECT_LE(query_counters_snapshot().by_source[0] - before.by_source[0],
                  uint64_t{kWaves * kThreads * kEach});
        // Joining ends this wave before the next begins, and must come before the vector goes out
        // of scope, since destroying a joinable std::thread terminates the program.
        for (std::thread &th : threads) th.join();
    }
    // With all writers joined, the sums have to be exact, unlike the upper bound checked while
    // they ran.
    const query_counters after = query_counters_snapshot();
    constexpr uint64_t kAll = uint64_t{kWaves} * kThreads * kEach;
    EXPECT_EQ(after.by_rcode[kRcodeNoError] - before.by_rcode[kRcodeNoError], kAll);
    EXPECT_EQ(after.by_qtype[qtype_slot(kTypeA)] - before.by_qtype[qtype_slot(kTypeA)], kAll);
    // Index 0 here means udp and, in the next check, zone; reordering either enum would break
    // these two lines.
    EXPECT_EQ(after.by_transport[0] - before.by_transport[0], kAll);
    EXPECT_EQ(after.by_source[0] - before.by_source[0], kAll);
    EXPECT_EQ(after.queries_total - before.queries_total, kAll);
}

// Needs no fixture, as the name functions are called without a started server. The loops run to
// the counter totals, so a counter added without a name fails here.
TEST(QueryAccountNames, EveryCounterHasAName) {
    EXPECT_EQ(rcode_counter_name(kRcodeNxDomain), "NXDOMAIN");
    // BADVERS is named by its full value 16, which does not fit the header's four bits: on the
    // wire the OPT record carries the upper part, 1, and the header 0.
    EXPECT_EQ(rcode_counter_name(16), "BADVERS");
    EXPECT_EQ(rcode_counter_name(kNoReplyCounter), "none");
    for (size_t i = 0; i < kRcodeCounters; ++i) EXPECT_FALSE(rcode_counter_name(i).empty()) << i;
    for (size_t i = 0; i < kAnswerSources; ++i)
        EXPECT_FALSE(answer_source_name(static_cast<answer_source>(i)).empty()) << i;
    for (size_t i = 0; i < kQueryTransports; ++i)
        EXPECT_FALSE(transport_name(static_cast<query_transport>(i)).empty()) << i;
}

}  // namespace
