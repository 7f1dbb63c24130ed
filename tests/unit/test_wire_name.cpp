// test_wire_name.cpp - the one name walker every message reader uses (label
// forms, pointer rules, the 255-octet limit, cut messages), the cursor with
// a sticky error, and the readers agreeing on the forms they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_parse.h"
#include "test_util.h"
#include "tsig.h"
#include "upstream.h"
#include "wire_name.h"

namespace {

using qv_test::bytes;
using qv_test::name_of_octets;
using qv_test::wire_name;

// Joins byte strings in the order given, so a test message can be written as its header, names and
// records. An empty part adds nothing.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The readers take lengths as int32_t where a vector counts in size_t; the messages built here are
// far too short for the cast to change a value.
int32_t size_of(const bytes &b) { return static_cast<int32_t>(b.size()); }

// The three values are what to do at a pointer, the longest name in octets with 0 for no limit,
// and whether a name may end with the message instead of a root byte. The 256-octet name shows the
// second: -1 under this rule, 256 under kUnlimited.
constexpr name_rules kFollow{name_pointers::follow, kWireNameCap, false};
// Takes a pointer only to a lower offset. A pointer at itself fails this rule too, since its
// target is not lower than its own position.
constexpr name_rules kBackward{name_pointers::follow_backward, kWireNameCap, false};
// Ends the name at the pointer: its two bytes are stepped over and the target's labels never reach
// the sink. Both bytes must still be there.
constexpr name_rules kStop{name_pointers::stop, 0, false};
constexpr name_rules kRefuse{name_pointers::refuse, kWireNameCap, false};
constexpr name_rules kOpenEnd{name_pointers::follow, 0, true};
constexpr name_rules kUnlimited{name_pointers::follow, 0, false};

struct walk_case {
    const char *what;
    bytes msg;
    int32_t pos;
    name_rules rules;
    int32_t expected;    // the offset past the name, or -1
    std::string labels;  // the labels seen, joined by "."; checked on success
};

TEST(WireName, WalkCases) {
    // Sits at offset 0 in the backward cases, so the name under test starts at 6: the label "w"
    // takes two bytes and the pointer two more, which gives the expected 10 whether the pointer is
    // followed or stopped at.
    const bytes ab = wire_name("a.bc");  // 6 bytes at offset 0
    // One length byte, 63 letters and the root byte make the 65 expected below. 63 is 0x3F, the
    // largest length that leaves the top two bits clear.
    const bytes label63 = cat({{63}, bytes(63, 'q'), {0}});
    const bytes max_name = name_of_octets(255);
    const bytes over_name = name_of_octets(256);
    // The limit counts the name as assembled, not the bytes at the start position. In the
    // 255-octet pointer case "w" takes 2 octets, the pointer none and its target 253, yet the
    // offset returned is 4, just past the pointer. Pointers add no octets, so the two that point
    // at each other have to be refused by something other than the length limit.
    const std::vector<walk_case> cases = {
        {"plain name", ab, 0, kFollow, 6, "a.bc"},
        {"the root alone", {0}, 0, kFollow, 1, ""},
        {"0x3F is the longest label", label63, 0, kFollow, 65, std::string(63, 'q')},
        // The 0x40 and 0x80 forms are refused by every rule, with or
        // without the bytes such a length would cover.
        {"0x40 form", cat({{0x40}, bytes(64, 'x'), {0}}), 0, kOpenEnd, -1, ""},
        {"0x7F form", cat({{0x7F}, bytes(127, 'x'), {0}}), 0, kStop, -1, ""},
        {"0x80 form", cat({{0x80}, bytes(128, 'x'), {0}}), 0, kUnlimited, -1, ""},
        {"0xBF form after a label", cat({{1, 'a', 0xBF}, bytes(191, 'x'), {0}}), 0, kRefuse, -1, ""},
        // Pointers under each rule: a label then a pointer back to "a.bc".
        {"backward pointer, followed", cat({ab, {1, 'w', 0xC0, 0}}), 6, kFollow, 10, "w.a.bc"},
        {"backward pointer, backwards only", cat({ab, {1, 'w', 0xC0, 0}}), 6, kBackward, 10,
         "w.a.bc"},
        {"backward pointer, stopped at", cat({ab, {1, 'w', 0xC0, 0}}), 6, kStop, 10, "w"},
        {"backward pointer, refused", cat({ab, {1, 'w', 0xC0, 0}}), 6, kRefuse, -1, ""},
        {"forward pointer, followed", cat({{0xC0, 2}, ab}), 0, kFollow, 2, "a.bc"},
        {"forward pointer, backwards only", cat({{0xC0, 2}, ab}), 0, kBackward, -1, ""},
        {"pointer at itself", {0xC0, 0}, 0, kFollow, -1, ""},
        {"pointer at itself, backwards only", {0xC0, 0}, 0, kBackward, -1, ""},
        {"two pointers at each other", {0xC0, 2, 0xC0, 0}, 0, kFollow, -1, ""},
        {"pointer past the message", {0xC0, 2}, 0, kFollow, -1, ""},
        {"pointer with its second byte cut", {1, 'a', 0xC0}, 0, kStop, -1, ""},
        {"pointer to a high offset (0xFF 0xFF)", {0xFF, 0xFF, 0}, 0, kFollow, -1, ""},
        // Cut messages.
        {"label running past the end", {3, 'a', 'b'}, 0, kFollow, -1, ""},
        {"no root byte at the end", {1, 'a', 2, 'b', 'c'}, 0, kFollow, -1, ""},
        {"no root byte, open end taken", {1, 'a', 2, 'b', 'c'}, 0, kOpenEnd, 5, "a.bc"},
        {"open end behind a pointer: resume past the pointer",
         cat({{0xC0, 2}, {1, 'a', 2, 'b', 'c'}}), 0, kOpenEnd, 2, "a.bc"},
        {"position at the end", ab, 6, kFollow, -1, ""},
        {"negative position", ab, -1, kFollow, -1, ""},
        // The 255-octet limit (RFC 1035 section 2.3.4), root byte included.
        {"255 octets", max_name, 0, kFollow, 255, ""},
        {"256 octets", over_name, 0, kFollow, -1, ""},
        {"256 octets without a limit", over_name, 0, kUnlimited, 256, ""},
        {"255 octets through a pointer", cat({{1, 'w', 0xC0, 4}, name_of_octets(253)}), 0,
         kFollow, 4, ""},
        {"256 octets through a pointer", cat({{1, 'w', 0xC0, 4}, name_of_octets(254)}), 0,
         kFollow, -1, ""},
    };
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string seen;
        // The sink gets each label as a start and a length, without its length byte and without a
        // call for the root. Joining them with dots shows which labels a pointer led to, which the
        // returned offset alone cannot tell.
        const int32_t got = walk_name(c.msg.data(), size_of(c.msg), c.pos, c.rules,
                                      [&seen](const uint8_t *label, int32_t n) {
                                          if (!seen.empty()) seen += '.';
                                          seen.append(reinterpret_cast<const char *>(label),
                                                      static_cast<size_t>(n));
                                          // True lets the walk go on to the next label.
                                          return true;
                                      });
        EXPECT_EQ(got, c.expected);
        // A success with no labels given, such as the root or the long names, is checked by its
        // offset alone.
        if (c.expected >= 0 && !c.labels.empty()) {
            EXPECT_EQ(seen, c.labels);
        }
    }
}

