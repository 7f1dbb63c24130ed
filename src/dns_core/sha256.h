// sha256.h - SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104), incremental,
// for TSIG; plus the constant-time compare that every MAC check goes through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kSha256Len = 32;
inline constexpr size_t kSha256Block = 64;

class sha256 {
public:
    sha256() noexcept { reset(); }
    void reset() noexcept;
    void update(const uint8_t *data, size_t len) noexcept;
    // Writes the digest and leaves the state reset.
    void finish(uint8_t out[kSha256Len]) noexcept;
    // Overwrites the state, so no message bytes stay behind in memory.
    void wipe() noexcept;

private:
    void compress(const uint8_t block[kSha256Block]) noexcept;

    std::array<uint32_t, 8> h_{};
    std::array<uint8_t, kSha256Block> buf_{};
    size_t buffered_ = 0;
    uint64_t total_ = 0;  // bytes hashed so far
};

// HMAC-SHA256 over any number of update() pieces. A key longer than the
// block is hashed first (RFC 2104 section 2). The key's pads are wiped with
// the object.
class hmac_sha256 {
public:
    hmac_sha256(const uint8_t *key, size_t key_len) noexcept;
    ~hmac_sha256() { wipe(); }
    hmac_sha256(const hmac_sha256 &) = delete;
    hmac_sha256 &operator=(const hmac_sha256 &) = delete;

    void update(const uint8_t *data, size_t len) noexcept { inner_.update(data, len); }
    void finish(uint8_t out[kSha256Len]) noexcept;

private:
    void wipe() noexcept;

    sha256 inner_;
    std::array<uint8_t, kSha256Block> opad_{};
};

// One-shot helpers.
void sha256_digest(const uint8_t *data, size_t len, uint8_t out[kSha256Len]) noexcept;
void hmac_sha256_digest(const uint8_t *key, size_t key_len, const uint8_t *data, size_t len,
                        uint8_t out[kSha256Len]) noexcept;

// True when the n bytes at a and b are equal, in a time that depends only on
// n, so a forger learns nothing from how long a MAC check took.
bool constant_time_equal(const uint8_t *a, const uint8_t *b, size_t n) noexcept;

// Overwrites n bytes in a way the compiler may not drop as a dead store.
void secure_wipe(void *p, size_t n) noexcept;
