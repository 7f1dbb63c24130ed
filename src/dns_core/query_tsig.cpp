// query_tsig.cpp - TSIG on the query path (RFC 8945 section 5.2 and 5.3).
// Only queries whose walk met a TSIG record get here, so the clock is read
// and the key looked at only for them.
#include "query_tsig.h"

#include "options.h"
#include "tsig_replay.h"

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

namespace {

uint64_t now_seconds() { return static_cast<uint64_t>(time(nullptr)); }

}  // namespace

bool tsig_screen_query(const uint8_t *query, int32_t query_len, const sockaddr_in * /*client*/,
                       uint8_t *reply, int32_t reply_cap, tsig_check *check, int32_t *reply_len) {
    const tsig_key &key = active_options().key;
    const uint64_t now = now_seconds();
    *check = tsig_check_request(query, query_len, key, now);
    switch (check->verdict) {
    case tsig_verdict::unsigned_message:
    case tsig_verdict::ok:
        return false;
    case tsig_verdict::formerr:
        *reply_len = dns_build_formerr(query, query_len, reply, reply_cap);
        break;
    default:
        *reply_len = tsig_build_error_reply(query, query_len, key, *check, now, reply, reply_cap);
        break;
    }
    stat_inc(g_stats.failures);
    return true;
}

int32_t tsig_sign_query_reply(uint8_t *reply, int32_t len, int32_t reply_cap, int32_t reply_limit,
                              int32_t question_end, const edns_info &edns,
                              const tsig_check &check) {
    const tsig_key &key = active_options().key;
    if (len < kHeaderLen) return len;
    if (reply_limit > reply_cap) reply_limit = reply_cap;
    if (len > reply_limit - tsig_record_size(key) && question_end >= kHeaderLen &&
        question_end <= len) {
        reply[2] |= static_cast<uint8_t>(kFlagTc >> 8);
        std::memset(reply + 6, 0, 6);  // no records beyond the question
        len = dns_add_reply_opt(reply, reply_limit, question_end, edns);
        tsig_replay_expect_retry(check, now_seconds());  // the client comes back over TCP
    }
    const int32_t signed_len = tsig_sign_reply(reply, len, reply_limit, key, check, now_seconds());
    return signed_len > 0 ? signed_len : len;
}
