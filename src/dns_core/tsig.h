// tsig.h - TSIG (RFC 8945) with HMAC-SHA256: keys, checking signed requests,
// signing replies, transfer streams and requests. Pure functions over bytes:
// no I/O, no allocation, no clock (the caller passes the time).
#pragma once

#include "dns_core.h"
#include "sha256.h"

#include <cstdint>

// TSIG error codes (RFC 8945 section 3).
inline constexpr uint16_t kTsigBadSig = 16;
inline constexpr uint16_t kTsigBadKey = 17;
inline constexpr uint16_t kTsigBadTime = 18;
inline constexpr uint16_t kTsigBadTrunc = 22;
// Seconds of clock difference allowed either way, sent in every TSIG and the
// most a request's own fudge may widen the check to.
inline constexpr uint16_t kTsigFudge = 300;
inline constexpr int32_t kTsigSecretCap = 128;
inline constexpr int32_t kTsigNameCap = 255;  // canonical wire form, root byte included

// One shared secret. name holds the key name in canonical wire form (RFC
// 4034 section 6.2: lower case, uncompressed, ending in the root byte);
// name_len 0 means no key. Wipe a key with tsig_key_wipe, never by letting
// it go out of scope with the secret in it.
struct tsig_key {
    uint8_t name[kTsigNameCap];
    int32_t name_len = 0;
    uint8_t secret[kTsigSecretCap];
    int32_t secret_len = 0;
};
inline bool tsig_key_set(const tsig_key &key) { return key.name_len > 0; }
void tsig_key_wipe(tsig_key &key) noexcept;

// "[ALG:]NAME:BASE64", the form dig -y and kdig -y take; ALG may be only
// hmac-sha256 (any case). false, *out wiped, for anything else: an empty
// or bad name, a secret that is not base64 or is empty or above 128 bytes.
bool tsig_key_from_text(const char *text, tsig_key *out) noexcept;
// The text of a key file as tsig-keygen writes it:
//   key "NAME" { algorithm hmac-sha256; secret "BASE64"; };
// (comments with #, // and /* */ allowed; the first key is taken). false,
// *out wiped, for a file with no such key or another algorithm.
bool tsig_key_from_file_text(const char *text, size_t len, tsig_key *out) noexcept;
// The key name as text, lower case, without the final dot, into out (cap
// bytes, at least 2); for messages. Never the secret.
void tsig_key_name_text(const tsig_key &key, char *out, size_t cap) noexcept;

// What the check of a message's TSIG found (RFC 8945 section 5.2, in its
// order: the record's form, the key, the MAC, the time, the MAC length).
enum class tsig_verdict : uint8_t {
    unsigned_message,  // no TSIG record
    ok,
    formerr,   // a TSIG not last, twice, cut short or malformed: FORMERR, unsigned
    badkey,    // unknown key name or algorithm: NOTAUTH, TSIG error BADKEY, unsigned
    badsig,    // the MAC does not check: NOTAUTH, BADSIG, unsigned
    badtime,   // outside the fudge, or older than one already seen: NOTAUTH, BADTIME, signed
    badtrunc,  // a MAC cut shorter than the full 32 bytes: NOTAUTH, BADTRUNC, signed
};

// A checked message: what signing its reply needs. Large names are kept so
// that an error reply can name the key and algorithm the client used.
struct tsig_check {
    tsig_verdict verdict = tsig_verdict::unsigned_message;
    int32_t tsig_offset = -1;  // where the TSIG record starts: the message's length without it
    uint16_t original_id = 0;
    uint64_t time_signed = 0;
    uint16_t fudge = 0;
    uint16_t error = 0;        // the TSIG error field the message carried
    uint8_t mac[kSha256Len];   // the message's MAC, when it checked (ok, badtime, badtrunc)
    int32_t mac_len = 0;
    uint8_t key_name[kTsigNameCap];
    int32_t key_name_len = 0;
    uint8_t algorithm[kTsigNameCap];
    int32_t algorithm_len = 0;
};

// Checks the TSIG of a request. now: the server's time in seconds since the
// epoch. latest_seen: the newest Time Signed already accepted under this key
// (0 for none); an earlier one is a replay and gets badtime (RFC 8945
// section 5.2.3). Any length and content is safe.
tsig_check tsig_verify_request(const uint8_t *msg, int32_t len, const tsig_key &key,
                               uint64_t now, uint64_t latest_seen) noexcept;
// Checks the TSIG of a reply to a request signed with request_mac (RFC 8945
// section 5.3: the prior MAC comes first in the digest). An unsigned reply
// gives unsigned_message; the caller decides whether that is acceptable.
tsig_check tsig_verify_reply(const uint8_t *msg, int32_t len, const tsig_key &key,
                             const uint8_t *request_mac, int32_t request_mac_len,
                             uint64_t now) noexcept;

// Appends a TSIG record to the message of len bytes in msg (cap bytes of
// room) and adds it to ARCOUNT. The new length, or -1 (msg unchanged) when
// it does not fit or len is under 12.
// A request (NOTIFY): the MAC covers the message and the TSIG variables; it
// is written to mac_out (32 bytes) when given, to check the reply with.
int32_t tsig_sign_request(uint8_t *msg, int32_t len, int32_t cap, const tsig_key &key,
                          uint64_t now, uint8_t *mac_out) noexcept;
// The reply to a request whose check gave `request` with verdict ok: the MAC
// covers the request's MAC, the reply and the TSIG variables.
int32_t tsig_sign_reply(uint8_t *msg, int32_t len, int32_t cap, const tsig_key &key,
                        const tsig_check &request, uint64_t now) noexcept;

// The reply to a request whose check failed with badkey, badsig, badtime or
// badtrunc (RFC 8945 section 5.3.2): RCODE NOTAUTH, the request's ID, opcode,
// RD and first question, no records, and a TSIG carrying the error. BADKEY
// and BADSIG are unsigned (MAC size 0); BADTIME and BADTRUNC are signed over
// the request's MAC, and BADTIME carries the server's time as Other Data.
// The length, or -1 (no reply) for another verdict or too little room.
int32_t tsig_build_error_reply(const uint8_t *query, int32_t query_len, const tsig_key &key,
                               const tsig_check &request, uint64_t now, uint8_t *reply,
                               int32_t reply_cap) noexcept;

// The messages of one reply stream (AXFR, IXFR over TCP), every one signed
// (RFC 8945 section 5.3.1): the first MAC covers the request's MAC, the
// message and the TSIG variables; each later one covers the MAC before it,
// the message and the timers only. Keeps a reference to key: the key must
// outlive the signer.
class tsig_stream_signer {
public:
    tsig_stream_signer(const tsig_key &key, const tsig_check &request) noexcept;
    ~tsig_stream_signer() { secure_wipe(prior_mac_, sizeof prior_mac_); }
    tsig_stream_signer(const tsig_stream_signer &) = delete;
    tsig_stream_signer &operator=(const tsig_stream_signer &) = delete;

    // Signs the next message in place, as tsig_sign_reply does. The new
    // length, or -1 (message unchanged, stream state kept) when it does not fit.
    int32_t sign_next(uint8_t *msg, int32_t len, int32_t cap, uint64_t now) noexcept;

private:
    const tsig_key &key_;
    uint8_t prior_mac_[kSha256Len];
    int32_t prior_mac_len_;
    bool first_ = true;
};

// Bytes a TSIG record under key takes: what a builder must leave free at
// the end of each message it means to sign.
int32_t tsig_record_size(const tsig_key &key) noexcept;
