// query_tsig.h - TSIG on the query path: the check of a signed query before
// it is answered, and the signature of its reply.
#pragma once

#include "dns_core.h"
#include "tsig.h"

// Checks the TSIG of a query that passed screen_query and holds a TSIG
// record, against the active key; a MAC already accepted, or a request
// signed more than the fudge before the newest accepted under the key, is
// a replay from whatever client it comes (tsig_replay.h; client is not
// asked). false: the query is to be answered as usual (unsigned, or checked:
// *check says which). true: the check failed and *reply_len holds the
// answer, FORMERR or NOTAUTH with the TSIG error (RFC 8945 section 5.2);
// a failure is counted.
bool tsig_screen_query(const uint8_t *query, int32_t query_len, const sockaddr_in *client,
                       uint8_t *reply, int32_t reply_cap, tsig_check *check, int32_t *reply_len);

// Signs the reply to a checked query. A reply that would not fit in
// reply_limit bytes with its TSIG (a UDP reply beyond 512) is cut to the
// header and question (and the OPT the query asked for) with TC set
// first, so the client goes to TCP with a signed answer in hand (RFC 8945
// section 5.3); the replay guard then takes the same request once more. The new length; the reply as it was when it cannot be signed.
int32_t tsig_sign_query_reply(uint8_t *reply, int32_t len, int32_t reply_cap, int32_t reply_limit,
                              int32_t question_end, const edns_info &edns,
                              const tsig_check &check);
