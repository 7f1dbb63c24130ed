// test_query_log.cpp - the ring of the last 100 UDP queries, its report and
// the statistics text, also with many threads writing and reading at once.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "quorvane_dns.h"
#include "server_util.h"
#include "test_util.h"

namespace {

using namespace qv_test;

// The entry this thread wrote last, as stored in its ring, in text.
qlog_entry last_entry_of_this_thread() {
    const qlog_ring &ring = g_qlog_rings[thread_shard()];
    qlog_entry e;
    qlog_format(ring.slots[static_cast<size_t>((ring.written.load() - 1) % kQlogSlots)].entry, &e);
    return e;
}

// An IPv4 address in network byte order.
uint32_t addr(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

dns_question question(const std::string &name, uint16_t qtype) {
    dns_question q{};
    copy_text(q.name, sizeof q.name, name.c_str());
    q.qtype = qtype;
    q.qclass = 1;
    return q;
}

std::vector<std::string> logged_names(const std::string &json) {
    std::vector<std::string> names;
    const std::regex name_field("\"name\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), name_field);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST_F(ServerTest, QueryLogKeepsTheLast100OldestFirstAndClampsTheCount) {
    start();
    EXPECT_STREQ(dns_server_query_log(0), "[]");
    for (int i = 1; i <= 3; ++i)
        qlog_write(question("q" + std::to_string(i), kTypeA), addr("192.0.2.7"), query_outcome::local);
    EXPECT_EQ(logged_names(dns_server_query_log(0)), (std::vector<std::string>{"q1", "q2", "q3"}));
    EXPECT_EQ(logged_names(dns_server_query_log(2)), (std::vector<std::string>{"q2", "q3"}));
    EXPECT_EQ(logged_names(dns_server_query_log(1)), (std::vector<std::string>{"q3"}));

    for (int i = 4; i <= 150; ++i)
        qlog_write(question("q" + std::to_string(i), kTypeA), addr("192.0.2.7"), query_outcome::local);
    for (const int wanted : {0, -1, 100, 101, 1000, -2147483647 - 1}) {
        SCOPED_TRACE(wanted);
        const auto names = logged_names(dns_server_query_log(wanted));
        ASSERT_EQ(names.size(), 100u);
        EXPECT_EQ(names.front(), "q51");
        EXPECT_EQ(names.back(), "q150");
    }
    EXPECT_EQ(logged_names(dns_server_query_log(99)).front(), "q52");

    // Stop and a new start keep the ring.
    dns_server_stop();
    EXPECT_EQ(logged_names(dns_server_query_log(0)).size(), 100u);
}

// Entries of many threads, one thread after another and the main thread
// between them: the report holds the 100 newest of them all, in the order
// they were written, though each thread keeps its own ring.
TEST_F(ServerTest, QueryLogMergesTheThreadsEntriesInTheOrderWritten) {
    start();
    std::vector<std::string> written;
    auto write = [](const std::string &name) {
        qlog_write(question(name, kTypeA), addr("192.0.2.8"), query_outcome::local);
    };
    for (int t = 0; t < 7; ++t) {
        std::vector<std::string> names;
        for (int i = 0; i < 3 + 9 * t; ++i)
            names.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
        std::thread([&] {
            for (const std::string &n : names) write(n);
        }).join();
        written.insert(written.end(), names.begin(), names.end());
        const std::string between = "main-" + std::to_string(t);
        write(between);
        written.push_back(between);
    }
    ASSERT_GT(written.size(), 100u);
    const std::vector<std::string> newest(written.end() - 100, written.end());
    EXPECT_EQ(logged_names(dns_server_query_log(0)), newest);
    EXPECT_EQ(logged_names(dns_server_query_log(5)),
              std::vector<std::string>(written.end() - 5, written.end()));
}

TEST_F(ServerTest, QueryLogEntryFields) {
    start();
    const struct {
        uint16_t qtype;
        const char *text;
    } types[] = {{1, "A"},     {2, "NS"},   {5, "CNAME"}, {6, "SOA"},  {12, "PTR"},
                 {15, "MX"},   {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {65, "HTTPS"},
                 {255, "ANY"}, {0, "?"},    {99, "?"},    {65535, "?"}};
    for (const auto &t : types) {
        SCOPED_TRACE(t.qtype);
        EXPECT_STREQ(qlog_type_text(t.qtype), t.text);
    }

    // Quote and backslash escaped, a control byte left out of the report but
    // kept in the stored entry.
    setenv("TZ", "America/St_Johns", 1);  // -03:30: a local time would show
    tzset();
    const time_t before = time(nullptr);
    qlog_write(question("a\"b\\c\td", 65), addr("10.1.2.3"), query_outcome::forwarded);
    const time_t after = time(nullptr);
    EXPECT_STREQ(last_entry_of_this_thread().name, "a\"b\\c\td");
    const std::string log = dns_server_query_log(1);
    const std::regex entry(
        R"re(\[\{"time":"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)","client":"10\.1\.2\.3",)re"
        R"re("name":"a\\"b\\\\cd","type":"HTTPS","result":"forwarded"\}\])re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log, m, entry)) << log;
    std::vector<std::string> utc;
    for (time_t t = before - 1; t <= after; ++t) {
        tm parts{};
        gmtime_r(&t, &parts);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
        utc.push_back(text);
    }
    EXPECT_NE(std::find(utc.begin(), utc.end(), m[1].str()), utc.end()) << m[1].str();

    // The longest name is kept whole; each address and result class as text.
    qlog_write(question(std::string(255, 'n'), 1), addr("255.255.255.255"), query_outcome::local);
    EXPECT_EQ(std::string(last_entry_of_this_thread().name), std::string(255, 'n'));
    const struct {
        const char *client;
        query_outcome outcome;
        const char *result;
    } cases[] = {{"0.0.0.0", query_outcome::local, "local"},
                 {"255.255.255.255", query_outcome::nxdomain, "nxdomain"},
                 {"10.200.3.45", query_outcome::servfail, "servfail"},
                 {"127.0.0.1", query_outcome::forwarded, "forwarded"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.client);
        qlog_write(question("x", 1), addr(c.client), c.outcome);
        const qlog_entry e = last_entry_of_this_thread();
        EXPECT_STREQ(e.client, c.client);
        EXPECT_STREQ(e.result, c.result);
        EXPECT_STREQ(e.name, "x");
    }
    // A shorter name after a longer one in the same slot keeps no tail of it.
    for (int i = 0; i < kQlogSlots; ++i)
        qlog_write(question(std::string(200, 'l'), 1), addr("10.0.0.1"), query_outcome::local);
    qlog_write(question("s", 1), addr("10.0.0.1"), query_outcome::local);
    EXPECT_STREQ(last_entry_of_this_thread().name, "s");
}

