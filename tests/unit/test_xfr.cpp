// test_xfr.cpp - zone transfers: the serial rules, the refusal table, what a
// transfer carries, the message split, the journal and the IXFR forms.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "server_util.h"
#include "reply_decoder.h"
#include "test_util.h"
#include "zone_builder.h"
#include "options.h"
#include "xfr_policy.h"
#include "tsig_replay.h"
#include "serial_state.h"
#include "zone_serial.h"
#include "zone_text.h"

namespace {

using qv_test::stderr_lines_of;

using qv_test::bytes;
using qv_test::make_query;
using qv_test::decode_reply;
using qv_test::decoded_record;

// --- serial --------------------------------------------------------------

TEST(ZoneSerial, ComparesAroundTheCircle) {
    // greater is the answer for a over b. The distance from b up to a, taken modulo 2^32, has to
    // lie between 1 and 2^31 - 1: from 0xFFFFFFFF to 0 it is 1, so 0 is greater, while from 0 to
    // 0x80000000 it is 2^31 and neither side is greater.
    struct row {
        uint32_t a, b;
        bool greater;
    };
    const row rows[] = {
        {2, 1, true},          {1, 2, false},         {1, 1, false},
        {0, 0xFFFFFFFFu, true},  // wraps: 0 follows 2^32-1
        {0x7FFFFFFFu, 0, true},  {0x80000000u, 0, false},  // exactly 2^31 apart: undefined
        {0, 0x80000000u, false}, {kFirstZoneSerial + 1, kFirstZoneSerial, true},
    };
    for (const row &r : rows) EXPECT_EQ(serial_greater(r.a, r.b), r.greater) << r.a << " " << r.b;
    EXPECT_EQ(serial_after(0xFFFFFFFFu), 0u);
    // From 0xFFFFFFF0 it takes 16 steps to reach 0 and 5 more to reach 5, so 5 is the later one
    // although it is the smaller number.
    EXPECT_EQ(serial_later(5, 0xFFFFFFF0u), 5u);
}

TEST(ZoneSerial, LineReadsBackAndRejectsOtherComments) {
    char line[32];
    // Zero and 2^32 - 1 are the ends of the range: the shortest number a line can hold and one of
    // the longest.
    for (uint32_t s : {0u, kFirstZoneSerial, 0xFFFFFFFFu}) {
        const size_t len = format_serial_line(line, sizeof line, s);
        ASSERT_GT(len, 0u);
        // Starts at 1 so that reading back 0 proves the parser wrote the result.
        uint32_t back = 1;
        ASSERT_TRUE(parse_serial_line(std::string_view(line, len), &back));
        EXPECT_EQ(back, s);
    }
    uint32_t v = 0;
    // In turn: no digits, a letter after the digits, one more than 32 bits can hold, a longer
    // word, no space after the sign, and an ordinary record. Each has to be left as a comment or a
    // record and not taken for a serial.
    for (const char *bad : {"# serial \n", "# serial 12x\n", "# serial 4294967296\n",
                            "# serials 1\n", "#serial 1\n", "www A 1.2.3.4\n"})
        EXPECT_FALSE(parse_serial_line(bad, &v)) << bad;
    // A file saved with CRLF line ends keeps its serial.
    EXPECT_TRUE(parse_serial_line("# serial 7\r\n", &v));
    EXPECT_EQ(v, 7u);
    // The text before the number and its nine digits need more than 12 bytes. The result is 0 and
    // not a cut line, which could read back as a different serial.
    EXPECT_EQ(format_serial_line(line, 12, 123456789), 0u);  // too small: nothing
}

// The serial a start serves, from what the zone file, the state directory
// and this process kept.
TEST(ZoneSerial, StartGoesOnFromTheLatestKept) {
    // The day as YYYYMMDD. The date scheme appends two digits, so the first serial of this day is
    // 2027010400.
    constexpr uint32_t kToday = 20270104;
    // A kept_serial made without values counts as absent. That is different from a kept serial of
    // 0, which is a legal value.
    const kept_serial none;
    auto k = [](uint32_t v) { return kept_serial{true, v}; };
    struct row {
        const char *what;
        serial_scheme scheme;
        kept_serial file, state, served;
        uint32_t expected;
    };
    using enum serial_scheme;
    // The counter scheme takes the latest kept serial and adds one: file 2026092402 and state
    // 2026092404 give 2026092405. The date scheme takes that sum or today's 00, whichever is
    // later: 2026092404 moves up to 2027010400, but 3000000000 is already ahead and gives
    // 3000000001. Latest means serial order, so 2 wins over 0xFFFFFFF0.
    const row rows[] = {
        {"nothing kept: the first", counter, none, none, none, kFirstZoneSerial},
        {"file only", counter, k(2026092407), none, none, 2026092408},
        {"state only: a file without the line", counter, none, k(2026092404), none, 2026092405},
        {"both, the file ahead (a hand edit)", counter, k(2030010100), k(2026092404), none,
         2030010101},
        {"state ahead: an older file put back", counter, k(2026092402), k(2026092404), none,
         2026092405},
        {"served in this process, ahead of both", counter, k(10), k(11), k(12), 13},
        {"wraps from 2^32-1 to 0", counter, k(0xFFFFFFFEu), k(0xFFFFFFFFu), none, 0},
        {"past the wrap is later", counter, k(2), k(0xFFFFFFF0u), none, 3},
        {"date, nothing kept: today's 00", date, none, none, none, 2027010400},
        {"date, last from an earlier day", date, k(2026092404), none, none, 2027010400},
        {"date, today's already", date, none, k(2027010400), none, 2027010401},
        {"date, the state ahead of yesterday's file", date, k(2027010305), k(2027010402), none,
         2027010403},
        {"date, today's 99th: on into the next day's", date, k(2027010499), none, none,
         2027010500},
        {"date, a counter far ahead stays ahead", date, k(3000000000u), none, none, 3000000001u},
    };
    for (const row &r : rows) {
        // The three sources go in as one array, and the rows give each of them a turn at being the
        // latest. Absent entries take no part.
        const kept_serial kept[] = {r.file, r.state, r.served};
        EXPECT_EQ(starting_serial(r.scheme, kept, 3, kToday), r.expected) << r.what;
    }
    // A change goes on by the same rule.
    EXPECT_EQ(next_serial(counter, 2027010499, kToday), 2027010500u);
    EXPECT_EQ(next_serial(date, 2026092404, kToday), 2027010400u);
    // Adding one wraps to 0. Today's 2027010400 is less than 2^31 steps past 0 and so counts as
    // later.
    EXPECT_EQ(next_serial(date, 0xFFFFFFFFu, kToday), 2027010400u);  // 0 is behind today's
}

TEST(ZoneSerial, DateNumberIsTheUtcDay) {
    // Time zero is the first day of the epoch. The second value is the last second of its day,
    // where a local time zone ahead of UTC would already give the next date, and the last is noon
    // on a leap day.
    EXPECT_EQ(utc_date_number(0), 19700101u);
    EXPECT_EQ(utc_date_number(1798761599), 20261231u);  // 23:59:59 UTC
    EXPECT_EQ(utc_date_number(1799020800), 20270104u);
    EXPECT_EQ(utc_date_number(1709208000), 20240229u);
}

// --- refusal table -------------------------------------------------------

TEST(TransferRules, Table) {
    using A = transfer_answer;
    using T = request_tsig;
    // on says whether transfers are enabled and key whether a signature is required; r holds what
    // is known about the one request.
    struct row {
        const char *what;
        bool on, key;
        transfer_request r;
        A expect;
    };
    // The defaults describe an unsigned request for the right zone, from an allowed source, with a
    // slot free. A row therefore spells out only what departs from that.
    auto req = [](uint16_t qtype, bool tcp, bool zone = true, bool allowed = true,
                  T tsig = T::none, bool slot = true) {
        transfer_request r;
        r.qtype = qtype;
        r.over_tcp = tcp;
        r.name_is_zone = zone;
        r.source_allowed = allowed;
        r.tsig = tsig;
        r.slot_free = slot;
        return r;
    };
    // Several rows fix which rule wins. Off refuses everything first, so IXFR over UDP gets
    // refused and not the SOA. A required key comes before the answer to IXFR over UDP: unsigned,
    // it is refused instead of getting soa_only. A failed signature has an answer of its own,
    // distinct from a missing one.
    const row rows[] = {
        {"off: AXFR over TCP", false, false, req(kTypeAxfr, true), A::refused},
        {"off: IXFR over UDP", false, false, req(kTypeIxfr, false), A::refused},
        {"AXFR over UDP", true, false, req(kTypeAxfr, false), A::notimp},
        {"IXFR over UDP", true, false, req(kTypeIxfr, false), A::soa_only},
        {"another zone", true, false, req(kTypeAxfr, true, false), A::notauth},
        {"source not allowed", true, false, req(kTypeAxfr, true, true, false), A::refused},
        {"unsigned, key required", true, true, req(kTypeAxfr, true), A::refused},
        {"bad MAC", true, true, req(kTypeAxfr, true, true, true, T::failed), A::notauth_tsig},
        {"signed, key required", true, true, req(kTypeAxfr, true, true, true, T::valid),
         A::transfer},
        {"IXFR over UDP unsigned, key required", true, true, req(kTypeIxfr, false), A::refused},
        {"fifth transfer", true, false, req(kTypeAxfr, true, true, true, T::none, false),
         A::refused},
        {"AXFR over TCP", true, false, req(kTypeAxfr, true), A::transfer},
        {"IXFR over TCP", true, false, req(kTypeIxfr, true), A::transfer},
    };
    for (const row &r : rows) EXPECT_EQ(decide_transfer(r.on, r.key, r.r), r.expect) << r.what;
}

TEST(TransferRules, AllowList) {
    transfer_settings s;
    // An entry is a network and a mask in host byte order. 0x7F000102 masked with 0xFF000000
    // leaves 0x7F000000, a match; the full mask of the second entry admits one address only.
    s.allow[0] = {0x7F000000u, 0xFF000000u};
    s.allow[1] = {0x0A000001u, 0xFFFFFFFFu};
    // Only the counted entries are compared, so filling allow without raising the count would
    // allow nobody.
    s.allow_count = 2;
    EXPECT_TRUE(transfer_source_allowed(s, 0x7F000102u));
    EXPECT_TRUE(transfer_source_allowed(s, 0x0A000001u));
    EXPECT_FALSE(transfer_source_allowed(s, 0x0A000002u));
    // An empty list admits no one, not even loopback.
    EXPECT_FALSE(transfer_source_allowed(transfer_settings{}, 0x7F000001u));
}

// --- the zone as transferred -----------------------------------------------

void set_table(const char *domain, const std::vector<qv_test::zone_line> &records) {
    // The default TTL is shared by the whole process, so it is set with each table and not left at
    // what an earlier test chose.
    g_default_ttl.store(300);
    qv_test::set_zone(records, domain);
}

// internal is the private address of the record, empty for none. The TTL is 60 throughout, because
// the texts compared below do not show it.
qv_test::zone_line rec(const char *name, uint16_t type, const char *value,
                       const char *internal = "") {
    return {name, type, value, internal, 60};
}

// "owner TYPE data" for one record as the tests' own decoder read it.
std::string text_of(const qv_test::decoded_record &d) {
    const std::string out = d.owner + " ";
    switch (d.type) {
    case kTypeA: return out + "A " + d.address;
    case kTypeAaaa: return out + "AAAA " + d.address;
    case kTypeCname: return out + "CNAME " + d.target;
    case kTypeNs: return out + "NS " + d.target;
    // Only the serial is shown, so the expected lists do not depend on the SOA's names or timers.
    case kTypeSoa: return out + "SOA " + std::to_string(d.soa.serial);
    // Types without a text form here show their number, which is how the TXT record turns up as
    // "type 16".
    default: return out + "type " + std::to_string(d.type);
    }
}

// The same for one wire record, read as the one answer of a message.
std::string text_of(const wire_rr &rr) {
    // A header that counts no questions and one answer turns the bare record into a message
    // decode_reply can take, so both overloads give the same text.
    bytes msg = qv_test::header_bytes(0, kFlagQr, 0, 1);
    msg.insert(msg.end(), rr.begin(), rr.end());
    const qv_test::decoded_reply r = qv_test::decode_reply(msg);
    // A record that cannot be decoded becomes "?", which no expected list holds, so the comparison
    // fails there and answers[0] is not touched.
    return r.ok ? text_of(r.answers[0]) : "?";
}

// Keeps the order of the records, which the tests below compare as well.
std::vector<std::string> texts(const std::vector<wire_rr> &rrs) {
    std::vector<std::string> out;
    for (const wire_rr &rr : rrs) out.push_back(text_of(rr));
    return out;
}

TEST(TransferView, CarriesWhatAPublicClientIsServed) {
    // The domain is given in mixed case on purpose; every owner and the SOA are expected in lower
    // case.
    set_table("Home.ARPA", {
                               rec("www", kTypeA, "192.0.2.1", "10.0.0.1"),  // internal stays private
                               rec("www", kTypeA, "192.0.2.2"),              // the RRset goes whole
                               rec("www", kTypeA, "192.0.2.1"),              // a record twice: once
                               rec("www", kTypeAaaa, "2001:db8::1"),
                               rec("mixed", kTypeA, "192.0.2.3"),  // CNAME and A at one name
                               rec("mixed", kTypeCname, "WWW.Home.Arpa."),
                               rec("@", kTypeCname, "www.home.arpa"),  // no CNAME at the apex
                               rec("@", kTypeA, "192.0.2.4"),
                               rec("bad", kTypeA, "not-an-address"),
                               rec("mail.example.com", kTypeA, "192.0.2.5"),  // a full outside name
                               rec("*", kTypeA, "192.0.2.6"),
                               rec("txt", 16, "hello"),
                               rec("a..b", kTypeA, "192.0.2.7"),  // no wire form
                               rec("away", kTypeCname, "www.example.net"),  // leaves the zone
                               rec("away", kTypeA, "192.0.2.8"),
                           });
    // The arguments are the serial and the configured name servers. With none configured the view
    // names ns1 under the domain.
    const auto view = build_zone_view(77, {});
    EXPECT_EQ(text_of(view->soa), "home.arpa SOA 77");
    // The NS comes first and the rest follow the order of the table. At "mixed" and "away" the
    // CNAME displaces the address, while at the apex the CNAME is dropped and the address stays.
    // The repeated www address appears once, and the two entries that cannot be encoded, "bad" and
    // "a..b", are absent without stopping the others.
    const std::vector<std::string> expect = {
        "home.arpa NS ns1.home.arpa",
        "www.home.arpa A 192.0.2.1",
        "www.home.arpa A 192.0.2.2",
        "www.home.arpa AAAA 2001:db8::1",
        "mixed.home.arpa CNAME www.home.arpa",
        "home.arpa A 192.0.2.4",
        "mail.example.com.home.arpa A 192.0.2.5",
        "*.home.arpa A 192.0.2.6",
        "txt.home.arpa type 16",
        "away.home.arpa CNAME www.example.net",
    };
    EXPECT_EQ(texts(view->records), expect);
}

// CNAME targets go out as the query path serves them: whole, a relative
// one under the domain, a dotted one as written; one that names no name of
// 255 octets or less is not served, so not carried.
TEST(TransferView, CarriesCnameTargetsAsServed) {
    // On the wire a name takes two octets more than its dotted text: the first label's length byte
    // and the root. 253 characters are therefore exactly 255 octets, and the 254 of the next name
    // are one too many.
    const std::string longest = qv_test::name_of_length(253);
    const std::string over = qv_test::name_of_length(254);
    set_table("home.arpa", {
                               rec("rel", kTypeCname, "WWW"),
                               rec("apex", kTypeCname, "@"),
                               rec("dotted", kTypeCname, "www.lab"),
                               rec("long", kTypeCname, (longest + ".").c_str()),
                               rec("over", kTypeCname, over.c_str()),
                           });
    const auto view = build_zone_view(5, {});
    EXPECT_EQ(texts(view->records), (std::vector<std::string>{
                                        "home.arpa NS ns1.home.arpa",
                                        "rel.home.arpa CNAME www.home.arpa",
                                        "apex.home.arpa CNAME home.arpa",
                                        "dotted.home.arpa CNAME www.lab",
                                        "long.home.arpa CNAME " + longest,
                                    }));
}

TEST(TransferView, NsNamesFromTheSettings) {
    set_table("home.arpa", {});
    const auto view = build_zone_view(1, {"NS-A.example.net.", "ns-b.home.arpa"});
    // Configured names replace the default ns1 and do not add to it. They are put in lower case
    // and lose a closing dot.
    EXPECT_EQ(texts(view->records),
              (std::vector<std::string>{"home.arpa NS ns-a.example.net", "home.arpa NS ns-b.home.arpa"}));
}

// --- the stream ------------------------------------------------------------

struct message_set {
    // Kept beside the flat record list so that a test can check headers and the split between
    // messages.
    std::vector<qv_test::decoded_reply> messages;
    std::vector<std::string> records;  // all answer records in order
    // Goes false on the first bad message and stays so; check it before trusting the records.
    bool ok = true;
};

// Pulls messages until the stream returns 0, its sign that it has finished. A negative length or
// one above cap ends the loop with ok false, so a broken stream cannot keep the test running or
// have bytes decoded that were never in the buffer.
message_set drain(transfer_stream &stream, int32_t cap, const bytes &query) {
    message_set out;
    for (;;) {
        // A new buffer of exactly cap bytes for each message, so nothing from the message before
        // can be decoded again.
        std::vector<uint8_t> buf(static_cast<size_t>(cap));
        const int32_t len = stream.next_message(buf.data(), cap);
        if (len == 0) break;
        if (len < 0 || len > cap) {
            out.ok = false;
            break;
        }
        const auto reply = decode_reply(buf.data(), len);
        // Holds for every message and not just the first: the query's ID, QR and AA set, RD copied
        // from the query, and an rcode of zero. The query's flags are its bytes 2 and 3.
        out.ok = out.ok && reply.ok && reply.hdr.id == read_u16(query.data()) &&
                 (reply.hdr.flags & (kFlagQr | kFlagAa)) == (kFlagQr | kFlagAa) &&
                 (reply.hdr.flags & kFlagRd) == (read_u16(query.data() + 2) & kFlagRd) &&
                 (reply.hdr.flags & 0x000F) == 0;
        for (const decoded_record &r : reply.answers) out.records.push_back(text_of(r));
        out.messages.push_back(reply);
    }
    return out;
}

// Makes n hosts with long owner names, so that a modest number of records is enough to outgrow one
// message. The number at the end keeps the owners distinct.
std::vector<qv_test::zone_line> many_names(int n) {
    std::vector<qv_test::zone_line> out;
    for (int i = 0; i < n; ++i) {
        const std::string name = "host-with-a-longish-name-" + std::to_string(i);
        out.push_back(rec(name.c_str(), kTypeA, "192.0.2.9"));
    }
    return out;
}

TEST(TransferStream, SoaNsRecordsSoaSplitWithoutCuttingARecord) {
    set_table("home.arpa", many_names(200));
    // False publishes the view as a fresh start, with no change recorded. The streams below read
    // what was published last, so this has to come before plan_transfer.
    journal_publish(build_zone_view(5, {}), false);
    // An ID with differing bytes and RD set give drain something to compare: a header filled with
    // zeros would not pass.
    const bytes query = make_query("home.arpa", kTypeAxfr, {.id = 0xBEEF, .flags = kFlagRd});
    // The same zone is sent with the largest message and with a small one; the records and their
    // order must not depend on where the splits fall.
    for (int32_t cap : {kMessageCap, 512}) {
        // False asks for the full form, for which the serial plays no part. The last argument is
        // the room to leave free in each message, none here.
        transfer_stream stream(plan_transfer(false, 0), query.data(),
                               static_cast<int32_t>(query.size()), 0);
        const message_set got = drain(stream, cap, query);
        ASSERT_TRUE(got.ok) << cap;
        ASSERT_GT(got.messages.size(), 1u) << cap;  // 200 names do not fit one message
        EXPECT_EQ(got.messages.front().hdr.qdcount, 1);
        EXPECT_EQ(std::string(got.messages.front().question.name), "home.arpa");
        // Only the first message repeats the question; the later ones go straight to the records.
        for (size_t i = 1; i < got.messages.size(); ++i) EXPECT_EQ(got.messages[i].hdr.qdcount, 0);
        // 200 hosts, one NS, and the SOA twice, since it both opens and closes the transfer. A
        // record lost or doubled at a split changes this count.
        ASSERT_EQ(got.records.size(), 203u);
        EXPECT_EQ(got.records.front(), "home.arpa SOA 5");
        EXPECT_EQ(got.records[1], "home.arpa NS ns1.home.arpa");
        EXPECT_EQ(got.records[2], "host-with-a-longish-name-0.home.arpa A 192.0.2.9");
        EXPECT_EQ(got.records.back(), "home.arpa SOA 5");
    }
}

TEST(TransferStream, ReserveLeavesRoomInEveryMessage) {
    set_table("home.arpa", many_names(100));
    journal_publish(build_zone_view(5, {}), false);
    const bytes query = make_query("home.arpa", kTypeAxfr);
    // Asks the stream to leave 3000 bytes of each message unused.
    transfer_stream stream(plan_transfer(false, 0), query.data(),
                           static_cast<int32_t>(query.size()), 3000);
    uint8_t buf[kMessageCap];
    // The buffer still has its full size, so only the reserve keeps the messages short. A negative
    // length stops the test inside the loop, while 0 is the normal end.
    for (int32_t len; (len = stream.next_message(buf, kMessageCap)) != 0;) {
        ASSERT_GT(len, 0);
        EXPECT_LE(len, kMessageCap - 3000);
    }
    // The smaller room shows in the number of messages as well as in their length.
    EXPECT_GT(stream.messages(), 5);
}

// --- journal and IXFR --------------------------------------------------------

class Journal : public ::testing::Test {
protected:
    // The journal is shared by the process, so it is emptied first. Serial 10 is then published as
    // a start, which makes it the base from which the first edit records a change.
    void SetUp() override {
        journal_clear();
        set_table("home.arpa", {rec("a", kTypeA, "192.0.2.1"), rec("b", kTypeA, "192.0.2.2")});
        journal_publish(build_zone_view(10, {}), false);
    }
    // Replaces the whole table and publishes it with true, which records the difference from the
    // view before as one change. Pass the complete zone and not just the new records, or the rest
    // is recorded as deleted.
    void edit(std::vector<qv_test::zone_line> records, uint32_t serial) {
        set_table("home.arpa", records);
        journal_publish(build_zone_view(serial, {}), true);
    }
    // Answers as for a secondary that holds this serial and returns the records in order. The
    // serial goes to plan_transfer directly; the query supplies only the ID, flags and question.
    std::vector<std::string> ixfr_from(uint32_t serial) {
        const bytes query = make_query("home.arpa", kTypeIxfr);
        transfer_stream stream(plan_transfer(true, serial), query.data(),
                               static_cast<int32_t>(query.size()), 0);
        return drain(stream, kMessageCap, query).records;
    }
};

TEST_F(Journal, IncrementalFormFromAnySerialItHolds) {
    edit({rec("a", kTypeA, "192.0.2.1"), rec("b", kTypeA, "192.0.2.22")}, 11);  // update
    edit({rec("a", kTypeA, "192.0.2.1"), rec("b", kTypeA, "192.0.2.22"), rec("c", kTypeA, "192.0.2.3")},
         12);  // add
    EXPECT_EQ(g_zone_serial.load(), 12u);
    // The current SOA opens and closes the answer. Between them each change is the old SOA, the
    // records it removed, the new SOA and the records it added. Changing the address of b is thus
    // one removal and one addition, and the step from 11 to 12 removes nothing, so its two SOAs
    // stand side by side.
    EXPECT_EQ(ixfr_from(10), (std::vector<std::string>{
                                 "home.arpa SOA 12",
                                 "home.arpa SOA 10", "b.home.arpa A 192.0.2.2",
                                 "home.arpa SOA 11", "b.home.arpa A 192.0.2.22",
                                 "home.arpa SOA 11",
                                 "home.arpa SOA 12", "c.home.arpa A 192.0.2.3",
                                 "home.arpa SOA 12",
                             }));
    // One change only: the opening SOA, SOA 11, SOA 12, the record for c, and the closing SOA.
    EXPECT_EQ(ixfr_from(11).size(), 5u);
    EXPECT_EQ(ixfr_from(12), std::vector<std::string>{"home.arpa SOA 12"});  // current
    EXPECT_EQ(ixfr_from(13), std::vector<std::string>{"home.arpa SOA 12"});  // ahead of us
    const auto full = ixfr_from(9);  // not in the journal: the AXFR form
    // SOA, NS, a, b, c and SOA again. The second record tells the forms apart: an incremental
    // answer would have another SOA there.
    ASSERT_EQ(full.size(), 6u);
    EXPECT_EQ(full[1], "home.arpa NS ns1.home.arpa");
}

TEST_F(Journal, AfterAStartTheFullForm) {
    edit({rec("a", kTypeA, "192.0.2.1")}, 11);
    // Publishing without recording also drops the change from 10 to 11, since the journal has no
    // step that leads to 12.
    journal_publish(build_zone_view(12, {}), false);  // a restart
    EXPECT_EQ(journal_size(), 0u);
    EXPECT_EQ(ixfr_from(11).size(), 4u);  // SOA NS a SOA
    // Serial 11 was current just before the restart, and still the full form is chosen, because no
    // recorded change starts from it.
    EXPECT_EQ(plan_transfer(true, 11).kind, transfer_plan::form::full);
}

TEST_F(Journal, DropsOldChangesOnceTheyOutgrowTheZone) {
    std::vector<qv_test::zone_line> big = many_names(100);
    // This first edit swaps the two records of the base for a hundred; the later ones are measured
    // against this larger zone.
    edit(big, 11);
    // 80 edits, serials 12 to 91, each one step past the last so that the changes form an unbroken
    // chain.
    for (uint32_t s = 12; s < 12 + 80; ++s) {
        // The address alternates with the parity of the serial: odd gives .100, even .101. Each
        // edit therefore really removes one record and adds one; the same address twice would
        // leave nothing to record.
        big[0] = rec("host-with-a-longish-name-0", kTypeA, (s % 2) ? "192.0.2.100" : "192.0.2.101");
        edit(big, s);
    }
    EXPECT_LE(journal_size(), kJournalMaxChanges);
    // The oldest changes go first, so a secondary at 20 can no longer be led to 91 step by step,
    // while one at 90 needs only the last change.
    EXPECT_EQ(plan_transfer(true, 20).kind, transfer_plan::form::full);
    EXPECT_EQ(plan_transfer(true, 90).kind, transfer_plan::form::incremental);
    // A change larger than the zone does not stay at all.
    edit({rec("z", kTypeA, "192.0.2.1")}, 200);
    // The edit removed a hundred hosts and left one, so sending the change would cost more than
    // sending the zone. Even 91, the serial right before it, now gets the full form.
    EXPECT_EQ(plan_transfer(true, 91).kind, transfer_plan::form::full);
}

// --- the IXFR request --------------------------------------------------------

bytes ixfr_request(uint32_t serial, bool pointer_owner) {
    // Builds an IXFR query whose authority section holds the SOA of the secondary. pointer_owner
    // picks between an owner written out and a pointer to the question, two forms that put the
    // serial at different offsets.
    bytes q = make_query("home.arpa", kTypeIxfr);
    // The count is two bytes at offsets 8 and 9; this sets the low one.
    q[9] = 1;  // NSCOUNT
    if (pointer_owner) {
        q.push_back(0xC0);
        q.push_back(12);
    } else {
        const bytes n = qv_test::wire_name("home.arpa");
        q.insert(q.end(), n.begin(), n.end());
    }
    qv_test::put_u16(q, kTypeSoa);
    qv_test::put_u16(q, kClassIn);
    qv_test::put_u32(q, 0);
    // The data is put together apart from the message because its length has to be written in
    // front of it.
    bytes rdata = qv_test::wire_name("ns1.home.arpa");
    rdata.push_back(0xC0);  // RNAME through a pointer to the question
    rdata.push_back(12);
    // The serial is the first of the five numbers that follow the two names. The other four hold 1
    // to 4, so reading the wrong field cannot give the serial the test expects.
    for (uint32_t v : {serial, 1u, 2u, 3u, 4u}) qv_test::put_u32(rdata, v);
    qv_test::put_u16(q, static_cast<uint16_t>(rdata.size()));
    q.insert(q.end(), rdata.begin(), rdata.end());
    return q;
}

TEST(IxfrRequest, SerialReadWithEveryBoundChecked) {
    for (bool pointer : {false, true}) {
        const bytes q = ixfr_request(4242, pointer);
        // The header is 12 bytes, "home.arpa" takes 11 on the wire (1 + 4, 1 + 4 and the root),
        // and type and class take 4. The SOA record starts here, at 27.
        const int32_t qend = 12 + 11 + 4;
        uint32_t serial = 0;
        ASSERT_TRUE(ixfr_request_serial(q.data(), static_cast<int32_t>(q.size()), qend, &serial));
        EXPECT_EQ(serial, 4242u);
        // Every cut short of the whole record fails, never reads past the end.
        for (size_t cut = static_cast<size_t>(qend); cut < q.size(); ++cut) {
            // The part is a copy of exactly cut bytes, so the missing bytes are not lying just
            // behind it as they would with a shortened length over the full message.
            const bytes part(q.begin(), q.begin() + static_cast<long>(cut));
            EXPECT_FALSE(ixfr_request_serial(part.data(), static_cast<int32_t>(part.size()), qend,
                                             &serial))
                << cut;
        }
    }
    bytes no_soa = make_query("home.arpa", kTypeIxfr);
    uint32_t serial = 0;
    // The question ends where the message does, so there is no record to take a serial from.
    EXPECT_FALSE(ixfr_request_serial(no_soa.data(), static_cast<int32_t>(no_soa.size()),
                                     static_cast<int32_t>(no_soa.size()), &serial));
}

// --- with transfers off the query path refuses transfers ----------------------

TEST(TransferOverUdp, RefusedWhileOffSoaWhileOn) {
    set_table("home.arpa", {rec("www", kTypeA, "192.0.2.1")});
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(0x7F000001u);
    uint8_t reply[kMessageCap];
    // Sends one query through the UDP path and returns its rcode with the number of answers. The
    // client is captured by reference, so changing its address below affects the later calls.
    auto rcode_for = [&](uint16_t qtype, const char *name) {
        const bytes q = make_query(name, qtype);
        const int32_t len =
            handle_query(q.data(), static_cast<int32_t>(q.size()), reply, sizeof reply, &client);
        const auto r = decode_reply(reply, len);
        EXPECT_TRUE(r.ok);
        return std::make_pair(static_cast<int>(r.hdr.flags & 0xF), r.answers.size());
    };
    // Default settings have transfers off, so both types give rcode 5, REFUSED, with no answer
    // record.
    xfr_settings() = transfer_settings{};
    EXPECT_EQ(rcode_for(kTypeAxfr, "home.arpa"), std::make_pair(5, size_t{0}));
    EXPECT_EQ(rcode_for(kTypeIxfr, "home.arpa"), std::make_pair(5, size_t{0}));

    // The settings are filled in directly here, without a server start.
    xfr_settings().on = true;
    xfr_settings().allow[0] = {0x7F000000u, 0xFF000000u};
    xfr_settings().allow_count = 1;
    // The SOA for the IXFR answer comes from the published view, so one has to exist before the
    // queries.
    journal_publish(build_zone_view(kFirstZoneSerial, {}), false);
    // AXFR cannot be served over UDP and gets 4, NOTIMP. IXFR gets the SOA alone, from which the
    // client learns the serial, and a name that is not the zone gets 9, NOTAUTH.
    EXPECT_EQ(rcode_for(kTypeAxfr, "home.arpa"), std::make_pair(4, size_t{0}));
    EXPECT_EQ(rcode_for(kTypeIxfr, "home.arpa"), std::make_pair(0, size_t{1}));
    EXPECT_EQ(rcode_for(kTypeIxfr, "other.arpa"), std::make_pair(9, size_t{0}));
    client.sin_addr.s_addr = htonl(0xC0000201u);
    EXPECT_EQ(rcode_for(kTypeIxfr, "home.arpa"), std::make_pair(5, size_t{0}));
    // Settings and journal are global; putting them back keeps the next test from starting with
    // transfers on.
    xfr_settings() = transfer_settings{};
    journal_clear();
}

}  // namespace

