// fuzz_xfr_request.cpp - a zone transfer request (AXFR, IXFR) read and
// decided as the TCP loop and the query path decide it: the question, the
// source against transfer-allow, the TSIG under the key, and the transfer
// slots, on arbitrary messages whose question asks for AXFR or IXFR (the
// callers hand over no other). Properties: no read outside the input; a
// slot is held after the decision exactly when the answer is a transfer,
// and it goes back with its holder; a transfer goes only to an allowed
// source asking over TCP for the zone itself, with the key when one is
// required, and leaves no reply; a source outside the list gets no SOA and
// no TSIG error; every other reply is a whole message under the request's
// ID, and one to a request whose TSIG checked verifies as its reply.
//
// Input: two bytes of mode, then the message.
//   byte 0, bit 0: over TCP; bits 1-2: the source: 127.0.0.1 (allowed),
//     127.0.0.2 (outside), none, 127.0.0.1; bit 3: a key is required;
//     bits 4-6: how many slots other transfers hold (0 to kMaxTransfers).
//   byte 1, bits 0-1: the message as it is, or signed here (a new ID, so
//     that no two runs carry the same MAC) with the key now, with another
//     secret of the key's name, or with the key 1,000 s ago;
//     bit 2: transfers off.
#include <arpa/inet.h>

#include <ctime>
#include <vector>

#include "fuzz_common.h"
#include "options.h"
#include "tsig.h"
#include "xfr_policy.h"
#include "xfr_zone.h"

namespace {

constexpr const char *kKeyText = "hmac-sha256:xfr-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr uint32_t kAllowed = 0x7F000001u;
constexpr uint32_t kOutside = 0x7F000002u;
constexpr int32_t kTsigRoom = 512;  // room for the TSIG the target signs with

const tsig_key &bogus_key() {
    static tsig_key key = [] {
        tsig_key k;
        if (!tsig_key_from_text("xfr-key:b3RoZXItb3RoZXItb3RoZXItb3RoZXItb3RoZXI=", &k))
            std::abort();
        return k;
    }();
    return key;
}

sockaddr_in address(uint32_t host_order) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host_order);
    return a;
}

// The message signed in place; false when it cannot be (a header cut short,
// no room).
bool sign(std::vector<uint8_t> &msg, const tsig_key &key, uint64_t when) {
    static uint16_t next_id = 0;
    const auto len = static_cast<int32_t>(msg.size());
    if (len < kHeaderLen || len > kMessageCap - kTsigRoom) return false;
    ++next_id;
    msg[0] = static_cast<uint8_t>(next_id >> 8);
    msg[1] = static_cast<uint8_t>(next_id);
    msg.resize(msg.size() + kTsigRoom);
    const int32_t n = tsig_sign_request(msg.data(), len, static_cast<int32_t>(msg.size()), key,
                                        when, nullptr);
    msg.resize(n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(len));
    return n > 0;
}

bool asks_for_the_zone(const dns_question &q) {
    shared_guard lock(g_zone_lock);
    return question_names_zone(q);
}

