// update_serve.h - dynamic updates taken from the network and made through
// the host's edit path.
#pragma once

#include "front_end.h"
#include "tsig.h"

#include <cstdint>

// The reply to the UPDATE message msg[0, len) from client, whose TSIG (if
// any) was checked as check says: NOTIMP while update-allow is off, REFUSED
// for a sender it does not allow, else the update carried out whole or not
// at all, with its rcode. The reply's length, or -1 when reply_cap is too
// small. Counted, and logged on stderr.
int32_t serve_update(const uint8_t *msg, int32_t len, uint8_t *reply, int32_t reply_cap,
                     const sockaddr_in *client, const tsig_check &check);

struct update_counts {
    uint64_t applied;  // NOERROR, the zone changed or already as asked
    uint64_t refused;  // not allowed: off, source, key, zone
    uint64_t failed;   // a prerequisite, a malformed update, a full table, a failed save
};
update_counts update_counters() noexcept;
