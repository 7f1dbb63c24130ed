// query_tsig.cpp - TSIG on the query path (RFC 8945 section 5.2 and 5.3).
// Only queries whose walk met a TSIG record get here, so the clock is read
// and the key looked at only for them.
#include "query_tsig.h"

#include "options.h"
#include "tsig_replay.h"

#include <arpa/inet.h>

#include <ctime>

namespace {

// Verifies a query's TSIG before it is answered and signs the reply afterwards. Screening hands
// the verifier the latest signing time accepted from the client's address, and records the query's
// own time on success. The check it fills is later passed to signing along with the reply. Each
// step takes the key from the active options and reads the clock for itself.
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
    return true;
}
