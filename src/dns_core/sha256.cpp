// sha256.cpp - SHA-256 (FIPS 180-4 section 6.2) and HMAC-SHA256 (RFC 2104).
#include "sha256.h"

#include <cstring>

namespace {

// Hashes a byte stream in 64-byte blocks and builds the keyed MAC on top of that hash. Whole
// blocks go to compress, which folds them into h_, while a remainder waits in buf_ until more data
// or the padding completes it. The MAC hashes the inner key pad and the message, then hashes that
// digest behind the outer key pad. Finishing either object also clears it, so the digest has to be
// written out first.
constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

constexpr std::array<uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t load_be32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void store_be32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

void secure_wipe(void *p, size_t n) noexcept {
    volatile auto *bytes = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

bool constant_time_equal(const uint8_t *a, const uint8_t *b, size_t n) noexcept {
    uint8_t diff = 0;
    // Differences are gathered with OR and the loop has no early exit, so a later equal byte
    // cannot hide an earlier mismatch. With n of 0 the result is true.
    for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

void sha256::reset() noexcept {
    h_ = kInitial;
    buffered_ = 0;
    total_ = 0;
}

void sha256::wipe() noexcept {
    secure_wipe(h_.data(), sizeof h_);
    secure_wipe(buf_.data(), buf_.size());
    reset();
}

void sha256::compress(const uint8_t block[kSha256Block]) noexcept {
    std::array<uint32_t, 64> w;
    for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
    // Each later word mixes four earlier ones, the nearest two places back, so the words must be
    // filled in ascending order.
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6],
             h = h_[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + ch + kRound[t] + w[t];
        const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + maj;
        h = g;
        g = f;
        f = e;
        // The registers shift from h down to a: e needs the old d, so it is set before d is
        // overwritten, and a comes last because b takes its old value.
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
    // The first 16 words are the message block itself, which for a MAC can be the padded key.
    secure_wipe(w.data(), sizeof w);
}

void sha256::update(const uint8_t *data, size_t len) noexcept {
    total_ += len;
    while (len > 0) {
        // Input is compressed in place only when nothing is buffered; otherwise the waiting bytes
        // would be hashed after newer ones.
        if (buffered_ == 0 && len >= kSha256Block) {
            compress(data);
            data += kSha256Block;
            len -= kSha256Block;
            continue;
        }
        // With 60 bytes buffered and 10 arriving, 4 complete the block and the next pass buffers
        // the other 6.
        const size_t take = len < kSha256Block - buffered_ ? len : kSha256Block - buffered_;
        std::memcpy(buf_.data() + buffered_, data, take);
        buffered_ += take;
        data += take;
        len -= take;
        if (buffered_ == kSha256Block) {
            compress(buf_.data());
            buffered_ = 0;
        }
    }
}

// FIPS 180-4 section 5.1.1: a 1 bit, zeros to 56 bytes mod 64, the length in
// bits as 64 bits big-endian.
void sha256::finish(uint8_t out[kSha256Len]) noexcept {
    // Taken before padding, because update also adds the padding bytes to total_.
    const uint64_t bits = total_ * 8;
    static constexpr uint8_t kPad[kSha256Block] = {0x80};
    // The 8 length bytes must end a block. With 3 bytes buffered the pad is 53, reaching 56; with
    // 60 it is also 60, reaching 120 and so a second block. The longest pad, at 56 buffered, is 64
    // bytes, exactly the size of kPad.
    const size_t pad = buffered_ < 56 ? 56 - buffered_ : 120 - buffered_;
    update(kPad, pad);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    update(length, sizeof length);
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, h_[i]);
    wipe();
}

hmac_sha256::hmac_sha256(const uint8_t *key, size_t key_len) noexcept {
    std::array<uint8_t, kSha256Block> block{};
    if (key_len > kSha256Block) {
        // The 32-byte digest replaces the key and the rest of block stays zero, as it does for a
        // short key. A key of exactly 64 bytes is used unhashed.
        sha256_digest(key, key_len, block.data());
    } else if (key_len > 0) {
        std::memcpy(block.data(), key, key_len);
    }
    std::array<uint8_t, kSha256Block> ipad;
    for (size_t i = 0; i < kSha256Block; ++i) {
        ipad[i] = static_cast<uint8_t>(block[i] ^ 0x36);
        opad_[i] = static_cast<uint8_t>(block[i] ^ 0x5c);
    }
    inner_.update(ipad.data(), ipad.size());
    secure_wipe(ipad.data(), ipad.size());
    secure_wipe(block.data(), block.size());
}

// The wipe at the end zeroes opad_ and resets inner_ without its key pad, so one object yields one
// MAC; another needs a new object.
void hmac_sha256::finish(uint8_t out[kSha256Len]) noexcept {
    uint8_t inner_digest[kSha256Len];
    inner_.finish(inner_digest);
    sha256 outer;
    outer.update(opad_.data(), opad_.size());
    outer.update(inner_digest, sizeof inner_digest);
    outer.finish(out);
    secure_wipe(inner_digest, sizeof inner_digest);
    wipe();
}

void hmac_sha256::wipe() noexcept {
    inner_.wipe();
    secure_wipe(opad_.data(), opad_.size());
}

void sha256_digest(const uint8_t *data, size_t len, uint8_t out[kSha256Len]) noexcept {
    sha256 h;
    h.update(data, len);
    h.finish(out);
}

void hmac_sha256_digest(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len,
                        uint8_t out[kSha256Len]) noexcept {
    hmac_sha256 mac(key, key_len);
    mac.update(data, len);
    mac.finish(out);
}
