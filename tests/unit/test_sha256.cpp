// test_sha256.cpp - SHA-256 against FIPS 180-4 examples, HMAC-SHA256 against
// the RFC 4231 test cases, the incremental form against the one-shot one.
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the hash, the MAC and the byte comparison against fixed expectations. The digest tests
// write raw bytes into a local buffer and turn them into lowercase hex here, high nibble first
// (0xba gives "ba"), so a failure prints readable text and the expected values can stay plain
// string literals. The tests share no state, so they can run in any order.
std::string hex(const uint8_t *p, size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The range constructor converts each char to uint8_t modulo 256, so a char that is negative where
// char is signed still gives the intended byte: '\xaa' becomes 0xaa.
std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

TEST(Sha256, Fips180Examples) {
    struct vector_case {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &c : cases) {
        // Only the first 20 characters go into the trace, or a failure in the last case would
        // print a million letters; substr accepts shorter and empty messages.
        SCOPED_TRACE(c.message.substr(0, 20));
        uint8_t out[kSha256Len];
        sha256_digest(reinterpret_cast<const uint8_t *>(c.message.data()), c.message.size(), out);
        EXPECT_EQ(hex(out, sizeof out), c.digest);
    }
}

// Padding edges: 55, 56 and 64 bytes fill the last block differently, and
// the digest must not depend on how the input is split.
TEST(Sha256, PiecesGiveTheSameDigestAsOneCall) {
    // Padding adds one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fits one block,
    // while 56 spills into a second.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 129u}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(len);
        // 7 is odd, so the values repeat only after 256 bytes: all bytes here differ, and a lost
        // or swapped one changes the input.
        for (size_t i = 0; i < len; ++i) data[i] = static_cast<uint8_t>(i * 7);
        uint8_t whole[kSha256Len], split[kSha256Len];
        sha256_digest(data.data(), len, whole);
        sha256 h;
        // Since 3 does not divide 64, a piece straddles the block boundary in the longer inputs:
        // at 65 bytes the last piece covers bytes 63 and 64, cut to 2 by the length check.
        for (size_t i = 0; i < len; i += 3) h.update(data.data() + i, len - i < 3 ? len - i : 3);
        h.finish(split);
        EXPECT_EQ(hex(whole, kSha256Len), hex(split, kSha256Len));
    }
}

TEST(HmacSha256, Rfc4231TestCases) {
    // 131 bytes exceed SHA-256's 64-byte block, which makes HMAC hash the key first.
    const std::string long_key(131, '\xaa');
    struct mac_case {
        const char *name;
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char *mac;
    } cases[] = {
        {"1", std::vector<uint8_t>(20, 0x0b), bytes_of("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23,
               24, 25},
         std::vector<uint8_t>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6 (key longer than a block)", bytes_of(long_key),
         bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", bytes_of(long_key),
         bytes_of("This is a test using a larger than block-size key and a larger than "
                  "block-size data. The key needs to be hashed before being used by the HMAC "
                  "algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[kSha256Len];
        hmac_sha256_digest(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
        EXPECT_EQ(hex(out, sizeof out), c.mac);
    }
}

TEST(ConstantTimeEqual, ComparesEveryByte) {
    uint8_t a[32] = {}, b[32] = {};
    EXPECT_TRUE(constant_time_equal(a, b, sizeof a));
    // First, middle and last byte: a comparison that skips either end would fail here.
    for (size_t i : {0u, 17u, 31u}) {
        b[i] = 1;
        EXPECT_FALSE(constant_time_equal(a, b, sizeof a)) << i;
        // Restores equality, so each round differs in exactly one byte.
        b[i] = 0;
    }
    EXPECT_TRUE(constant_time_equal(a, b, 0));
}

}  // namespace
