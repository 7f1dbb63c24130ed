// test_record_types.cpp - the table of record types: names both ways, each
// zone type's codec turning a value to wire form and back, and how many
// words of a zone-file line a value takes.
#include "record_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Lookup by name ignores letter case, as the mixed spellings here require, and a hit must be an
// entry that can serve a zone record in full: parse, print and compare.
TEST(RecordTypes, ZoneTypesAreFoundByNameAndHaveACodec) {
    for (const char *word : {"A", "aaaa", "CName", "txt", "MX", "Srv", "PTR", "caa"}) {
        SCOPED_TRACE(word);
        const record_type *t = zone_type_named(word);
        // A fatal check, because the lines below read through the pointer.
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(t->zone);
        EXPECT_NE(t->text_to_wire, nullptr);
        EXPECT_NE(t->wire_to_text, nullptr);
        EXPECT_NE(t->value_is, nullptr);
        // Compares addresses, not contents: the lookup by name and the lookup by code must lead to
        // the same table entry.
        EXPECT_EQ(record_type_of(t->code), t);
    }
    // Named, but not a type a zone record may have.
    EXPECT_EQ(zone_type_named("NS"), nullptr);
    EXPECT_EQ(zone_type_named("HTTPS"), nullptr);
    EXPECT_STREQ(record_type_name(257), "CAA");
    EXPECT_STREQ(record_type_name(kTypeAny), "ANY");
    // A code without an entry has no name, so callers must be ready for a null pointer.
    EXPECT_EQ(record_type_name(99), nullptr);
    EXPECT_EQ(zone_type_named(""), nullptr);
}

// Builds an uncompressed name: a length byte before each label and a zero byte at the end. {"mx1",
// "zone", "test"} gives 4 + 5 + 5 + 1 = 15 bytes. Label lengths are not checked here.
bytes name_wire(std::initializer_list<const char *> labels) {
    bytes out;
    for (const char *l : labels) {
        out.push_back(static_cast<uint8_t>(std::strlen(l)));
        out.insert(out.end(), l, l + std::strlen(l));
    }
    out.push_back(0);
    return out;
}

