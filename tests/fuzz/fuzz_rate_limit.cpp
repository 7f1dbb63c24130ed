// fuzz_rate_limit.cpp - the rate limit's reading of a reply on arbitrary
// bytes: the key of its answer class (rrl_reply_key), the slip reply cut from
// it (rrl_slip_reply), and the table counting the key.
//
// Input: a reply as the server would send it.
#include <cstring>

#include "fuzz_common.h"
#include "rate_limit.h"
#include "wire_name.h"

namespace {

constexpr sip_key kSecret{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};

void check_key(const uint8_t *msg, int32_t len, const rrl_network &net) {
    rrl_class cls{};
    const uint64_t key = rrl_reply_key(msg, len, net, kSecret, &cls);
    QV_FUZZ_CHECK(cls == rrl_class::positive || cls == rrl_class::nxdomain ||
                      cls == rrl_class::error,
                  "class %d", static_cast<int>(cls));
    if (len < kHeaderLen) QV_FUZZ_CHECK(cls == rrl_class::error, "a short reply is no error");
    QV_FUZZ_CHECK(rrl_reply_key(msg, len, net, kSecret, nullptr) == key, "key not repeatable");

    // Letter case of the question's name never changes the key.
    static uint8_t folded[kMessageCap];
    std::memcpy(folded, msg, static_cast<size_t>(len));
    const int32_t name_end =
        skip_wire_name(msg, len, kHeaderLen, name_rules{name_pointers::refuse});
    if (len >= kHeaderLen && name_end > kHeaderLen) {
        for (int32_t i = kHeaderLen; i < name_end; ++i)
            if (folded[i] >= 'a' && folded[i] <= 'z')
                folded[i] = static_cast<uint8_t>(folded[i] - ('a' - 'A'));
        rrl_class folded_cls{};
        const uint64_t folded_key = rrl_reply_key(folded, len, net, kSecret, &folded_cls);
        if (cls == rrl_class::positive)
            QV_FUZZ_CHECK(folded_key == key && folded_cls == cls, "the key follows letter case");
    }

    // The table takes any key, within the rate and no further.
    static rrl_table table;
    table.clear();
    int admitted = 0;
    for (int i = 0; i < 8; ++i) admitted += table.admit(key, 5000, 3) ? 1 : 0;
    QV_FUZZ_CHECK(admitted == 3, "%d of 8 admitted at rate 3", admitted);
}

void check_slip(const uint8_t *msg, int32_t len) {
    static uint8_t reply[kMessageCap];
    std::memcpy(reply, msg, static_cast<size_t>(len));
    const int32_t cut = rrl_slip_reply(reply, len);
    if (len < kHeaderLen) {
        QV_FUZZ_CHECK(cut == len, "a short reply was changed");
        return;
    }
    QV_FUZZ_CHECK(cut >= kHeaderLen && cut <= len, "slip of %d bytes from %d", cut, len);
    QV_FUZZ_CHECK(std::memcmp(reply, msg, 2) == 0, "ID changed");
    QV_FUZZ_CHECK((reply[2] & (kFlagTc >> 8)) != 0, "no TC");
    const uint16_t qd = read_u16(reply + 4);
    QV_FUZZ_CHECK(qd <= 1 && read_u16(reply + 6) == 0 && read_u16(reply + 8) == 0 &&
                      read_u16(reply + 10) == 0,
                  "counts %u %u %u %u", qd, read_u16(reply + 6), read_u16(reply + 8),
                  read_u16(reply + 10));
    QV_FUZZ_CHECK(qd == 1 || cut == kHeaderLen, "bytes after a header without a question");
    // Slipping the slip reply changes nothing.
    QV_FUZZ_CHECK(rrl_slip_reply(reply, cut) == cut, "a second slip changed the length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMessageCap) return 0;
    const auto len = static_cast<int32_t>(size);
    sockaddr_in client{};
    client.sin_family = AF_INET;
    client.sin_addr.s_addr = htonl(0xC0000201u);
    check_key(data, len, rrl_network_of(client));
    check_slip(data, len);
    return 0;
}