// --- the serial across starts, edits and the file ------------------------------

#include "quorvane_dns.h"

namespace {

// Returns the number after the first serial line in the file, or 0 when there is none. The tests
// use serials far from 0, so the two cannot be confused.
uint32_t serial_line_of(const std::string &path) {
    const std::string text = qv_test::read_file(path);
    const size_t at = text.find(kSerialLinePrefix);
    if (at == std::string::npos) return 0;
    // sizeof also counts the closing zero of the prefix, hence the minus one. The number ends at
    // the line break, where stoul stops.
    return static_cast<uint32_t>(std::stoul(text.substr(at + sizeof kSerialLinePrefix - 1)));
}

TEST(ZoneSerialLife, RaisedOnStartAndEditKeptInTheFileNeverBack) {
    qv_test::temp_dir dir;
    const std::string path = dir.file("zone.txt");
    qv_test::write_file(path, "www A 192.0.2.1\n");
    ASSERT_EQ(dns_init(path.c_str(), "home.arpa", 60), 0);
    // One port serves all the starts in this test, since each server is stopped before the next
    // begins.
    const int port = qv_test::free_port();

    // Off: the fixed serial, and the file keeps its form.
    ASSERT_EQ(dns_set_option("transfer-allow", nullptr), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial);
    // With transfers off an edit is saved, but it neither raises the serial nor puts a serial line
    // into the file.
    ASSERT_EQ(dns_zone_add("a", "192.0.2.2", nullptr), 0);
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial);
    EXPECT_EQ(serial_line_of(path), 0u);
    dns_server_stop();

