// bench_cache.cpp - cost of the answer cache and the query log on the query
// path: a cached answer beside a local one (through handle_query), a lookup
// that hits at several places of a full cache and one that misses, on one
// and on several threads, and one query-log entry.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_messages.h"
#include "front_end.h"

namespace {

constexpr int kZoneRecords = 16;

void add_record(const char *name, uint16_t type, const char *value) {
    zone_record &z = g_zones[g_zone_count++];
    copy_text(z.name, sizeof z.name, name);
    z.type = type;
    copy_text(z.value, sizeof z.value, value);
    z.internal[0] = '\0';
    z.ttl = 300;
}

void fill_zone() {
    copy_text(g_domain, sizeof g_domain, "home.arpa");
    g_zone_count = 0;
    for (int i = 0; i < kZoneRecords - 1; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "filler%d", i);
        add_record(name, kTypeA, "192.0.2.200");
    }
    add_record("host", kTypeA, "192.0.2.1");
    publish_zone_view();  // the query path answers from the view of the table
}

// The upstream's answer to query: one A record behind a pointer to the
// question, TTL one hour.
std::vector<uint8_t> upstream_answer(const std::vector<uint8_t> &query) {
    std::vector<uint8_t> r = query;
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 1;
    r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 198, 51, 100, 7});
    return r;
}

// The names of a full cache, in the order they were stored: every shard
// filled to its last slot, names that would land in a full shard skipped.
std::vector<std::string> g_cached;

wire_question key_of(const std::vector<uint8_t> &query) {
    wire_question wq{};
    dns_parse_wire_question(query.data(), static_cast<int32_t>(query.size()), &wq);
    return wq;
}

std::string cached_name(int i) { return g_cached[static_cast<size_t>(i)]; }

void fill_cache() {
    cache_clear();
    g_cached.clear();
    static stored_answer stored;
    std::vector<int> in_shard(kCacheShards, 0);
    for (int i = 0; static_cast<int>(g_cached.size()) < kCacheSlots; ++i) {
        const std::string name = "n" + std::to_string(i) + ".outside.example";
        const std::vector<uint8_t> query = make_query(name, kTypeA);
        const wire_question wq = key_of(query);
        int &n = in_shard[static_cast<size_t>(cache_shard_of(wq))];
        if (n == kCacheShardSlots) continue;
        const std::vector<uint8_t> answer = upstream_answer(query);
        if (store_upstream_reply(answer.data(), static_cast<int32_t>(answer.size()), &stored) < 0)
            return;
        cache_store(wq, stored);
        ++n;
        g_cached.push_back(name);
    }
}

// Filled once for every case and thread: the first caller fills, the others
// wait for it.
void full_cache() {
    static const bool filled = (fill_cache(), true);
    (void)filled;
}

void handle_each(benchmark::State &state, const std::vector<uint8_t> &query) {
    sockaddr_in client{};
    client.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &client.sin_addr);
    uint8_t reply[kMessageCap];
    const int32_t first =
        handle_query(query.data(), static_cast<int32_t>(query.size()), reply, kMessageCap, &client);
    if (first <= 0 || (read_u16(reply + 2) & 0x000F) != kRcodeNoError || read_u16(reply + 6) != 1) {
        state.SkipWithError("unexpected reply");
        return;
    }
    for (auto _ : state) {
        const int32_t len = handle_query(query.data(), static_cast<int32_t>(query.size()), reply,
                                         kMessageCap, &client);
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The yardstick of the cached answer: a local A answer of the same size.
void BM_LocalAnswer(benchmark::State &state) {
    fill_zone();
    handle_each(state, make_query("host.home.arpa", kTypeA));
}

// A cached answer to entry number range(0) of a full cache.
void BM_CachedAnswer(benchmark::State &state) {
    fill_zone();
    full_cache();
    handle_each(state, make_query(cached_name(static_cast<int>(state.range(0))), kTypeA));
}

// cache_lookup alone: a hit on entry range(0) of a full cache, or (-1) a miss.
void BM_CacheLookup(benchmark::State &state) {
    full_cache();
    const int entry = static_cast<int>(state.range(0));
    // Threads ask different entries, as different clients do.
    const int asked = entry < 0 ? entry : (entry + state.thread_index() * 37) % kCacheSlots;
    const std::vector<uint8_t> query =
        make_query(asked < 0 ? "absent.outside.example" : cached_name(asked), kTypeA);
    const wire_question wq = key_of(query);
    client_view view;
    if (!read_client_view(query.data(), static_cast<int32_t>(query.size()), &view)) {
        state.SkipWithError("query does not read");
        return;
    }
    uint8_t reply[kMessageCap];
    for (auto _ : state) {
        const int32_t len = cache_lookup(wq, view, kMessageCap, reply, kMessageCap);
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// One query-log entry of a UDP query, as a serving thread writes it.
void BM_QueryLogEntry(benchmark::State &state) {
    g_qlog_enabled.store(true);
    dns_question q{};
    copy_text(q.name, sizeof q.name, "www.outside.example");
    q.qtype = kTypeA;
    q.qclass = 1;
    sockaddr_in client{};
    client.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &client.sin_addr);
    for (auto _ : state) {
        qlog_write_client(q, client, query_outcome::local);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LocalAnswer);
BENCHMARK(BM_CachedAnswer)->Arg(0)->Arg(511)->Arg(1023);
BENCHMARK(BM_CacheLookup)->Arg(0)->Arg(511)->Arg(1023)->Arg(-1);
BENCHMARK(BM_CacheLookup)->Arg(511)->Threads(4)->UseRealTime();
BENCHMARK(BM_QueryLogEntry);
BENCHMARK(BM_QueryLogEntry)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