// Takes the first part by value, so a shared constant such as mx1 can be joined in several rows
// and stay unchanged.
bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RecordTypes, ValuesGoToWireFormAndBack) {
    struct codec_case {
        uint16_t type;
        const char *text;
        bytes wire;       // empty: no such value
        // It may differ from the input, since reading back normalizes: "2001:DB8:0:0::1" returns
        // as "2001:db8::1". A CNAME target given without a final dot reads back without one, while
        // MX and SRV targets gain it.
        const char *back;  // the text the wire form reads as
    };
    const bytes mx1 = name_wire({"mx1", "zone", "test"});
    // Numbers are big-endian, so port 5060 is 0x13, 0xc4. In quoted TXT, a backslash with three
    // decimal digits is one byte up to 255, and before another character it stands for that
    // character.
    const std::vector<codec_case> cases = {
        {kTypeA, "192.0.2.1", {192, 0, 2, 1}, "192.0.2.1"},
        {kTypeA, "192.0.2.256", {}, nullptr},
        {kTypeA, "2001:db8::1", {}, nullptr},
        {kTypeAaaa, "2001:DB8:0:0::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "2001:db8::1"},
        {kTypeAaaa, "1::2::3", {}, nullptr},
        {kTypeCname, "www.example.org", name_wire({"www", "example", "org"}), "www.example.org"},
        {kTypeCname, "a..b", {}, nullptr},
        // Targets follow the CNAME target rule: no dot is in the zone, a final
        // dot is absolute.
        {kTypeCname, "www", name_wire({"www", "zone", "test"}), "www.zone.test"},
        {kTypePtr, "host.example.", name_wire({"host", "example"}), "host.example."},
        {kTypePtr, "@", name_wire({"zone", "test"}), "zone.test."},
        {kTypePtr, "two words", {}, nullptr},
        {kTypeMx, "10 mx1", cat({0, 10}, mx1), "10 mx1.zone.test."},
        {kTypeMx, "65535   mx1.zone.test.", cat({0xff, 0xff}, mx1), "65535 mx1.zone.test."},
        {kTypeMx, "65536 mx1", {}, nullptr},
        {kTypeMx, "10", {}, nullptr},
        {kTypeMx, "10 mx1 20", {}, nullptr},
        {kTypeMx, " 10 mx1", {}, nullptr},
        {kTypeMx, "-1 mx1", {}, nullptr},
        {kTypeSrv, "10 60 5060 sip", cat({0, 10, 0, 60, 0x13, 0xc4}, name_wire({"sip", "zone", "test"})),
         "10 60 5060 sip.zone.test."},
        {kTypeSrv, "0 0 0 .", {0, 0, 0, 0, 0, 0, 0}, "0 0 0 ."},
        {kTypeSrv, "10 60 sip", {}, nullptr},
        {kTypeTxt, "\"v=spf1 -all\"", cat({11}, bytes{'v', '=', 's', 'p', 'f', '1', ' ', '-', 'a', 'l', 'l'}),
         "\"v=spf1 -all\""},
        {kTypeTxt, "\"a\"  \"\" \"b\\\"\\\\\"", {1, 'a', 0, 3, 'b', '"', '\\'}, "\"a\" \"\" \"b\\\"\\\\\""},
        {kTypeTxt, "\"\\000\\255x\\ \"", {4, 0, 255, 'x', ' '}, "\"\\000\\255x \""},
        {kTypeTxt, "bare", {4, 'b', 'a', 'r', 'e'}, "\"bare\""},
        {kTypeTxt, "\"open", {}, nullptr},
        {kTypeTxt, "\"a\"b", {}, nullptr},
        {kTypeTxt, "bare \"a\"", {}, nullptr},
        {kTypeTxt, "\"a\" bare", {}, nullptr},
        {kTypeTxt, "\"\\256\"", {}, nullptr},
        {kTypeTxt, "\"\\12\"", {}, nullptr},
        {kTypeTxt, "\"tab\there\"", {}, nullptr},
        {kTypeTxt, "", {}, nullptr},
        {kTypeCaa, "0 issue \"ca.example\"",
         {0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'},
         "0 issue \"ca.example\""},
        {kTypeCaa, "128 iodef \"mailto:a b\"",
         cat({128, 5, 'i', 'o', 'd', 'e', 'f'}, bytes{'m', 'a', 'i', 'l', 't', 'o', ':', 'a', ' ', 'b'}),
         "128 iodef \"mailto:a b\""},
        {kTypeCaa, "256 issue \"x\"", {}, nullptr},
        {kTypeCaa, "0 is-sue \"x\"", {}, nullptr},
        {kTypeCaa, "0 issue", {}, nullptr},
    };
    for (const codec_case &c : cases) {
        SCOPED_TRACE(c.text);
        const record_type *t = record_type_of(c.type);
        ASSERT_NE(t, nullptr);
        uint8_t wire[kValueWireCap];
        // "zone.test" is the zone that completes relative names: "mx1" becomes mx1.zone.test and
        // "@" the zone itself.
        const int32_t len = t->text_to_wire(c.text, "zone.test", wire, sizeof wire);
        // An empty vector can mark refusal because no accepted row encodes to zero bytes; even the
        // SRV row with a root target takes seven.
        if (c.wire.empty()) {
            EXPECT_EQ(len, -1);
            continue;
        }
        // Fatal, since a length of -1 would make the range built from the buffer below invalid.
        ASSERT_EQ(len, static_cast<int32_t>(c.wire.size()));
        EXPECT_EQ(bytes(wire, wire + len), c.wire);
        char text[kValueTextCap];
        ASSERT_TRUE(t->wire_to_text(wire, len, 0, len, text, sizeof text));
        EXPECT_STREQ(text, c.back);
        // RDATA cut short does not read (a TXT may end between strings, a
        // CAA value anywhere).
        if (c.type != kTypeCaa && (c.type != kTypeTxt || len == 1)) {
            // Only the RDATA length shrinks; the buffer still holds the last byte. The reader must
            // therefore stop at the RDATA length: an A value of 3 bytes is refused though a fourth
            // follows.
            EXPECT_FALSE(t->wire_to_text(wire, len, 0, len - 1, text, sizeof text));
        }
    }
}

TEST(RecordTypes, ATxtStringHoldsAtMost255Bytes) {
    const record_type *t = record_type_of(kTypeTxt);
    uint8_t wire[kValueWireCap];
    const std::string fits = "\"" + std::string(255, 'x') + "\"";
    // 255 characters plus their length byte; the quotes are not stored.
    EXPECT_EQ(t->text_to_wire(fits.c_str(), "", wire, sizeof wire), 256);
    const std::string over = "\"" + std::string(256, 'x') + "\"";
    // One more character no longer fits the length byte, and the value is refused rather than
    // split or cut.
    EXPECT_EQ(t->text_to_wire(over.c_str(), "", wire, sizeof wire), -1);
    // Several strings make a longer value.
    const std::string two = fits + " " + fits;
    // Two strings of 256 bytes each; the space between them is not encoded.
    EXPECT_EQ(t->text_to_wire(two.c_str(), "", wire, sizeof wire), 512);
}

// The span only finds where a value ends and does not validate it: a lone "10" for MX and an
// unclosed quote both run to the end of the line, though the codec refuses such values. Quoted TXT
// strings continue while another quoted one follows, and a space or semicolon inside quotes ends
// nothing.
TEST(RecordTypes, AValueSpansTheWordsItsTypeCounts) {
    struct span_case {
        uint16_t type;
        const char *line_rest;  // the line from the value on
        const char *value;
    };
    const std::vector<span_case> cases = {
        {kTypeA, "192.0.2.1 300", "192.0.2.1"},
        {kTypeMx, "10 mx1 300", "10 mx1"},
        {kTypeMx, "10", "10"},
        {kTypeSrv, "10 60 5060 sip 300 extra", "10 60 5060 sip"},
        {kTypeTxt, "\"a b\"  \"c\" 300", "\"a b\"  \"c\""},
        {kTypeTxt, "bare 300", "bare"},
        {kTypeTxt, "\"open to the end", "\"open to the end"},
        {kTypeCaa, "0 issue \"ca.example; x\" 300", "0 issue \"ca.example; x\""},
    };
    for (const span_case &c : cases) {
        SCOPED_TRACE(c.line_rest);
        const std::string_view rest(c.line_rest);
        // The span is a length counted from the start of rest, so for "10 mx1 300" it is 6 and the
        // 300 stays outside the value.
        EXPECT_EQ(rest.substr(0, record_value_span(*record_type_of(c.type), rest)), c.value);
    }
}

}  // namespace