    // Server start fills the transfer settings from the options.
    ASSERT_EQ(dns_set_option("transfer-allow", "127.0.0.1"), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    // Serving with transfers off kept no serial, so this start has nothing to go on from and does
    // not move one past the number served before.
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial);  // the first serial, now kept
    EXPECT_EQ(serial_line_of(path), kFirstZoneSerial);
    // Each edit raises the serial by one and has the file rewritten before the call returns, so
    // the line can be checked at once.
    ASSERT_EQ(dns_zone_add("b", "192.0.2.3", nullptr), 0);
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial + 1);
    EXPECT_EQ(serial_line_of(path), kFirstZoneSerial + 1);
    ASSERT_EQ(dns_zone_remove("b"), 0);
    EXPECT_EQ(serial_line_of(path), kFirstZoneSerial + 2);
    // The add and the removal are two changes, although together they leave the zone as it was.
    EXPECT_EQ(journal_size(), 2u);
    dns_server_stop();

    // A restart with a hand edit that set the serial far ahead: one past it.
    dns_shutdown();
    // Read only after the shutdown, so no save can overwrite the edited file.
    std::string text = qv_test::read_file(path);
    const size_t at = text.find(kSerialLinePrefix);
    // Replaces the line up to its line break but not the break itself; otherwise the record on the
    // next line would become part of the comment.
    text.replace(at, text.find('\n', at) - at, "# serial 2030010100");
    qv_test::write_file(path, text + "c A 192.0.2.4\n");
    ASSERT_EQ(dns_init(path.c_str(), "home.arpa", 60), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    // The file's 2030010100 is later than anything served so far, so the start goes one past it,
    // and the new number is written back.
    EXPECT_EQ(g_zone_serial.load(), 2030010101u);
    EXPECT_EQ(serial_line_of(path), 2030010101u);
    // A reload moves it again.
    EXPECT_GE(reload_zone_file(), 0);
    // The file still holds 2030010101, the number being served, and the reload takes the next one
    // even though no record changed.
    EXPECT_EQ(g_zone_serial.load(), 2030010102u);
    dns_server_stop();
    // The one serial line survives every save.
    text = qv_test::read_file(path);
    // The first and the last match are the same place, so the saves replaced the line and did not
    // add another.
    EXPECT_EQ(text.find(kSerialLinePrefix), text.rfind(kSerialLinePrefix));
    dns_shutdown();
    // Options outlive dns_shutdown, so this one is cleared for the tests that follow.
    ASSERT_EQ(dns_set_option("transfer-allow", nullptr), 0);
}