TEST(WireName, ALabelSinkMayRefuseTheName) {
    const bytes name = wire_name("a.b.c");
    int calls = 0;
    // The sink takes "a" and refuses "b", which turns a well-formed name into -1. "c" is never
    // offered, so the count ends at 2.
    EXPECT_EQ(walk_name(name.data(), size_of(name), 0, kFollow,
                        [&calls](const uint8_t *label, int32_t) {
                            ++calls;
                            return label[0] != 'b';
                        }),
              -1);
    EXPECT_EQ(calls, 2) << "the walk stops at the refused label";
}

TEST(WireName, CursorErrorIsSticky) {
    const bytes msg = {0x12, 0x34, 0x56, 1, 'a', 0};
    wire_cursor c(msg.data(), size_of(msg));
    EXPECT_EQ(c.u16(), 0x1234);
    // Steps over 0x56 to offset 3, where only three of the six bytes are left, so the u32 below is
    // one byte short.
    c.skip(1);
    EXPECT_EQ(c.u32(), 0u) << "four bytes are not there";
    EXPECT_FALSE(c.ok());
    // After the failure even reads that would fit give nothing and stay put.
    const int32_t at = c.pos();
    // Proves that the name at offset 3 is good: a new cursor reads the label "a" and the root byte
    // and stops at 6. The same read on c below can therefore fail only because of the earlier
    // error.
    wire_cursor fresh(msg.data(), size_of(msg), 3);
    fresh.skip_name(kFollow);
    EXPECT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.pos(), 6);
    c.skip_name(kFollow);
    EXPECT_EQ(c.u16(), 0);
    // A skip of nothing would fit anywhere, so it shows that a later harmless call does not clear
    // the error.
    c.skip(0);
    EXPECT_FALSE(c.ok());
    EXPECT_EQ(c.pos(), at);

    fresh.skip(1);
    EXPECT_FALSE(fresh.ok()) << "a skip past the end";
    wire_cursor bad_name(msg.data(), size_of(msg), 2);
    bad_name.skip_name(kFollow);  // 0x56 is a reserved form
    EXPECT_FALSE(bad_name.ok());
    // Offset 6 is a legal place to stand, just past the last byte, as fresh showed above. 7 is the
    // first start that is refused.
    EXPECT_FALSE(wire_cursor(msg.data(), size_of(msg), 7).ok()) << "a start past the end";
    EXPECT_FALSE(wire_cursor(msg.data(), size_of(msg), -1).ok());
    wire_cursor negative(msg.data(), size_of(msg));
    // A negative length is an error and not a way to step back.
    negative.skip(-1);
    EXPECT_FALSE(negative.ok());
}

