// fuzz_name.cpp - name decoding and question parsing on arbitrary messages,
// at several offsets and output capacities.
//
// Input: two bytes of offset (taken modulo the message length plus 2, so the
// end and one past it are reached too), one byte choosing the capacity, then
// the message.
#include <cstring>
#include <string>

#include "fuzz_common.h"

namespace {

constexpr int32_t kCaps[] = {kNameCap, 1, 2, 3, 16, 63, 64, 255, 257, 1024};
constexpr int32_t kEncodedCap = 600;

int32_t decode(const uint8_t *msg, int32_t len, int32_t offset, std::string &text,
               int32_t cap) {
    // Exactly cap bytes, so ASan sees a write past the capacity.
    std::string buf(static_cast<size_t>(cap), '\x7f');
    const int32_t r = dns_decode_name(msg, len, offset, buf.data(), cap);
    if (r >= 0) {
        const size_t n = strnlen(buf.data(), static_cast<size_t>(cap));
        QV_FUZZ_CHECK(n < static_cast<size_t>(cap), "no NUL within cap %d", cap);
        text.assign(buf.data(), n);
    }
    return r;
}

// Where the name ends does not depend on how much of its text is kept, and
// a smaller capacity keeps a prefix of what a larger one keeps.
void check_offset(const uint8_t *msg, int32_t len, int32_t offset, int32_t cap) {
    std::string full, cut;
    const int32_t r_full = decode(msg, len, offset, full, kNameCap * 4);
    const int32_t r_cut = decode(msg, len, offset, cut, cap);
    QV_FUZZ_CHECK(r_full == r_cut, "resume %d with cap %d, %d with a large one", r_cut, cap,
                  r_full);
    if (r_full < 0) return;
    QV_FUZZ_CHECK(full.compare(0, cut.size(), cut) == 0, "cut text is not a prefix");
    if (offset >= len) {
        QV_FUZZ_CHECK(r_full == offset && full.empty(), "past the end gave %d", r_full);
        return;
    }
    QV_FUZZ_CHECK(r_full > offset && r_full <= len, "resume %d outside (%d, %d]", r_full,
                  offset, len);

    // Text that encodes decodes back to the same (lower-case) text. A text
    // ending in "." came from a label holding a dot: the encoder takes that
    // dot as the optional final one.
    if (!full.empty() && full.back() == '.') return;
    uint8_t encoded[kEncodedCap];
    const int32_t enc = dns_encode_name(encoded, sizeof encoded, full.c_str());
    if (enc < 0) return;
    QV_FUZZ_CHECK(enc <= kEncodedCap, "encoded %d", enc);
    std::string back;
    QV_FUZZ_CHECK(decode(encoded, enc, 0, back, kNameCap * 4) == enc, "re-decode end");
    QV_FUZZ_CHECK(back == full, "round trip '%s' -> '%s'", full.c_str(), back.c_str());
}

void check_question(const uint8_t *msg, int32_t len) {
    dns_question q{};
    if (dns_parse_question(msg, len, &q) != 0) return;
    QV_FUZZ_CHECK(q.end >= 12 + 1 + 4 && q.end <= len, "question end %d of %d", q.end, len);
    QV_FUZZ_CHECK(strnlen(q.name, sizeof q.name) < sizeof q.name, "question name unterminated");
    std::string name;
    QV_FUZZ_CHECK(decode(msg, len, 12, name, kNameCap) == q.end - 4, "question name end");
    QV_FUZZ_CHECK(name == q.name, "question name differs from the decoder's");
    QV_FUZZ_CHECK(read_u16(msg + q.end - 4) == q.qtype && read_u16(msg + q.end - 2) == q.qclass,
                  "qtype/qclass");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3 || size > kMessageCap + 3) return 0;
    qv_fuzz::input_reader in(data, size);
    const uint16_t raw_offset = in.u16();
    const int32_t cap = kCaps[in.byte() % (sizeof kCaps / sizeof kCaps[0])];
    // A copy of exactly the message's size, so reads past it are caught.
    const std::string msg = in.take(in.rest_size());
    const auto *m = reinterpret_cast<const uint8_t *>(msg.data());
    const auto len = static_cast<int32_t>(msg.size());
    const int32_t offset = raw_offset % (len + 2);

    check_offset(m, len, offset, cap);
    check_offset(m, len, 12, cap);
    check_question(m, len);
    // A negative offset and an empty output are refused.
    char one[1];
    QV_FUZZ_CHECK(dns_decode_name(m, len, -1, one, 1) == -1, "negative offset accepted");
    QV_FUZZ_CHECK(dns_decode_name(m, len, 0, one, 0) == -1, "zero capacity accepted");
    return 0;
}