// --- the state directory ---------------------------------------------------

TEST(SerialState, WrittenReadBackAndWhatCannotBeUsedReported) {
    qv_test::temp_dir dir;
    const std::string state = dir.file(kSerialStateName);
    // Collects what is written to stderr during the call, one entry per line, so that silence can
    // be checked as well as messages.
    std::vector<std::string> said = stderr_lines_of([&] {
        EXPECT_FALSE(read_serial_state(dir.path().c_str()).present);  // the first run
        EXPECT_FALSE(read_serial_state("").present);                   // none set
        EXPECT_EQ(save_serial_state(dir.path().c_str(), 2026092405), 0);
    });
    EXPECT_TRUE(said.empty());
    // The whole content is the decimal number and one line break. The reader is strict about that
    // form, as the bad contents below show.
    EXPECT_EQ(qv_test::read_file(state), "2026092405\n");
    const kept_serial back = read_serial_state(dir.path().c_str());
    EXPECT_TRUE(back.present);
    EXPECT_EQ(back.value, 2026092405u);

    // Contents that are no serial: reported, taken for none.
    for (const char *bad : {"", "12x\n", "4294967296\n", "12345678901\n", "7\n\n", " 7\n"}) {
        // In turn: empty, a letter after the digits, 2^32, eleven digits, a second line break and
        // a leading space. A number that is merely too large is thus not cut down to 32 bits and
        // served.
        qv_test::write_file(state, bad);
        said = stderr_lines_of([&] { EXPECT_FALSE(read_serial_state(dir.path().c_str()).present); });
        ASSERT_EQ(said.size(), 1u) << bad;
        EXPECT_NE(said[0].find("quorvane-dns: state file '" + state + "' holds no serial"),
                  std::string::npos);
    }
    // A link in the file's place is neither followed nor written through.
    const std::string elsewhere = dir.file("elsewhere");
    // The target holds a well-formed serial. If the link were followed the read would find it, so
    // absence proves that the link itself was refused.
    qv_test::write_file(elsewhere, "99\n");
    ASSERT_EQ(unlink(state.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), state.c_str()), 0);
    said = stderr_lines_of([&] {
        EXPECT_FALSE(read_serial_state(dir.path().c_str()).present);
        EXPECT_EQ(save_serial_state(dir.path().c_str(), 7), -1);
    });
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("cannot read state file"), std::string::npos);
    EXPECT_NE(said[1].find("cannot save serial 7 in state file '" + state + "' ("), std::string::npos);
    // The failed save left the target as it was, with neither the 7 written nor the file emptied.
    EXPECT_EQ(qv_test::read_file(elsewhere), "99\n");

    // A directory that went away: each failure has its errno, and a run of
    // the same failure is told once.
    const std::string gone = dir.file("gone");
    // Made and removed at once, which gives a path inside the test's own directory that certainly
    // does not exist.
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    said = stderr_lines_of([&] {
        EXPECT_FALSE(read_serial_state(gone.c_str()).present);
        EXPECT_EQ(save_serial_state(gone.c_str(), 8), -1);
        // The cause is still in errno once the save has returned, although a message was written
        // on the way.
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(save_serial_state(gone.c_str(), 9), -1);
    });
    // Three failing calls, two lines: one for the read and one for the save of 8. The save of 9
    // fails in the same way and stays silent, but it still returns -1.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[0].find("cannot use state directory '" + gone + "' (No such file or directory)"),
              std::string::npos);
    EXPECT_NE(said[1].find("cannot save serial 8 in state file '" + gone +
                           "/serial' (No such file or directory)"),
              std::string::npos);
}