// Every reader takes the same forms: the 0x40 and 0x80 forms are refused in
// a question, a record owner and a TSIG name alike, where they were once
// read as label lengths by some and refused by others.
TEST(WireName, EveryReaderRefusesTheReservedForms) {
    for (const uint8_t form : {uint8_t{0x40}, uint8_t{0x80}}) {
        SCOPED_TRACE(static_cast<int>(form));
        // The label carries as many bytes as its first byte would claim, 64 or 128. A reader that
        // took that byte for a length would find a whole label and succeed, so the refusal has to
        // come from the form and not from a cut message.
        const bytes label = cat({{form}, bytes(form, 'x')});
        const bytes question =
            cat({qv_test::header_bytes(1, 0, 1), label, {0, 0, 1, 0, 1}});
        dns_question q;
        EXPECT_EQ(dns_parse_question(question.data(), size_of(question), &q), -1);
        wire_question wq;
        EXPECT_EQ(dns_parse_wire_question(question.data(), size_of(question), &wq), -1);
        char text[kNameCap];
        // 12 is the size of the fixed header, so this is the offset of the question name.
        EXPECT_EQ(dns_decode_name(question.data(), size_of(question), 12, text, kNameCap), -1);

        // The same label as the owner of an additional record.
        const bytes plain = qv_test::make_query("a.b", kTypeA);
        // The question is a good one here, and only the additional record's owner has the reserved
        // form. After the owner come the root byte, type, class, four TTL bytes and a zero data
        // length, so nothing else in the record gives a reason to refuse it.
        const bytes with_record =
            cat({qv_test::header_bytes(1, 0, 1, 0, 0, 1), bytes(plain.begin() + 12, plain.end()),
                 label, {0, 0, kTypeA, 0, 1, 0, 0, 0, 0, 0, 0}});
        dns_header hdr;
        ASSERT_EQ(dns_parse_header(with_record.data(), size_of(with_record), &hdr), 0);
        // Has to succeed first, because q.end is where the record walk below begins.
        ASSERT_EQ(dns_parse_question(with_record.data(), size_of(with_record), &q), 0);
        edns_info edns;
        EXPECT_EQ(dns_parse_edns(with_record.data(), size_of(with_record), q.end, hdr, &edns),
                  edns_verdict::formerr);
    }
}

