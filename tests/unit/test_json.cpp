// test_json.cpp - json_escape: backslashes before quotes and backslashes, control bytes dropped, output cut inside its capacity.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "front_end.h"
#include "json_check.h"

namespace {

struct escape_case {
    const char *what;
    std::string source;
    int32_t cap;
    std::string expected;
};

TEST(JsonEscape, EscapesDropsAndCutsAsDocumented) {
    const escape_case cases[] = {
        {"empty source", "", 512, ""},
        {"plain text unchanged", "host.example", 512, "host.example"},
        {"quote and backslash escaped", "a\"b\\c", 512, "a\\\"b\\\\c"},
        {"tab and line feed dropped", "a\tb\nc", 512, "abc"},
        {"every control byte dropped", std::string("\x01\x02\x1f" "x", 4), 512, "x"},
        {"DEL and valid UTF-8 copied", "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 512,
         "\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"other high bytes as \\DDD", "a\xff\x80" "b", 512, "a\\\\255\\\\128b"},
        {"overlong, surrogate and beyond U+10FFFF", "\xc0\x80\xed\xa0\x80\xf4\x90\x80\x80",
         512, "\\\\192\\\\128\\\\237\\\\160\\\\128\\\\244\\\\144\\\\128\\\\128"},
        {"a sequence cut by the end of the text", "\xe2\x82", 512, "\\\\226\\\\130"},
        {"a sequence broken by a plain byte", "\xe2" "x\xac", 512, "\\\\226x\\\\172"},
        {"a UTF-8 sequence is not split by the cut", "abcd\xe2\x82\xac", 7, "abcd"},
        {"a \\DDD escape is not split by the cut", "ab\xff", 7, "ab"},
        {"a \\DDD escape that fits", "a\xff", 7, "a\\\\255"},
        {"long plain text stops at cap-2", std::string(200, 'x'), 128, std::string(126, 'x')},
        {"a pair may take the last byte before the NUL", std::string(125, 'x') + "\"", 128,
         std::string(125, 'x') + "\\\""},
        {"dropped bytes do not count", std::string(130, '\t') + "ab", 5, "ab"},
        {"smallest capacity", "abc", 3, "a"},
        {"smallest capacity with a quote", "\"x", 3, "\\\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out(static_cast<size_t>(c.cap) + 16, '#');
        json_escape(out.data(), c.cap, c.source.c_str());
        const size_t len = std::strlen(out.c_str());
        EXPECT_EQ(std::string(out.c_str(), len), c.expected);
        EXPECT_LT(len, static_cast<size_t>(c.cap));
        // Nothing is written past the NUL.
        EXPECT_EQ(out.find_first_not_of('#', len + 1), std::string::npos);
    }
}

// A name of 255 characters that all need escaping, the worst case that the
// zone and resolve reports pass, comes out whole in 510 bytes.
TEST(JsonEscape, WorstCaseNameFitsNameCapacity) {
    const std::string source(255, '\\');
    char out[512];
    json_escape(out, sizeof out, source.c_str());
    EXPECT_EQ(std::string(out), std::string(510, '\\'));
}

// Every byte value, alone and behind every lead byte, comes out as valid
// UTF-8 holding no control byte.
TEST(JsonEscape, OutputIsAlwaysValidUtf8) {
    // Well-formed UTF-8 (the fuzz targets' strict validator) without a byte
    // below 0x20.
    auto valid_utf8 = [](std::string_view text) {
        return qv_fuzz::valid_utf8(text) &&
               std::none_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    };
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (int next = 1; next <= 0xFF; ++next) {
            const char src[] = {static_cast<char>(lead), static_cast<char>(next),
                                static_cast<char>(0x80), static_cast<char>(0xBF), '\0'};
            for (int32_t cap : {3, 7, 512}) {
                char out[512];
                json_escape(out, cap, src);
                ASSERT_TRUE(valid_utf8(out)) << lead << " " << next << " cap " << cap;
            }
        }
    }
}

}  // namespace