// What a start serves when the zone file lost the serial: put back from an
// older copy, written without the line, or unable to take it.
TEST(ZoneSerialLife, StateDirectoryKeepsItWhereTheFileCannot) {
    qv_test::temp_dir dir;
    const std::string path = dir.file("zone.txt");
    const std::string state_dir = dir.file("state");
    ASSERT_EQ(mkdir(state_dir.c_str(), 0700), 0);
    qv_test::write_file(path, "www A 192.0.2.1\n");
    ASSERT_EQ(dns_set_option("transfer-allow", "127.0.0.1"), 0);
    ASSERT_EQ(dns_set_option("state-dir", state_dir.c_str()), 0);
    const int port = qv_test::free_port();
    // Reads the state file itself and not the server's memory, so it shows what a new process
    // would find.
    auto state_serial = [&] {
        return static_cast<uint32_t>(std::stoul(qv_test::read_file(state_dir + "/serial")));
    };
    // As a new process: nothing but the file and the state to go on from.
    auto as_new_process = [] {
        // The served serial is dropped under the lock that guards zone writes.
        exclusive_guard writers(g_zone_write_mutex);
        transfers_forget_served();
    };
    // The order matters: the served serial is forgotten once the old server has stopped and before
    // the new one starts. Without that step the number kept in memory would hide whether the file
    // or the state directory supplied the next one.
    auto restart = [&] {
        dns_server_stop();
        dns_shutdown();
        as_new_process();
        ASSERT_EQ(dns_init(path.c_str(), "home.arpa", 60), 0);
        ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    };

    as_new_process();
    ASSERT_EQ(dns_init(path.c_str(), "home.arpa", 60), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    // The file has no serial line, the state directory is empty and nothing counts as served, so
    // this is the first serial.
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial);
    EXPECT_EQ(state_serial(), kFirstZoneSerial);
    // Taken before the two edits, so this copy carries the first serial and neither a nor b.
    const std::string older = qv_test::read_file(path);
    ASSERT_EQ(dns_zone_add("a", "192.0.2.2", nullptr), 0);
    ASSERT_EQ(dns_zone_add("b", "192.0.2.3", nullptr), 0);
    EXPECT_EQ(state_serial(), kFirstZoneSerial + 2);

    qv_test::write_file(path, older);  // the older copy, serial line and all
    restart();
    // The file says the first serial and the state says two more. The later one wins and one is
    // added, so a secondary never sees the number go back.
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial + 3);
    EXPECT_EQ(serial_line_of(path), kFirstZoneSerial + 3);

    qv_test::write_file(path, "www A 192.0.2.1\n");  // no serial line
    restart();
    // With no line in the file the state alone supplies the last serial.
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial + 4);
    EXPECT_EQ(state_serial(), kFirstZoneSerial + 4);

    // A file the saves may not rewrite (grown by hand past 1 MiB after it
    // was loaded, which a load would refuse): the serial moves on all the
    // same, kept by the state, and the failed save is told.
    std::string big = "www A 192.0.2.1\n";
    // One record line plus as many bytes as a zone file may have comes out longer than the limit,
    // whatever the limit is.
    big.append(zone_io::kMaxZoneFileBytes, '#');
    std::vector<std::string> said = stderr_lines_of([&] {
        dns_server_stop();
        dns_shutdown();
        as_new_process();
        ASSERT_EQ(dns_init(path.c_str(), "home.arpa", 60), 0);
        // Written between dns_init, which loaded the small file, and the start, which has to save
        // the new serial. Any earlier and the load would refuse the file; any later and the save
        // would already have succeeded.
        qv_test::write_file(path, big + "\n");
        ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    });
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial + 5);
    EXPECT_EQ(state_serial(), kFirstZoneSerial + 5);
    const std::string told = "quorvane-dns: cannot save serial " +
                             std::to_string(kFirstZoneSerial + 5) + " in zone file '" + path +
                             "' (File too large); the state directory keeps it";
    // Looked for among all lines, since the start may write others too.
    EXPECT_NE(std::find(said.begin(), said.end(), told), said.end()) << said.size();

    // Without a state directory the message says what is at stake.
    ASSERT_EQ(dns_set_option("state-dir", nullptr), -1);  // busy while serving
    // The option can be cleared only after the server has stopped. The zone stays loaded, so the
    // next start does not read the oversized file again.
    dns_server_stop();
    ASSERT_EQ(dns_set_option("state-dir", nullptr), 0);
    said = stderr_lines_of([&] { ASSERT_EQ(dns_server_start("127.0.0.1", port), 0); });
    // The file could not be rewritten and the state directory is no longer used, so the serial
    // kept in this process is the only source that leads to this number.
    EXPECT_EQ(g_zone_serial.load(), kFirstZoneSerial + 6);  // one past what it served
    ASSERT_FALSE(said.empty());
    EXPECT_NE(said.back().find("; no state directory keeps it, so a restart may serve an older "
                               "serial"),
              std::string::npos);
    dns_server_stop();
    dns_shutdown();
    ASSERT_EQ(dns_set_option("transfer-allow", nullptr), 0);
}

}  // namespace