TEST_F(ServerTest, StatsTextSumsForwardedAndCacheHitsAndCountsUptimeWhileRunning) {
    start();
    g_stats.queries_total.store(18446744073709551615ull);
    g_stats.queries_local.store(7);
    g_stats.forwarded.store(5);
    g_stats.cache_hits.store(6);
    g_stats.nxdomain.store(3);
    g_stats.failures.store(99);  // not reported
    g_server_start_time.store(static_cast<int64_t>(time(nullptr)) - 100);
    const std::string running = dns_server_stats();
    const std::string prefix =
        "{\"queries_total\":18446744073709551615,\"queries_local\":7,\"queries_forwarded\":11,"
        "\"nxdomain\":3,\"uptime_seconds\":";
    ASSERT_EQ(running.compare(0, prefix.size(), prefix), 0) << running;
    const long uptime = std::stol(running.substr(prefix.size()));
    EXPECT_GE(uptime, 100);
    EXPECT_LE(uptime, 102);

    // Nothing was limited: the rate-limit counts follow, at the end.
    const std::string stopped = prefix + "0,\"rate_limit_dropped\":0,\"rate_limit_slipped\":0}";
    dns_server_stop();
    EXPECT_EQ(std::string(dns_server_stats()), stopped);
    // The counters outlive the library's shutdown.
    dns_shutdown();
    EXPECT_EQ(std::string(dns_server_stats()), stopped);
}

