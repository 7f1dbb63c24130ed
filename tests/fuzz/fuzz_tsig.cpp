// fuzz_tsig.cpp - TSIG checking (RFC 8945) over arbitrary messages, and the
// key texts. Properties: no read outside the input; a message whose check
// passes gets a signed reply that checks as the reply to it; a BADTIME or
// BADTRUNC error reply is signed so that it checks against the request's
// MAC; an error reply always starts with the request's ID.
//
// Input: a mode byte, then the message (or key text). Mode bit 0: also
// check the input as a reply to a fixed request MAC; bit 1: read the input
// as a key text and as a key file.
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "tsig.h"

namespace {

// The key and time the seeds were signed with.
constexpr uint64_t kSeedTime = 1766620000;
constexpr const char *kKeyText = "xfr-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

const tsig_key &fuzz_key() {
    static tsig_key key = [] {
        tsig_key k;
        if (!tsig_key_from_text(kKeyText, &k)) std::abort();
        return k;
    }();
    return key;
}

void check_signed_reply(const uint8_t *msg, int32_t len, const tsig_check &c) {
    // The request itself, up to its TSIG, stands in for a reply to it.
    std::vector<uint8_t> reply(msg, msg + c.tsig_offset);
    reply.resize(kMessageCap);
    reply[10] = reply[11] = 0;  // ARCOUNT: the TSIG is gone
    const int32_t n = tsig_sign_reply(reply.data(), c.tsig_offset, kMessageCap, fuzz_key(), c,
                                      c.time_signed);
    QV_FUZZ_CHECK(n > c.tsig_offset, "signing a reply of %d bytes failed", c.tsig_offset);
    const tsig_check r =
        tsig_verify_reply(reply.data(), n, fuzz_key(), c.mac, c.mac_len, c.time_signed);
    QV_FUZZ_CHECK(r.verdict == tsig_verdict::ok, "own signature refused (%d)",
                  static_cast<int>(r.verdict));
    (void)len;
}

void check_error_reply(const uint8_t *msg, int32_t len, const tsig_check &c) {
    uint8_t reply[kMessageCap];
    const int32_t n = tsig_build_error_reply(msg, len, fuzz_key(), c, c.time_signed + 1000, reply,
                                             sizeof reply);
    QV_FUZZ_CHECK(n >= 12, "no error reply for verdict %d", static_cast<int>(c.verdict));
    QV_FUZZ_CHECK(reply[0] == msg[0] && reply[1] == msg[1], "error reply under another ID");
    QV_FUZZ_CHECK((reply[3] & 0x0F) == kRcodeNotAuth, "error reply rcode %d", reply[3] & 0x0F);
    if (c.verdict == tsig_verdict::badtime || c.verdict == tsig_verdict::badtrunc) {
        const tsig_check r =
            tsig_verify_reply(reply, n, fuzz_key(), c.mac, c.mac_len, c.time_signed);
        QV_FUZZ_CHECK(r.verdict == tsig_verdict::ok, "signed error reply refused (%d)",
                      static_cast<int>(r.verdict));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMessageCap + 1) return 0;
    const uint8_t mode = data[0];
    // A copy of exactly the input, so any read past it is caught.
    const std::vector<uint8_t> msg(data + 1, data + size);
    const auto len = static_cast<int32_t>(msg.size());

    if ((mode & 2) != 0) {
        const std::string text(msg.begin(), msg.end());
        tsig_key key;
        (void)tsig_key_from_text(text.c_str(), &key);
        (void)tsig_key_from_file_text(text.data(), text.size(), &key);
        char name[kNameCap];
        tsig_key_name_text(key, name, sizeof name);
        tsig_key_wipe(key);
        return 0;
    }
    const tsig_check c = tsig_verify_request(msg.data(), len, fuzz_key(), kSeedTime, 0);
    switch (c.verdict) {
    case tsig_verdict::ok:
        QV_FUZZ_CHECK(c.tsig_offset >= 12 && c.tsig_offset < len && c.mac_len == 32,
                      "ok with offset %d, MAC %d", c.tsig_offset, c.mac_len);
        check_signed_reply(msg.data(), len, c);
        break;
    case tsig_verdict::badkey:
    case tsig_verdict::badsig:
    case tsig_verdict::badtime:
    case tsig_verdict::badtrunc:
        check_error_reply(msg.data(), len, c);
        break;
    default:
        break;
    }
    if ((mode & 1) != 0) {
        static const uint8_t prior[32] = {1, 2, 3};
        (void)tsig_verify_reply(msg.data(), len, fuzz_key(), prior, sizeof prior, kSeedTime);
    }
    return 0;
}
