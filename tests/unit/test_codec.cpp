// test_codec.cpp - the DNS wire codec: header, name decoding with pointers
// and limits, name encoding, resource records and the first question.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "front_end.h"
#include "test_util.h"

namespace {

using qv_test::bytes;
using qv_test::name_of_octets;
using qv_test::wire_name;

// Joins the parts in order. Each part may be a braced byte list or the result of another helper,
// so the cases can show a message piece by piece.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parentheses choose the constructor that takes a count and a value; braces would mean a list
// of elements.
bytes repeat(uint8_t byte, size_t n) { return bytes(n, byte); }

int32_t size_of(const bytes &b) { return static_cast<int32_t>(b.size()); }

TEST(Codec, HeaderNeedsTwelveBytesAndReadsBigEndian) {
    // The six fields all differ, so a swapped field or byte order shows up.
    const bytes msg = qv_test::header_bytes(0xBEEF, 0x8183, 1, 2, 3, 0xFFFE);
    // The sevens are markers that reveal a write by the failed parse. The buffer does hold 12
    // bytes, so the refusal comes from the length passed.
    dns_header h{7, 7, 7, 7, 7, 7};
    EXPECT_EQ(dns_parse_header(msg.data(), 11, &h), -1);
    EXPECT_EQ(h.id, 7) << "a failed parse leaves the record untouched";

    ASSERT_EQ(dns_parse_header(msg.data(), 12, &h), 0);
    EXPECT_EQ(h.id, 0xBEEF);
    EXPECT_EQ(h.flags, 0x8183);
    EXPECT_EQ(h.qdcount, 1);
    EXPECT_EQ(h.ancount, 2);
    EXPECT_EQ(h.nscount, 3);
    EXPECT_EQ(h.arcount, 0xFFFE);

    uint8_t buf[3] = {0, 0, 0};
    write_u16(buf + 1, 0xA1B2);  // no alignment required
    EXPECT_EQ(buf[1], 0xA1);
    EXPECT_EQ(buf[2], 0xB2);
    EXPECT_EQ(read_u16(buf + 1), 0xA1B2);
}

// One call of dns_decode_name. The offset it returns is where the reader goes on in the message,
// which after a pointer is not where the name's last byte was found.
struct decode_case {
    const char *what;
    bytes msg;
    int32_t offset;
    // Counts the terminating zero too: capacity 6 leaves room for five characters.
    int32_t cap;
    int32_t expected;   // returned offset, or -1
    std::string text;   // checked on success only
};

// An offset at or past the end succeeds with empty text and is returned unchanged: 9 in a 3-byte
// message gives 9. In the backward pointer case, the labels start at 13, the pointer takes 17 and
// 18, and 19 comes back. Capacity shortens the text but not the offset: "abc.def" takes 9 bytes on
// the wire, and 9 is returned whether the text is "abc.d", "abc." or "abc".
TEST(Codec, DecodeNameCases) {
    const bytes example = wire_name("example.com");  // 13 bytes at offset 0
    const std::vector<decode_case> cases = {
        {"plain name", wire_name("www.example.com"), 0, 256, 17, "www.example.com"},
        {"root name", {0}, 0, 256, 1, ""},
        {"offset equal to the length", {1, 'a', 0}, 3, 256, 3, ""},
        {"offset beyond the length", {1, 'a', 0}, 9, 256, 9, ""},
        {"negative offset", {1, 'a', 0}, -1, 256, -1, ""},
        {"A-Z fold, other bytes stay", {3, 'W', 'w', 'W', 3, 0xC4, 'Z', '.', 0}, 0, 256, 9,
         "www.\xC4z."},
        {"labels then a backward pointer: resume just past the pointer",
         cat({example, {3, 'w', 'w', 'w', 0xC0, 0x00}}), 13, 256, 19, "www.example.com"},
        {"forward pointer", cat({{0xC0, 0x02}, example}), 0, 256, 2, "example.com"},
        {"pointer at itself", {0xC0, 0x00}, 0, 256, -1, ""},
        {"pointer byte is the last byte", {1, 'a', 0, 0xC0}, 3, 256, -1, ""},
        {"pointer's second byte is the last byte", {1, 'a', 0, 0xC0, 0x00}, 3, 256, 5, "a"},
        {"pointer target at the message length", {0xC0, 0x02}, 0, 256, -1, ""},
        {"pointer target far beyond", {0xFF, 0xFF, 0}, 0, 256, -1, ""},
        {"label running past the end", {3, 'a', 'b'}, 0, 256, -1, ""},
        {"last label ends at the message end", {1, 'a', 2, 'b', 'c'}, 0, 256, 5, "a.bc"},
        // 0x40-0xBF are no label lengths (RFC 6891 section 5): refused even
        // when the bytes such a length would take are there.
        {"0x40 is refused", cat({{0x40}, repeat('x', 64), {0}}), 0, 256, -1, ""},
        {"0xBF is refused", cat({{0xBF}, repeat('y', 191), {0}}), 0, 256, -1, ""},
        {"0x80 after a label is refused", cat({{1, 'a', 0x80}, repeat('z', 128), {0}}), 0, 256,
         -1, ""},
        {"capacity cuts inside a label", wire_name("abc.def"), 0, 6, 9, "abc.d"},
        {"capacity leaves room for the separator only", wire_name("abc.def"), 0, 5, 9, "abc."},
        {"full output leaves the whole label out", wire_name("abc.def"), 0, 4, 9, "abc"},
        {"capacity 1 gives the empty text", wire_name("abc"), 0, 1, 5, ""},
    };
    for (const decode_case &c : cases) {
        SCOPED_TRACE(c.what);
        char out[300];
        // Without this fill, a zero already in the buffer could pass for the terminator the
        // decoder has to write.
        std::memset(out, '#', sizeof out);
        const int32_t got = dns_decode_name(c.msg.data(), size_of(c.msg), c.offset, out, c.cap);
        EXPECT_EQ(got, c.expected);
        // After a failure the content of out is left open, so only the return value is checked.
        if (c.expected >= 0) {
            EXPECT_EQ(std::string(out), c.text);
        }
    }
}

// Pointer k (k = 1..count) sits at 3 + 2(k-1) and points at pointer k-1; the
// first points at the name "a" at offset 0. Decoding at the last pointer
// therefore follows exactly count pointers.
bytes pointer_chain(int count) {
    bytes msg = {1, 'a', 0};
    int32_t previous = 0;
    for (int k = 0; k < count; ++k) {
        // Taken before the two bytes are added, because it is this pointer's own offset that the
        // next one must point at.
        const int32_t here = size_of(msg);
        // The top two bits mark a pointer and the low six hold the high part of the offset. They
        // matter from 256 on: pointer 129 points at pointer 128 at offset 257 and is written 0xC1
        // 0x01.
        msg.push_back(static_cast<uint8_t>(0xC0 | (previous >> 8)));
        msg.push_back(static_cast<uint8_t>(previous & 0xFF));
        previous = here;
    }
    return msg;
}

TEST(Codec, DecodeFollowsAtMost128Pointers) {
    char out[kNameCap];
    // 3 + 2 * 128 makes 259 bytes. Decoding starts at 257 and returns 259, just past the first
    // pointer it read.
    const bytes ok = pointer_chain(128);
    EXPECT_EQ(dns_decode_name(ok.data(), size_of(ok), size_of(ok) - 2, out, kNameCap),
              size_of(ok));
    EXPECT_STREQ(out, "a");

    // This chain has no loop and ends at a valid name, so the refusal comes from the pointer count
    // alone.
    const bytes too_many = pointer_chain(129);
    EXPECT_EQ(dns_decode_name(too_many.data(), size_of(too_many), size_of(too_many) - 2, out,
                              kNameCap),
              -1);
}

// The decoder and the question parser treat such a name differently: the decoder cuts the text and
// succeeds, the parser refuses. Otherwise two long names with the same first 255 characters would
// read as one question.
TEST(Codec, OverlongNameIsCutTo255CharsWithTheTrueEnd) {
    struct long_case {
        const char *what;
        size_t label_len;
        int labels;
    };
    // 4 x 63-byte labels fill exactly 255 chars; 6 x 50 cut right after a
    // separator, so the text ends in ".".
    for (const long_case c : {long_case{"cut at a label end", 63, 5},
                              long_case{"cut after a separator", 50, 6}}) {
        SCOPED_TRACE(c.what);
        std::string dotted;
        for (int i = 0; i < c.labels; ++i) {
            if (i > 0) dotted += '.';
            // Each label has its own letter, so text cut at the wrong place or with a label
            // missing does not compare equal. Five labels of 63 give 319 characters, six of 50
            // give 305.
            dotted += std::string(c.label_len, static_cast<char>('a' + i));
        }
        ASSERT_GT(dotted.size(), 255u);
        const bytes query = qv_test::make_query(dotted, 1);
        char name[kNameCap];
        // The 4 bytes taken off are QTYPE and QCLASS, which follow the name.
        EXPECT_EQ(dns_decode_name(query.data(), size_of(query), 12, name, kNameCap),
                  size_of(query) - 4)
            << "decoding resumes at the name's true end";
        EXPECT_EQ(std::string(name), dotted.substr(0, 255));
        dns_question q;
        EXPECT_EQ(dns_parse_question(query.data(), size_of(query), &q), -1)
            << "a question never stands for its cut text";
    }
}

// An empty expected value can stand for failure because no valid encoding is empty: even the root
// takes one byte.
struct encode_case {
    const char *what;
    std::string name;
    int32_t cap;
    bytes expected;  // empty: the encoding fails
};

// Only one trailing dot is forgiven, and only after a label: "example.com." encodes, "a.b.." and
// "." do not, although the empty text does. A 63-byte label needs exactly 65 bytes: its length
// byte, the label and the final zero.
TEST(Codec, EncodeNameCases) {
    const bytes example = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
    const std::string label63(63, 'q');
    const std::vector<encode_case> cases = {
        {"empty text is the root", "", 1, {0}},
        {"root needs one byte", "", 0, {}},
        {"two labels", "example.com", 64, example},
        {"one trailing dot is ignored", "example.com.", 64, example},
        {"capacity exactly the encoded length", "example.com", 13, example},
        {"capacity one byte short", "example.com", 12, {}},
        {"a single dot", ".", 64, {}},
        {"leading dot", ".com", 64, {}},
        {"two dots in a row", "a..b", 64, {}},
        {"two trailing dots", "a.b..", 64, {}},
        {"63-byte label", label63, 65, cat({{63}, bytes(label63.begin(), label63.end()), {0}})},
        {"64-byte label", label63 + "q", 300, {}},
        {"case and backslash kept as they are", "A\\b.C", 64, {3, 'A', '\\', 'b', 1, 'C', 0}},
    };
    for (const encode_case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[300];
        const int32_t got = dns_encode_name(out, c.cap, c.name.c_str());
        if (c.expected.empty()) {
            EXPECT_EQ(got, -1);
        } else {
            // Must stop the test on a mismatch, as the next line uses got as the end of a range
            // and -1 would put it before the start.
            ASSERT_EQ(got, size_of(c.expected));
            EXPECT_EQ(bytes(out, out + got), c.expected);
        }
    }
}

TEST(Codec, AppendRrWritesTheRecordAndRespectsCapacity) {
    const uint8_t rdata[5] = {192, 0, 2, 1, 9};
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    // owner "a.b" is 5 bytes; the record is 5 + 10 + 4 bytes at offset 12.
    const int32_t end = 12 + 5 + 10 + 4;
    ASSERT_EQ(dns_append_rr(buf, end, 12, "a.b", 1, 0x01020304, rdata, 4), end)
        << "a record may end exactly at the capacity";
    // After the 5 owner bytes come TYPE 1, CLASS 1, the TTL 0x01020304 high byte first, RDLENGTH 4
    // and the address. The class is not an argument; the function supplies it.
    const bytes expected = {1, 'a', 1, 'b', 0, 0, 1, 0, 1, 1, 2, 3, 4, 0, 4, 192, 0, 2, 1};
    EXPECT_EQ(bytes(buf + 12, buf + end), expected);
    EXPECT_EQ(buf[11], 0xEE) << "nothing is written before the position";

    // The capacity leaves 4 bytes for RDATA after the owner and the fixed part, and 5 are asked
    // for.
    EXPECT_EQ(dns_append_rr(buf, end, 12, "a.b", 1, 60, rdata, 5), -1)
        << "one byte of RDATA more than the room";
    // RDATA is empty here, so what fails is the 10-byte fixed part with 9 bytes left.
    EXPECT_EQ(dns_append_rr(buf, 12 + 5 + 9, 12, "a.b", 1, 60, rdata, 0), -1)
        << "the fixed part does not fit";
    EXPECT_EQ(dns_append_rr(buf, 64, 12, "a..b", 1, 60, rdata, 4), -1)
        << "owner that cannot be encoded";
    EXPECT_EQ(dns_append_rr(buf, 64, 65, "a", 1, 60, rdata, 4), -1)
        << "position beyond the capacity";

    // With length 0 the RDATA pointer may be null. The record is 1 owner byte plus 10 fixed ones,
    // which puts TYPE at offset 1 and RDLENGTH at 9.
    ASSERT_EQ(dns_append_rr(buf, 64, 0, "", 5, 7, nullptr, 0), 11);
    EXPECT_EQ(buf[0], 0) << "an empty owner is the root byte";
    EXPECT_EQ(read_u16(buf + 1), 5);
    EXPECT_EQ(read_u16(buf + 9), 0);
}

// The name comes out in lower case while the query keeps its own spelling, and end lands just past
// QCLASS, here the end of the message.
TEST(Codec, ParseQuestionReadsTheFirstQuestion) {
    const bytes query = qv_test::make_query("Host.Example", 28, {.id = 1, .qdcount = 0, .qclass = 3});
    dns_question q;
    ASSERT_EQ(dns_parse_question(query.data(), size_of(query), &q), 0)
        << "QDCOUNT is not looked at";
    EXPECT_STREQ(q.name, "host.example");
    EXPECT_EQ(q.qtype, 28);
    EXPECT_EQ(q.qclass, 3);
    EXPECT_EQ(q.end, size_of(query));
}

TEST(Codec, ParseQuestionRefusesACompressedName) {
    // Offset 12 holds a pointer to a name stored behind the question's
    // QTYPE/QCLASS. The name decodes, but no name precedes the first
    // question for a pointer to refer to (RFC 1035 section 4.1.4), and the
    // question echoed into a reply would point at other bytes there.
    for (const bytes &name : {bytes{0xC0, 18}, cat({{1, 'a'}, {0xC0, 18}})}) {
        // With the 2-byte name, QTYPE and QCLASS take 14 to 17 and "x.y" starts at 18. With the
        // 4-byte name, offset 18 is the high byte of QCLASS, a zero that reads as the root, so
        // that name decodes too.
        bytes msg = cat({qv_test::header_bytes(1, 0, 1), name, {0, 1, 0, 1}, wire_name("x.y")});
        char out[kNameCap];
        // Checked first to show that the name itself can be decoded; the refusal below is then due
        // to the pointer.
        EXPECT_EQ(dns_decode_name(msg.data(), size_of(msg), 12, out, kNameCap),
                  12 + size_of(name));
        dns_question q;
        EXPECT_EQ(dns_parse_question(msg.data(), size_of(msg), &q), -1);
    }
}

TEST(Codec, ParseQuestionTakesNamesUpTo255Octets) {
    const bytes name = name_of_octets(255);
    ASSERT_EQ(name.size(), 255u);
    const bytes msg = cat({qv_test::header_bytes(1, 0, 1), name, {0, 1, 0, 1}});
    dns_question q;
    ASSERT_EQ(dns_parse_question(msg.data(), size_of(msg), &q), 0);
    // The text is two characters shorter than the wire form: the first length byte and the final
    // zero have no counterpart, and every other length byte becomes a dot.
    EXPECT_EQ(std::strlen(q.name), 253u);
    // High bytes and a hyphen are plain label bytes.
    const bytes odd = cat({qv_test::header_bytes(1, 0, 1), {3, 0xFF, '-', 0x80, 0, 0, 1, 0, 1}});
    ASSERT_EQ(dns_parse_question(odd.data(), size_of(odd), &q), 0);
    EXPECT_STREQ(q.name, "\xff-\x80");
}

// The parser is stricter than dns_decode_name, which accepts an offset at the end of the message
// and a name that stops there without its zero byte. A NUL inside a label would end the C string
// early, and a dot would make one label look like two, so the text would no longer stand for the
// name on the wire.
TEST(Codec, ParseQuestionRejectsMalformedMessages) {
    const bytes header = qv_test::header_bytes(1, 0, 1);
    // 21 bytes: a 12-byte header, 5 for the name and 4 for QTYPE and QCLASS.
    const bytes full = qv_test::make_query("a.b", 1);
    struct bad_case {
        const char *what;
        bytes msg;
    };
    const std::vector<bad_case> cases = {
        {"header only", header},
        {"QCLASS cut by one byte", bytes(full.begin(), full.end() - 1)},
        {"name reaching the end without its zero byte", cat({header, {1, 'a', 1, 'b'}})},
        {"label past the end", cat({header, {9, 'a', 0, 0, 1, 0, 1}})},
        {"pointer beyond the message", cat({header, {0xC1, 0x00, 0, 1, 0, 1}})},
        {"pointer loop", cat({header, {0xC0, 12, 0, 1, 0, 1}})},
        {"shorter than a header", bytes(full.begin(), full.begin() + 5)},
        {"NUL inside a label", cat({header, {2, 'a', 0, 1, 'b', 0, 0, 1, 0, 1}})},
        {"dot inside a label", cat({header, {3, 'a', '.', 'b', 0, 0, 1, 0, 1}})},
        {"dot inside a label behind a pointer",
         cat({header, {0xC0, 18, 0, 1, 0, 1, 3, 'a', '.', 'b', 0}})},
        {"256 octets in wire form", cat({header, name_of_octets(256), {0, 1, 0, 1}})},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        dns_question q;
        EXPECT_EQ(dns_parse_question(c.msg.data(), size_of(c.msg), &q), -1);
    }
}

}  // namespace
