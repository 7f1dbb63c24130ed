// keyed_hash.h - SipHash-2-4 (Aumasson and Bernstein, 2012): a 64-bit hash
// under a 128-bit secret key, for tables whose keys come from the network.
// Without the key an outsider cannot make names that land together, so a
// flood of made-up names spreads like any other traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace keyed_hash_detail {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

// Little-endian load of n (0..8) bytes.
inline uint64_t load_le(const uint8_t *p, size_t n) {
    uint64_t m = 0;
    for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
    return m;
}

}  // namespace keyed_hash_detail

struct sip_key {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

// SipHash-2-4 of len bytes at data under key (the reference function: key
// bytes 0..7 little-endian are k0, 8..15 are k1).
inline uint64_t siphash24(const sip_key &key, const uint8_t *data, size_t len) {
    using namespace keyed_hash_detail;
    sip_state s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) s.absorb(load_le(data + i, 8));
    s.absorb(load_le(data + whole, len % 8) | (static_cast<uint64_t>(len & 0xFF) << 56));
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