// // --- on the TCP loop -------------------------------------------------------------

namespace {

class TcpTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        std::string text;
        // 150 long owner names are enough to spread the transfer over several messages, which the
        // stream test needs. The remainder keeps the last part of the address below 250.
        for (int i = 0; i < 150; ++i)
            text += "host-with-a-longish-name-" + std::to_string(i) + " A 192.0.2." +
                    std::to_string(i % 250) + "\n";
        qv_test::write_file(dir_.file("zone.txt"), text);
        ASSERT_EQ(dns_init(dir_.file("zone.txt").c_str(), "home.arpa", 60), 0);
        // Set before the start, because that is when the transfer settings are filled from the
        // options.
        ASSERT_EQ(dns_set_option("transfer-allow", "127.0.0.0/8"), 0);
        port_ = qv_test::free_port();
        ASSERT_EQ(dns_server_start("127.0.0.1", port_), 0);
    }
    // The server goes down first; then the option is cleared, so that later tests begin with
    // transfers off.
    void TearDown() override {
        dns_shutdown();
        dns_set_option("transfer-allow", nullptr);
    }
    qv_test::temp_dir dir_;
    int port_ = 0;
};

TEST_F(TcpTransfer, StreamThenQueriesOnTheSameConnection) {
    unique_fd fd = qv_test::tcp_connect(port_);
    ASSERT_TRUE(fd.valid());
    // A query, a transfer and a query pipelined: answered in this order, the
    // stream never interleaved.
    bytes burst = qv_test::framed(make_query("host-with-a-longish-name-1.home.arpa", kTypeA, {.id = 1}));
    const bytes axfr = qv_test::framed(make_query("home.arpa", kTypeAxfr, {.id = 2, .flags = kFlagRd}));
    burst.insert(burst.end(), axfr.begin(), axfr.end());
    const bytes after = qv_test::framed(make_query("host-with-a-longish-name-2.home.arpa", kTypeA, {.id = 3}));
    burst.insert(burst.end(), after.begin(), after.end());
    // All three requests go out before any reply is read, so the server holds the last query while
    // the transfer is still running.
    qv_test::write_all(fd.get(), burst);

    const auto first = qv_test::read_reply(fd.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(read_u16(first->data()), 1);
    size_t records = 0;
    int messages = 0;
    // The transfer has no end mark other than its second SOA, so the loop counts SOAs and stops at
    // two. The message that opens the transfer brings the first one.
    for (int soas = 0; soas < 2;) {
        const auto msg = qv_test::read_reply(fd.get());
        ASSERT_TRUE(msg);
        ASSERT_LE(msg->size(), size_t{kMessageCap});
        const auto r = decode_reply(*msg);
        ASSERT_TRUE(r.ok);
        // A reply to the third query sent too early would show here as ID 3.
        EXPECT_EQ(r.hdr.id, 2);
        EXPECT_EQ(r.hdr.flags & (kFlagAa | kFlagRd), kFlagAa | kFlagRd);
        EXPECT_EQ(r.hdr.qdcount, messages == 0 ? 1 : 0);
        for (const decoded_record &rr : r.answers) soas += rr.type == kTypeSoa;
        records += r.answers.size();
        ++messages;
    }
    // The hosts, the NS and the SOA at both ends.
    EXPECT_EQ(records, 150u + 3u);
    EXPECT_GT(messages, 1);
    // The very next message after the closing SOA has to be the answer to the last query, which
    // shows that the connection goes back to ordinary queries.
    const auto last = qv_test::read_reply(fd.get());
    ASSERT_TRUE(last);
    EXPECT_EQ(read_u16(last->data()), 3);
}

TEST_F(TcpTransfer, RefusalsOverTcp) {
    struct row {
        const char *name;
        uint16_t qtype;
        int rcode;
    };
    // 9 is NOTAUTH, for a zone not served here. The second row is an ordinary address query (type
    // 1), showing that the connection serves those too with transfers on.
    const row rows[] = {{"other.arpa", kTypeAxfr, 9}, {"host-with-a-longish-name-3.home.arpa", 1, 0}};
    for (const row &r : rows) {
        // A new connection per row, so one reply cannot be taken for another's.
        unique_fd fd = qv_test::tcp_connect(port_);
        qv_test::write_all(fd.get(), qv_test::framed(make_query(r.name, r.qtype)));
        const auto reply = qv_test::read_reply(fd.get());
        ASSERT_TRUE(reply) << r.name;
        EXPECT_EQ(read_u16(reply->data() + 2) & 0xF, r.rcode) << r.name;
    }
    // IXFR from the current serial: the SOA alone.
    unique_fd fd = qv_test::tcp_connect(port_);
    // The owner is a pointer here, so the serial is read through a compressed name on the real
    // path too.
    qv_test::write_all(fd.get(), qv_test::framed(ixfr_request(g_zone_serial.load(), true)));
    const auto reply = qv_test::read_reply(fd.get());
    ASSERT_TRUE(reply);
    const auto r = decode_reply(*reply);
    ASSERT_EQ(r.answers.size(), 1u);
    EXPECT_EQ(r.answers[0].type, kTypeSoa);
}

}  // namespace

