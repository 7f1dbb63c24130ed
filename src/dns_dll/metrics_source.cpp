// metrics_source.cpp - where the metrics' query counters come from: the one
// accounting point's snapshot (query_counters_snapshot), with the
// statistics report's figures and the counts by answer source, transport,
// qtype and RCODE.
#include "metrics.h"

#include "query_account.h"

void read_query_counters(metrics_snapshot *out) {
    metrics_snapshot &s = *out;
    const query_counters c = query_counters_snapshot();
    s.queries = c.queries_total;
    s.queries_local = c.queries_local;
    s.nxdomain = c.nxdomain;
    s.cache_hits = c.cache_hits;
    s.upstream_answers = c.forwarded;
    s.failures = c.failures;
    for (size_t i = 0; i < kAnswerSources; ++i)
        s.answers_by_source.add(answer_source_name(static_cast<answer_source>(i)), c.by_source[i]);
    // The engine transport is the tests' handler: a server counts none.
    for (const query_transport t : {query_transport::udp, query_transport::tcp})
        s.queries_by_transport.add(transport_name(t), c.by_transport[static_cast<size_t>(t)]);
    for (size_t i = 0; i < kCountedQtypes.size(); ++i)
        s.queries_by_qtype.add(kCountedQtypes[i].name, c.by_qtype[i]);
    s.queries_by_qtype.add("other", c.by_qtype[kCountedQtypes.size()]);
    for (size_t i = 0; i < kRcodeCounters; ++i)
        s.responses_by_rcode.add(rcode_counter_name(i), c.by_rcode[i]);
}