// The one walk of a query: each part read only once the parts before it
// did, the OPT found, and a TSIG record noticed wherever it stands.
TEST(WireName, ParseQueryFindsTheOptAndAnyTsig) {
    const bytes plain = qv_test::make_query("www.example.test", kTypeA);
    const bytes question(plain.begin() + 12, plain.end());
    // An OPT record reuses the class field for the payload size, and 0x04D0 is the 1232 checked
    // below. The 0x80 is the top bit of the TTL's lower half, the DO bit.
    const bytes opt = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0};  // DO set
    // Type 250 with no data at all: the record is noticed by its type, and its contents do not
    // have to be a usable signature.
    const bytes tsig_like = cat({wire_name("k"), {0, 250, 0, 255, 0, 0, 0, 0, 0, 0}});
    // The owner is a pointer to offset 12, the question name, so the walk has to step over a
    // compressed owner to reach the OPT behind it.
    const bytes a_record = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
    struct parse_case {
        const char *what;
        bytes msg;
        // records_read says that the walk over the records was begun, not that it went well. A
        // missing counted record leaves it true while the verdict is formerr.
        bool header_ok, question_ok, records_read;
        edns_verdict records;
        bool opt_present, has_tsig;
    };
    const std::vector<parse_case> cases = {
        {"short of a header", bytes(plain.begin(), plain.begin() + 11), false, false, false,
         edns_verdict::formerr, false, false},
        {"header only", bytes(plain.begin(), plain.begin() + 12), true, false, false,
         edns_verdict::formerr, false, false},
        {"plain", plain, true, true, true, edns_verdict::ok, false, false},
        {"two questions counted: records not read",
         cat({qv_test::header_bytes(1, 0, 2), question}), true, true, false,
         edns_verdict::formerr, false, false},
        {"with an OPT", cat({qv_test::header_bytes(1, 0, 1, 0, 0, 1), question, opt}), true, true,
         true, edns_verdict::ok, true, false},
        {"an OPT and a TSIG-typed record",
         cat({qv_test::header_bytes(1, 0, 1, 0, 0, 2), question, opt, tsig_like}), true, true,
         true, edns_verdict::ok, true, true},
        {"a TSIG-typed record in the answer section",
         cat({qv_test::header_bytes(1, 0, 1, 1, 0, 0), question, tsig_like}), true, true, true,
         edns_verdict::ok, false, true},
        {"an answer record with a compressed owner",
         cat({qv_test::header_bytes(1, 0, 1, 1, 0, 1), question, a_record, opt}), true, true,
         true, edns_verdict::ok, true, false},
        {"a counted record missing", cat({qv_test::header_bytes(1, 0, 1, 0, 0, 2), question, opt}),
         true, true, true, edns_verdict::formerr, false, false},
        {"two OPT records",
         cat({qv_test::header_bytes(1, 0, 1, 0, 0, 2), question, opt, opt}), true, true, true,
         edns_verdict::formerr, false, false},
    };
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both results are new for each case, so a flag set by one message cannot pass for the
        // result of the next.
        dns_question q;
        parsed_query p;
        parse_query(c.msg.data(), size_of(c.msg), q, p);
        EXPECT_EQ(p.header_ok, c.header_ok);
        EXPECT_EQ(p.question_ok, c.question_ok);
        EXPECT_EQ(p.records_read, c.records_read);
        EXPECT_EQ(p.records, c.records);
        // With two OPT records or a record missing, the expected value is false although an OPT
        // was in the message: a failed walk reports none.
        EXPECT_EQ(p.edns.present, c.opt_present);
        EXPECT_EQ(p.has_tsig, c.has_tsig);
        if (c.question_ok) {
            EXPECT_STREQ(q.name, "www.example.test");
        }
        if (c.opt_present) {
            EXPECT_EQ(p.edns.payload, 1232);
            EXPECT_TRUE(p.edns.do_bit);
        }
    }
}

}  // namespace
