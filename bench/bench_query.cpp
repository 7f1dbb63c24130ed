// bench_query.cpp - cost of handle_query for the local answer paths: an A
// record, a CNAME chain and an NXDOMAIN, over a small and a full zone table;
// the A record also with an OPT record (as every resolver sends one), with
// a DNS cookie (a client cookie alone, and with our server cookie), and on
// two threads; and the rate limit's call on a reply (rate_limit.h).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_messages.h"
#include "dns_core.h"
#include "rate_limit.h"

namespace {

// Appends at g_zone_count without a bounds check, so the caller must keep the total within
// g_zones.
void add_record(const char *name, uint16_t type, const char *value, const char *internal) {
    zone_record &z = g_zones[g_zone_count++];
    copy_text(z.name, sizeof z.name, name);
    z.type = type;
    copy_text(z.value, sizeof z.value, value);
    copy_text(z.internal, sizeof z.internal, internal);
    z.ttl = 300;
}

// records - 3 filler A records first, so every scan reads the whole table,
// then host (A with an internal address), alias -> www -> host.
void fill_zone(int records) {
    copy_text(g_domain, sizeof g_domain, "home.arpa");
    g_zone_count = 0;
    for (int i = 0; i < records - 3; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "filler%d", i);
        add_record(name, kTypeA, "192.0.2.200", "");
    }
    add_record("host", kTypeA, "192.0.2.1", "10.0.0.1");
    add_record("www", kTypeCname, "host.home.arpa.", "");
    add_record("alias", kTypeCname, "www.home.arpa", "");
    publish_zone_view();  // the query path answers from the view of the table
}

// The query with an OPT record in its additional section: EDNS version 0,
// a 1232-byte payload, DO clear, no options.
std::vector<uint8_t> with_opt(std::vector<uint8_t> q) {
    q[11] = 1;  // ARCOUNT
    q.insert(q.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
    return q;
}

// The query with an OPT record that carries a COOKIE option: a client
// cookie alone (server empty), or with a server cookie.
std::vector<uint8_t> with_cookie(std::vector<uint8_t> q, const std::vector<uint8_t> &server) {
    q[11] = 1;  // ARCOUNT
    const auto cookie_len = static_cast<uint8_t>(8 + server.size());
    q.insert(q.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, static_cast<uint8_t>(4 + cookie_len),
                       0, 10, 0, cookie_len, 1, 2, 3, 4, 5, 6, 7, 8});
    q.insert(q.end(), server.begin(), server.end());
    return q;
}

// The server cookie of a reply whose OPT (the last record) ends in a
// 24-byte COOKIE option.
std::vector<uint8_t> server_cookie_of(const uint8_t *reply, int32_t len) {
    if (len < 12 + 16) return {};
    return std::vector<uint8_t>(reply + len - 16, reply + len);
}

enum class cookie_kind { none, client_only, with_server };

void run(benchmark::State &state, const char *name, uint16_t qtype, uint16_t expect_rcode,
         bool opt = false, cookie_kind cookie = cookie_kind::none) {
    std::vector<uint8_t> query = make_query(name, qtype);
    const std::vector<uint8_t> plain = query;
    if (opt) query = with_opt(std::move(query));
    if (cookie != cookie_kind::none) query = with_cookie(plain, {});
    sockaddr_in client{};
    client.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.20", &client.sin_addr);
    uint8_t reply[kMessageCap];
    query_outcome outcome;
    // With several threads the first one alone fills the table and checks
    // the reply; the others wait for it at the start of the timed loop.
    if (state.thread_index() == 0) {
        fill_zone(static_cast<int>(state.range(0)));
        const int32_t first = handle_query(query.data(), static_cast<int32_t>(query.size()),
                                           reply, kMessageCap, &client, &outcome);
        if (first <= 0 || (read_u16(reply + 2) & 0x000F) != expect_rcode ||
            (opt && read_u16(reply + 10) != 1)) {
            state.SkipWithError("unexpected reply");
            return;
        }
        if (cookie == cookie_kind::with_server) {
            query = with_cookie(plain, server_cookie_of(reply, first));
        }
    }
    for (auto _ : state) {
        const int32_t len = handle_query(query.data(), static_cast<int32_t>(query.size()),
                                         reply, kMessageCap, &client, &outcome);
        benchmark::DoNotOptimize(len);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LocalA(benchmark::State &state) { run(state, "host.home.arpa", kTypeA, kRcodeNoError); }
void BM_LocalAOpt(benchmark::State &state) {
    run(state, "host.home.arpa", kTypeA, kRcodeNoError, true);
}
// A client cookie alone: a fresh server cookie is made for every reply.
void BM_LocalACookie(benchmark::State &state) {
    run(state, "host.home.arpa", kTypeA, kRcodeNoError, false, cookie_kind::client_only);
}
// A valid server cookie of ours: checked, and handed back as it came.
void BM_LocalAServerCookie(benchmark::State &state) {
    run(state, "host.home.arpa", kTypeA, kRcodeNoError, false, cookie_kind::with_server);
}
void BM_CnameChain(benchmark::State &state) {
    run(state, "alias.home.arpa", kTypeA, kRcodeNoError);
}
void BM_Nxdomain(benchmark::State &state) {
    run(state, "nothere.home.arpa", kTypeA, kRcodeNxDomain);
}

// The rate limit's call on a CNAME-chain reply: arg 0, one client network
// far over its rate (a flood: the key, a lookup, no write, a drop or slip);
// arg 1, a new network every time (an entry taken from its set).
void BM_RateLimitReply(benchmark::State &state) {
    fill_zone(16);
    std::vector<uint8_t> query = make_query("alias.home.arpa", kTypeA);
    sockaddr_in client{};
    client.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.20", &client.sin_addr);
    uint8_t reply[kMessageCap];
    uint8_t sent[kMessageCap];
    query_outcome outcome;
    const int32_t len = handle_query(query.data(), static_cast<int32_t>(query.size()), reply,
                                     kMessageCap, &client, &outcome);
    if (len <= 0) {
        state.SkipWithError("unexpected reply");
        return;
    }
    uint32_t network = 0;
    for (auto _ : state) {
        std::memcpy(sent, reply, static_cast<size_t>(len));
        int32_t n = len;
        if (state.range(0) == 1) client.sin_addr.s_addr = htonl(0x0A000000u | (++network << 8));
        benchmark::DoNotOptimize(rrl_limit_reply(sent, &n, client, false));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LocalA)->Arg(16)->Arg(256);
BENCHMARK(BM_LocalAOpt)->Arg(16)->Arg(256);
BENCHMARK(BM_LocalA)->Arg(16)->Threads(2);
BENCHMARK(BM_LocalAOpt)->Arg(16)->Threads(2);
BENCHMARK(BM_LocalACookie)->Arg(16);
BENCHMARK(BM_LocalAServerCookie)->Arg(16);
BENCHMARK(BM_CnameChain)->Arg(16)->Arg(256);
BENCHMARK(BM_Nxdomain)->Arg(16)->Arg(256);
BENCHMARK(BM_RateLimitReply)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