// Writers on several threads and a reader at once: every report shows whole
// entries only (a writer's name always with that writer's client, type and
// result) and each writer's entries in the order it wrote them (an entry
// replaced while the report is built is left out); once the writers are
// done, the ring holds the 100 entries claimed last.
TEST_F(ServerTest, ConcurrentWritersAndReadersSeeWholeEntriesInOrder) {
    start();
    constexpr int kWriters = 4;
    constexpr int kPerWriter = 3000;
    const uint64_t written0 = g_qlog_written.load();
    const std::regex entry(
        R"re(\{"time":"[^"]{20}","client":"10\.0\.0\.(\d)","name":"w(\d)-(\d+)","type":"(A|AAAA)","result":"(local|nxdomain)"\})re");
    std::atomic<bool> writing{true};
    std::atomic<int> reports{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (writing.load() || reports.load() == 0) {
            const std::string log = dns_server_query_log(0);
            std::vector<int> last(kWriters, -1);
            size_t matched = 0;
            for (auto it = std::sregex_iterator(log.begin(), log.end(), entry);
                 it != std::sregex_iterator(); ++it, ++matched) {
                const int client = std::stoi((*it)[1]), writer = std::stoi((*it)[2]);
                const int i = std::stoi((*it)[3]);
                const bool even = i % 2 == 0;
                if (client != writer || writer >= kWriters ||
                    i <= last[static_cast<size_t>(writer)] || ((*it)[4] == "A") != even ||
                    ((*it)[5] == "local") != even) {
                    bad.fetch_add(1);
                    break;
                }
                last[static_cast<size_t>(writer)] = i;
            }
            // Nothing but such entries, joined by commas, inside the brackets.
            if (std::count(log.begin(), log.end(), '{') != static_cast<long>(matched))
                bad.fetch_add(1);
            reports.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            const uint32_t client = addr(("10.0.0." + std::to_string(w)).c_str());
            for (int i = 0; i < kPerWriter; ++i) {
                const bool even = i % 2 == 0;
                qlog_write(question("w" + std::to_string(w) + "-" + std::to_string(i),
                                    even ? kTypeA : kTypeAaaa),
                           client, even ? query_outcome::local : query_outcome::nxdomain);
            }
        });
    }
    for (std::thread &t : writers) t.join();
    writing.store(false);
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reports.load(), 0);
    EXPECT_EQ(g_qlog_written.load() - written0, uint64_t{kWriters * kPerWriter});
    const std::string log = dns_server_query_log(0);
    // The 100 newest: of each writer that still shows, its last entries,
    // one after another, up to its very last.
    int entries = 0;
    std::vector<std::vector<int>> seen(kWriters);
    for (auto it = std::sregex_iterator(log.begin(), log.end(), entry);
         it != std::sregex_iterator(); ++it, ++entries)
        seen[static_cast<size_t>(std::stoi((*it)[2]))].push_back(std::stoi((*it)[3]));
    EXPECT_EQ(entries, 100);
    for (const std::vector<int> &numbers : seen) {
        for (size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(numbers[i], kPerWriter - static_cast<int>(numbers.size() - i));
    }
}

std::atomic<int> g_hook_calls{0};
char g_hook_last_name[kNameCap];

void count_entry(const qlog_entry &e) {
    g_hook_calls.fetch_add(1);
    copy_text(g_hook_last_name, sizeof g_hook_last_name, e.name);
}

// The front end's hook sees every entry once, as stored.
TEST_F(ServerTest, HookIsCalledForEveryEntry) {
    start();
    g_qlog_hook.store(count_entry);
    for (int i = 1; i <= 150; ++i)
        qlog_write(question("h" + std::to_string(i), kTypeA), addr("192.0.2.7"), query_outcome::local);
    g_qlog_hook.store(nullptr);
    EXPECT_EQ(g_hook_calls.load(), 150);
    EXPECT_STREQ(g_hook_last_name, "h150");
}

// "query-log" off: the running server keeps no entry (the report shows what
// was kept before), but the front end's hook still sees every one; on again
// from the next start.
TEST_F(ServerTest, QueryLogOptionOffKeepsNothingButTheHookStillSees) {
    start();
    qlog_write(question("before", kTypeA), addr("192.0.2.7"), query_outcome::local);
    dns_server_stop();
    ASSERT_EQ(dns_set_option("query-log", "off"), 0);
    start();
    const uint64_t written0 = g_qlog_written.load();
    g_hook_calls.store(0);
    g_qlog_hook.store(count_entry);
    qlog_write(question("while-off", kTypeA), addr("192.0.2.7"), query_outcome::local);
    g_qlog_hook.store(nullptr);
    qlog_write(question("unseen", kTypeA), addr("192.0.2.7"), query_outcome::local);
    EXPECT_EQ(g_qlog_written.load(), written0);
    EXPECT_EQ(g_hook_calls.load(), 1);
    EXPECT_STREQ(g_hook_last_name, "while-off");
    EXPECT_EQ(logged_names(dns_server_query_log(1)), std::vector<std::string>{"before"});

    dns_server_stop();
    ASSERT_EQ(dns_set_option("query-log", nullptr), 0);
    start();
    qlog_write(question("after", kTypeA), addr("192.0.2.7"), query_outcome::local);
    EXPECT_EQ(logged_names(dns_server_query_log(1)), std::vector<std::string>{"after"});
}

}  // namespace