// --- the replay guard --------------------------------------------------------------

namespace {

// Returns an AXFR request signed with the active key and the given time. The options have to be
// serving already, since the key comes from active_options(). An empty result means the signing
// failed.
bytes signed_axfr(uint64_t when) {
    bytes q = make_query("home.arpa", kTypeAxfr);
    // Signing appends the TSIG record in place, so the buffer gets 512 spare bytes first. The call
    // is given both the length of the message, without them, and the full size.
    q.resize(q.size() + 512);
    const int32_t len = tsig_sign_request(q.data(), static_cast<int32_t>(q.size() - 512),
                                          static_cast<int32_t>(q.size()), active_options().key,
                                          when, nullptr);
    q.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return q;
}

TEST(TransferTsig, ReplayGuardedPerKeyFromAnySourceSoSkewedSecondariesShareAKey) {
    ASSERT_EQ(dns_set_option("tsig-key", "hmac-sha256:xfr-key:c2VjcmV0LXNlY3JldC1zZWNyZXQ="), 0);
    // Makes the key just set part of the active options, from which signed_axfr takes it.
    options_begin_serving();
    // The memory of requests already seen is shared by the process, so it starts empty here.
    tsig_replay_reset();
    sockaddr_in a{}, b{};
    a.sin_addr.s_addr = htonl(0x7F000001u);
    b.sin_addr.s_addr = htonl(0x7F000002u);
    const auto now = static_cast<uint64_t>(time(nullptr));
    auto state = [](const bytes &q, const sockaddr_in &from) {
        return check_transfer_tsig(q.data(), static_cast<int32_t>(q.size()), &from).state;
    };
    // Signed once and sent three times, byte for byte. Only the first is accepted; the guard goes
    // by the key and the signature, so changing the source address does not help a repeat.
    const bytes first = signed_axfr(now);
    EXPECT_EQ(state(first, a), request_tsig::valid);
    EXPECT_EQ(state(first, b), request_tsig::failed);  // a replay from another source
    EXPECT_EQ(state(first, a), request_tsig::failed);  // and from its own
    // Signed with an earlier time than the request already accepted, and still valid. The guard
    // does not demand that times under one key only go up, or a secondary with a slow clock would
    // be locked out by the others.
    EXPECT_EQ(state(signed_axfr(now - 5), b), request_tsig::valid);  // its clock is behind
    EXPECT_EQ(state(signed_axfr(now + 1), a), request_tsig::valid);
    const bytes unsigned_q = make_query("home.arpa", kTypeAxfr);
    EXPECT_EQ(state(unsigned_q, a), request_tsig::none);
    bytes cut = signed_axfr(now + 2);
    // Cuts into the TSIG record at the end. The result is failed and not none: a damaged signature
    // must not pass for an unsigned request, which is accepted where no key is required.
    cut.resize(cut.size() - 3);
    EXPECT_EQ(state(cut, a), request_tsig::failed);
    options_end_serving();
    dns_set_option("tsig-key", nullptr);
}

// --- the transfer slots -------------------------------------------------------------

bytes signed_request(const char *zone, uint16_t id, const tsig_key &key, uint64_t when) {
    bytes q = make_query(zone, kTypeAxfr, {.id = id});
    const auto len = static_cast<int32_t>(q.size());
    q.resize(q.size() + 512);
    const int32_t n = tsig_sign_request(q.data(), len, static_cast<int32_t>(q.size()), key, when,
                                        nullptr);
    q.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return q;
}

TEST(TransferSlots, HeldOnlyByAnAllowedVerifiedTransfer) {
    ASSERT_EQ(dns_set_option("tsig-key", "hmac-sha256:xfr-key:c2VjcmV0LXNlY3JldC1zZWNyZXQ="), 0);
    options_begin_serving();
    set_table("home.arpa", {rec("www", kTypeA, "192.0.2.1")});
    xfr_settings() = transfer_settings{};
    xfr_settings().on = true;
    xfr_settings().allow[0] = {0x7F000001u, 0xFFFFFFFFu};
    xfr_settings().allow_count = 1;
    xfr_settings().key_required = true;
    // A reference into the active options, so it is used only until options_end_serving at the
    // end.
    const tsig_key &key = active_options().key;
    tsig_key bogus;
    // The same key name with another secret: the server finds the key and then has the signature
    // fail.
    ASSERT_TRUE(tsig_key_from_text("xfr-key:b3RoZXItb3RoZXItb3RoZXI=", &bogus));
    sockaddr_in allowed{}, outside{};
    allowed.sin_addr.s_addr = htonl(0x7F000001u);
    outside.sin_addr.s_addr = htonl(0x7F000002u);
    const auto now = static_cast<uint64_t>(time(nullptr));
    uint16_t id = 0x100;  // a new ID each time, so that no request repeats another's MAC
    uint8_t reply[kMessageCap];
    int32_t reply_len = -1;
    transfer_auth auth;
    // Runs one request and leaves the reply and the signature details in the shared variables, so
    // look at them before the next call. auth is made new each time so that nothing of an earlier
    // request is left in it.
    auto answer = [&](const bytes &q, const sockaddr_in &from, transfer_slot *slot) {
        auth = transfer_auth{};
        return answer_transfer_request(q.data(), static_cast<int32_t>(q.size()), &from, true,
                                       slot, reply, &reply_len, auth);
    };
    // The rcode is the low half of byte 3. -1 stands for a reply shorter than a header and equals
    // no rcode.
    auto rcode = [&] { return reply_len >= 12 ? reply[3] & 0x0F : -1; };

    // All but one taken by transfers under way.
    std::vector<transfer_slot> running(kMaxTransfers - 1);
    // Leaves exactly one slot free, so a refused request that wrongly kept one would show in the
    // count and would take it from the rightful transfer further down.
    for (transfer_slot &s : running) ASSERT_TRUE(s.take());
    struct row {
        const char *what;
        bytes request;
        const sockaddr_in &from;
        transfer_answer expect;
        int rcode;
    };
    // The source is judged before the signature: a bogus MAC from outside gets the plain REFUSED,
    // and only an allowed source learns that its signature failed. The right key does not make up
    // for a wrong source or another zone.
    const row refusals[] = {
        {"outside, signed", signed_request("home.arpa", id++, key, now), outside,
         transfer_answer::refused, kRcodeRefused},
        {"outside, bogus MAC", signed_request("home.arpa", id++, bogus, now), outside,
         transfer_answer::refused, kRcodeRefused},
        {"allowed, bogus MAC", signed_request("home.arpa", id++, bogus, now), allowed,
         transfer_answer::notauth_tsig, kRcodeNotAuth},
        {"allowed, unsigned", make_query("home.arpa", kTypeAxfr), allowed,
         transfer_answer::refused, kRcodeRefused},
        {"allowed, signed, another zone", signed_request("other.arpa", id++, key, now), allowed,
         transfer_answer::notauth, kRcodeNotAuth},
    };
    for (const row &r : refusals) {
        SCOPED_TRACE(r.what);
        // Each row has its own slot, which must still be empty after the refusal.
        transfer_slot slot;
        EXPECT_EQ(answer(r.request, r.from, &slot), r.expect);
        EXPECT_EQ(rcode(), r.rcode);
        EXPECT_FALSE(slot);
        EXPECT_EQ(transfers_running(), kMaxTransfers - 1);
    }
    {
        // The secondary's request takes the last slot, and the next one finds none:
        // REFUSED, signed, so that the secondary can tell it from a forgery.
        transfer_slot last;
        EXPECT_EQ(answer(signed_request("home.arpa", id++, key, now), allowed, &last),
                  transfer_answer::transfer);
        EXPECT_TRUE(last);
        // Every slot is now taken, so the next request, just as good as this one, can fail only
        // for want of a slot.
        EXPECT_EQ(transfers_running(), kMaxTransfers);
        transfer_slot none;
        EXPECT_EQ(answer(signed_request("home.arpa", id++, key, now), allowed, &none),
                  transfer_answer::refused);
        EXPECT_FALSE(none);
        EXPECT_EQ(rcode(), kRcodeRefused);
        // A signed reply also covers the MAC of its request, so the check needs the one that this
        // last call left in auth.
        EXPECT_EQ(tsig_verify_reply(reply, reply_len, key, auth.check.mac, auth.check.mac_len, now)
                      .verdict,
                  tsig_verdict::ok);
    }
    // The slot was given back when last went out of scope, with no explicit call.
    EXPECT_EQ(transfers_running(), kMaxTransfers - 1);  // given back with its holder
    // Without a place for a slot (no stream can run there) a transfer is refused.
    EXPECT_EQ(answer(signed_request("home.arpa", id++, key, now), allowed, nullptr),
              transfer_answer::refused);
    // Destroying the holders gives back the other slots, and the count has to reach zero exactly;
    // anything else would be a slot lost or returned twice.
    running.clear();
    EXPECT_EQ(transfers_running(), 0);
    xfr_settings() = transfer_settings{};
    options_end_serving();
    dns_set_option("tsig-key", nullptr);
}

}  // namespace