void check_reply(const std::vector<uint8_t> &msg, const uint8_t *reply, int32_t len,
                 const transfer_auth &auth) {
    QV_FUZZ_CHECK(len >= kHeaderLen && len <= kMessageCap, "reply of %d bytes", len);
    QV_FUZZ_CHECK(reply[0] == msg[0] && reply[1] == msg[1], "reply under another ID");
    QV_FUZZ_CHECK((reply[2] & 0x80) != 0, "reply without QR");
    QV_FUZZ_CHECK(qv_fuzz::whole_message(reply, len), "reply of %d bytes does not read", len);
    if (auth.state == request_tsig::valid && (reply[3] & 0x0F) != kRcodeServFail) {
        const tsig_check r = tsig_verify_reply(reply, len, active_options().key, auth.check.mac,
                                               auth.check.mac_len,
                                               static_cast<uint64_t>(time(nullptr)));
        QV_FUZZ_CHECK(r.verdict == tsig_verdict::ok, "reply to a signed request does not verify "
                      "(%d)", static_cast<int>(r.verdict));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qv_fuzz::init_fuzz_zone();
    if (dns_set_option("transfer-allow", "127.0.0.1") != 0 ||
        dns_set_option("tsig-key", kKeyText) != 0)
        std::abort();
    options_begin_serving();
    journal_publish(build_zone_view(1, {}), false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 || size > kMessageCap + 2) return 0;
    const uint8_t mode = data[0];
    const uint8_t signing = data[1];
    // A copy of exactly the message, so any read past it is caught.
    std::vector<uint8_t> msg(data + 2, data + size);

    const bool over_tcp = (mode & 1) != 0;
    const int source = (mode >> 1) & 3;
    const sockaddr_in client = address(source == 1 ? kOutside : kAllowed);
    const sockaddr_in *from = source == 2 ? nullptr : &client;
    const bool allowed = source == 0 || source == 3;
    transfer_settings &s = xfr_settings();
    s.key_required = (mode & 8) != 0;
    s.on = (signing & 4) == 0;
    const auto now = static_cast<uint64_t>(time(nullptr));
    switch (signing & 3) {
    case 1: sign(msg, active_options().key, now); break;
    case 2: sign(msg, bogus_key(), now); break;
    case 3: sign(msg, active_options().key, now - 1000); break;
    default: break;
    }
    const auto len = static_cast<int32_t>(msg.size());
    // Both callers hand over only requests whose question asks for a transfer.
    dns_question q;
    if (dns_parse_question(msg.data(), len, &q) != 0 || !is_transfer_type(q.qtype)) return 0;

    std::vector<transfer_slot> others(((mode >> 4) & 7) % (kMaxTransfers + 1));
    for (transfer_slot &o : others) o.take();
    const int held_before = transfers_running();

    uint8_t reply[kMessageCap];
    int32_t reply_len = -1;
    transfer_auth auth;
    transfer_answer answer;
    {
        transfer_slot slot;
        answer = answer_transfer_request(msg.data(), len, from, over_tcp,
                                         over_tcp ? &slot : nullptr, reply, &reply_len, auth);
        QV_FUZZ_CHECK(static_cast<bool>(slot) == (answer == transfer_answer::transfer),
                      "answer %d with the slot %s", static_cast<int>(answer),
                      slot ? "held" : "empty");
        QV_FUZZ_CHECK(transfers_running() == held_before + (slot ? 1 : 0), "%d slots held, %d "
                      "before", transfers_running(), held_before);
    }
    QV_FUZZ_CHECK(transfers_running() == held_before, "a slot outlived its holder");

    if (answer == transfer_answer::transfer) {
        QV_FUZZ_CHECK(s.on && over_tcp && allowed && held_before < kMaxTransfers,
                      "a transfer: on %d, TCP %d, allowed %d, %d slots held", s.on, over_tcp,
                      allowed, held_before);
        QV_FUZZ_CHECK(asks_for_the_zone(q), "a transfer of another zone");
        QV_FUZZ_CHECK(!s.key_required || auth.state == request_tsig::valid,
                      "a transfer without the key (TSIG state %d)", static_cast<int>(auth.state));
        QV_FUZZ_CHECK(reply_len == -1, "a transfer with a reply of %d bytes", reply_len);
        uint32_t serial = 0;
        if (q.qtype == kTypeIxfr) (void)ixfr_request_serial(msg.data(), len, q.end, &serial);
        return 0;
    }
    if (!allowed)
        QV_FUZZ_CHECK(answer != transfer_answer::soa_only &&
                          answer != transfer_answer::notauth_tsig,
                      "answer %d to a source outside the list", static_cast<int>(answer));
    if (reply_len != -1) check_reply(msg, reply, reply_len, auth);
    return 0;
}
