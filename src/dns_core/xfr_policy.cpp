// xfr_policy.cpp - the rules that decide how a transfer request is answered,
// and the answers that are one message.
#include "xfr_policy.h"

#include "reply_writer.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace {

never_destroyed<transfer_settings> g_settings_storage;

std::atomic<int> g_transfers_running{0};

}  // namespace

transfer_settings &xfr_settings() { return g_settings_storage.get(); }

transfer_slot::transfer_slot(transfer_slot &&other) noexcept
    : held_(std::exchange(other.held_, false)) {}

transfer_slot::~transfer_slot() {
    if (held_) g_transfers_running.fetch_sub(1, std::memory_order_relaxed);
}

bool transfer_slot::take() noexcept {
    int n = g_transfers_running.load(std::memory_order_relaxed);
    while (n < kMaxTransfers && !held_)
        held_ = g_transfers_running.compare_exchange_weak(n, n + 1, std::memory_order_relaxed);
    return held_;
}

int transfers_running() { return g_transfers_running.load(std::memory_order_relaxed); }

bool transfer_source_allowed(const transfer_settings &s, uint32_t addr) {
    for (int32_t i = 0; i < s.allow_count; ++i) {
        const ipv4_block &b = s.allow[static_cast<size_t>(i)];
        if ((addr & b.mask) == (b.network & b.mask)) return true;
    }
    return false;
}

transfer_answer decide_transfer(bool transfers_on, bool key_required, const transfer_request &r) {
    if (!transfers_on) return transfer_answer::refused;
    // RFC 5936 section 4.2: AXFR is a TCP exchange.
    if (!r.over_tcp && r.qtype == kTypeAxfr) return transfer_answer::notimp;
    // RFC 5936 section 2.2.1: a zone this server is not authoritative for.
    if (!r.name_is_zone) return transfer_answer::notauth;
    if (!r.source_allowed) return transfer_answer::refused;
    // RFC 8945 section 5.2: a signature that does not check gets NOTAUTH
    // with the TSIG error; an unsigned request where a key is required is
    // a policy refusal.
    if (r.tsig == request_tsig::failed) return transfer_answer::notauth_tsig;
    if (key_required && r.tsig != request_tsig::valid) return transfer_answer::refused;
    // RFC 1995 section 2: over UDP the SOA alone tells the client to use TCP.
    if (!r.over_tcp) return transfer_answer::soa_only;
    if (!r.slot_free) return transfer_answer::refused;
    return transfer_answer::transfer;
}

bool question_names_zone(const dns_question &q) {
    std::string_view name(q.name, strnlen(q.name, sizeof q.name));
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return ascii_iequal(name, std::string_view(g_domain, strnlen(g_domain, sizeof g_domain)));
}

int32_t transfer_soa_reply(const uint8_t *query, const dns_question &q, uint8_t *reply,
                           int32_t reply_cap) {
    const std::shared_ptr<const zone_view> view = journal_current();
    if (!view || view->soa.empty() || q.end < kHeaderLen) return -1;
    const auto soa_len = static_cast<int32_t>(view->soa.size());
    if (q.end > reply_cap - soa_len) return -1;
    reply_writer w(reply, reply_cap);
    w.begin(read_u16(query),
            static_cast<uint16_t>(kFlagQr | kFlagAa | (read_u16(query + 2) & kFlagRd)), query,
            q.end);
    w.append(view->soa.data(), view->soa.size());
    w.set_counts(1, 0, 0);
    return w.finish();
}

