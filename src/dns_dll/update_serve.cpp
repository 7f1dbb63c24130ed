// update_serve.cpp - a dynamic update from the network: who may send one
// (update-allow), the change made through the host's edit path (the file
// saved, the serial raised, the journal extended, NOTIFY sent, or nothing
// changed at all), its reply, its counters and its log line.
//
// An update is rare and slow by nature (a file is saved), so it is made on
// the serving thread that took it, under the zone's writer lock; it never
// waits for dns_init or dns_shutdown, which stop the server while they hold
// the API lock.
#include "update_serve.h"

#include "options.h"
#include "reply_writer.h"
#include "update_apply.h"
#include "zone_edit.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<uint64_t> g_updates_applied{0};
std::atomic<uint64_t> g_updates_refused{0};
std::atomic<uint64_t> g_updates_failed{0};

// The key name of a signed message as text, lower case, without the final
// dot; "" when the message was not signed.
void signer_of(const tsig_check &check, char *out) {
    out[0] = '\0';
    if (check.verdict != tsig_verdict::ok || check.key_name_len <= 0) return;
    if (read_table_name(check.key_name, check.key_name_len, 0, out) < 0) out[0] = '\0';
}

bool from_allowed_block(const update_policy &policy, const sockaddr_in *client) {
    if (policy.block_count == 0) return true;
    if (client == nullptr) return false;
    const uint32_t address = ntohl(client->sin_addr.s_addr);
    for (int32_t i = 0; i < policy.block_count; ++i) {
        const ipv4_block &b = policy.blocks[static_cast<size_t>(i)];
        if ((address & b.mask) == b.network) return true;
    }
    return false;
}

bool signed_by_allowed_key(const update_policy &policy, const char *signer) {
    if (policy.key_count == 0) return true;
    for (int32_t i = 0; i < policy.key_count; ++i) {
        if (std::strcmp(policy.keys[static_cast<size_t>(i)].data(), signer) == 0) return true;
    }
    return false;
}

// The reply: the request's ID and opcode, QR and the rcode, and the zone
// section when it was read (RFC 2136 section 3.8). The TSIG comes after.
int32_t build_update_reply(const uint8_t *msg, int32_t zone_end, uint16_t rcode, uint8_t *reply,
                           int32_t reply_cap) {
    const uint16_t flags = static_cast<uint16_t>((read_u16(msg + 2) & kOpcodeMask) | kFlagQr |
                                                 (rcode & 0xF));
    reply_writer w(reply, reply_cap);
    if (!w.begin(read_u16(msg), flags, msg, zone_end > kHeaderLen ? zone_end : kHeaderLen))
        return -1;
    // The query path resumes it: signed when the request's TSIG verified.
    return w.finish();
}

struct update_result {
    uint16_t rcode;
    const char *why;  // null when applied
    int32_t zone_end;
};

update_result refuse(uint16_t rcode, const char *why, int32_t zone_end = 0) {
    return {rcode, why, zone_end};
}

update_result carry_out(const uint8_t *msg, int32_t len, const sockaddr_in *client,
                        const tsig_check &check) {
    const update_policy &policy = active_options().update_allow;
    if (!policy.on()) return refuse(kRcodeNotImp, "updates are off");
    char signer[kNameCap];
    signer_of(check, signer);
    if (!from_allowed_block(policy, client)) return refuse(kRcodeRefused, "source not allowed");
    if (!signed_by_allowed_key(policy, signer))
        return refuse(kRcodeRefused, "not signed with an allowed key");
    if (len > kMaxUpdateMessage) return refuse(kRcodeRefused, "the update is too large");
    // Without its TSIG record, which was checked already.
    const int32_t body = check.verdict == tsig_verdict::ok ? check.tsig_offset : len;
    static thread_local update_message m;
    if (!g_api_lock.try_lock_shared()) return refuse(kRcodeServFail, "the library is busy");
    update_outcome outcome;
    int32_t zone_end = 0;
    bool read = false;  // the table was there to change: initialised, its file read
    const int saved = edit_zone_held([&](zone_edit_table &t) {
        read = true;
        const std::string_view domain(t.domain, strnlen(t.domain, sizeof t.domain));
        outcome.rcode = read_update(msg, body, domain, m);
        zone_end = m.zone_end;
        if (outcome.rcode != kRcodeNoError) {
            outcome.why = "the message does not read as an update of this zone";
            return false;
        }
        update_table table{t.records, t.count, kMaxZoneRecords, domain};
        outcome = carry_out_update(table, msg, body, m);
        t.count = table.count;
        // Nothing to save for an update that changed nothing.
        return outcome.rcode == kRcodeNoError && outcome.changed;
    });
    g_api_lock.unlock_shared();
    if (!read) return refuse(kRcodeServFail, "the zone file cannot be read", zone_end);
    if (outcome.rcode != kRcodeNoError) return refuse(outcome.rcode, outcome.why, zone_end);
    if (saved != 0 && outcome.changed)
        return refuse(kRcodeServFail, "the zone file could not be saved", zone_end);
    return {kRcodeNoError, nullptr, zone_end};
}

void log_update(const sockaddr_in *client, const tsig_check &check, const update_result &r) {
    char from[INET_ADDRSTRLEN] = "?";
    if (client != nullptr) inet_ntop(AF_INET, &client->sin_addr, from, sizeof from);
    char signer[kNameCap];
    signer_of(check, signer);
    if (r.why == nullptr) {
        std::fprintf(stderr, "quorvane-dns: update from %s%s%s applied\n", from,
                     signer[0] != '\0' ? " key " : "", signer);
    } else {
        std::fprintf(stderr, "quorvane-dns: update from %s%s%s refused, rcode %u: %s\n", from,
                     signer[0] != '\0' ? " key " : "", signer, r.rcode, r.why);
    }
}

}  // namespace

int32_t serve_update(const uint8_t *msg, int32_t len, uint8_t *reply, int32_t reply_cap,
                     const sockaddr_in *client, const tsig_check &check) {
    const update_result r = carry_out(msg, len, client, check);
    if (r.rcode == kRcodeNotImp) {
        g_updates_refused.fetch_add(1, std::memory_order_relaxed);
        return dns_build_notimp(msg, len, reply, reply_cap);
    }
    if (r.why == nullptr) {
        g_updates_applied.fetch_add(1, std::memory_order_relaxed);
    } else if (r.rcode == kRcodeRefused || r.rcode == kRcodeNotAuth) {
        g_updates_refused.fetch_add(1, std::memory_order_relaxed);
    } else {
        g_updates_failed.fetch_add(1, std::memory_order_relaxed);
    }
    log_update(client, check, r);
    return build_update_reply(msg, r.zone_end, r.rcode, reply, reply_cap);
}

update_counts update_counters() noexcept {
    return {g_updates_applied.load(std::memory_order_relaxed),
            g_updates_refused.load(std::memory_order_relaxed),
            g_updates_failed.load(std::memory_order_relaxed)};
}
