// query_tsig.h - TSIG on the query path: the check of a signed query before
// it is answered.
#pragma once

#include "dns_core.h"
#include "tsig.h"

// Checks the TSIG of a query that passed screen_query and holds a TSIG
// record, against the active key; a MAC already accepted, or a request
// signed more than the fudge before the newest accepted under the key, is
// a replay from whatever client it comes (tsig_replay.h; client is not
// asked). false: the query is to be answered as usual (unsigned, or checked:
// *check says which). true: the check failed and *reply_len holds the
// answer, FORMERR or NOTAUTH with the TSIG error (RFC 8945 section 5.2),
// which the caller counts as a failure. The reply to a checked query is
// signed by reply_writer::finish (reply_tail::tsig).
bool tsig_screen_query(const uint8_t *query, int32_t query_len, const sockaddr_in *client,
                       uint8_t *reply, int32_t reply_cap, tsig_check *check, int32_t *reply_len);
