// forward.cpp - placeholder until the cache and forwarding path lands.
#include "dns_core.h"

int32_t forward_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                      int32_t reply_cap, const dns_header &, const dns_question &,
                      query_outcome *outcome) {
    stat_inc(g_stats.failures);
    if (outcome) *outcome = query_outcome::servfail;
    return dns_build_servfail(query, query_len, reply, reply_cap);
}
