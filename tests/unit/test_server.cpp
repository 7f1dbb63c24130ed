// test_server.cpp - server start and stop, the UDP workers (one or many
// threads on one port) and what they log and count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "quorvane_dns.h"
#include "server_util.h"
#include "reply_decoder.h"
#include "test_util.h"

namespace {

using namespace qv_test;

int count_entries(const std::string &json) {
    int n = 0;
    for (size_t at = json.find("{\"time\""); at != std::string::npos;
         at = json.find("{\"time\"", at + 1))
        ++n;
    return n;
}

int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Runs each test with a given number of UDP threads, and puts the setting
// back afterwards.
class UdpThreads : public ServerTest {
protected:
    void TearDown() override {
        ServerTest::TearDown();
        g_udp_threads.store(1);
    }
};

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

TEST(ServerUninitialised, StartRefusedAndReportsAreConstantTexts) {
    EXPECT_STREQ(dns_server_stats(), "{}");
    EXPECT_STREQ(dns_server_query_log(10), "[]");
    const int port = free_port();
    EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);
    EXPECT_EQ(dns_server_status(), 0);
    EXPECT_STREQ(dns_server_stats(), "{}");
    dns_server_stop();  // nothing runs: a no-op
    EXPECT_EQ(dns_server_status(), 0);
}

TEST_F(ServerTest, StartRefusalsLeaveNoSocketOpen) {
    const int port = free_port();
    const struct {
        const char *what;
        const char *address;
        int port;
    } cases[] = {
        {"port 0", "127.0.0.1", 0},
        {"port 65536", "127.0.0.1", 65536},
        {"port -1", "127.0.0.1", -1},
        {"host name", "localhost", port},
        {"IPv6 address", "::1", port},
        {"octet above 255", "127.0.0.256", port},
        {"trailing garbage", "127.0.0.1x", port},
    };
    const int fds_before = open_fd_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(dns_server_start(c.address, c.port), -1);
        EXPECT_EQ(errno, EINVAL);  // a bad port as a bad address
        EXPECT_EQ(dns_server_status(), 0);
        EXPECT_EQ(open_fd_count(), fds_before);
    }
    EXPECT_EQ(g_server_sock.load(), -1);
    EXPECT_EQ(g_tcp_sock.load(), -1);
}

TEST_F(ServerTest, SecondStartIsRefusedAndTheRunningServerKeepsServing) {
    const int port = start();
    EXPECT_EQ(dns_server_start("127.0.0.1", free_port()), -1);
    EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);
    EXPECT_EQ(dns_server_status(), 1);
    const auto reply = udp_exchange(port, make_query("host.example.test", kTypeA));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(decode_reply(*reply).hdr.ancount, 1);
}

// Stop wakes and joins every thread at once (none waits for a time-out) and
// closes every descriptor; the port can be served again at once.
TEST_F(UdpThreads, StopEndsEveryThreadQuicklyAndThePortIsReused) {
    dns_server_stop();  // not running: nothing happens
    // A first run, so that threads a sanitizer starts with the first
    // thread are there before counting.
    start();
    dns_server_stop();
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        g_udp_threads.store(threads);
        const int fds_before = open_fd_count();
        const int threads_before = thread_count();
        const int port = start();
        EXPECT_EQ(udp_workers_count(), threads);
        EXPECT_GE(thread_count(), threads_before + threads + 1);  // the workers and TCP
        unique_fd idle = tcp_connect(port);
        ASSERT_TRUE(idle.valid());
        const auto t0 = std::chrono::steady_clock::now();
        dns_server_stop();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(dns_server_status(), 0);
        // A joined thread may stay listed in /proc for a moment after its
        // join returns (the kernel clears its TID before it is reaped).
        EXPECT_TRUE(qv_test::await([&] { return thread_count() == threads_before; }))
            << thread_count() << " threads, " << threads_before << " before";
        EXPECT_EQ(open_fd_count(), fds_before + 1);  // only the client's socket
        EXPECT_TRUE(closed_without_reply(idle.get()));
        dns_server_stop();
        EXPECT_NE(std::string(dns_server_stats()).find("\"uptime_seconds\":0,"),
                  std::string::npos);

        ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
        EXPECT_NE(g_tcp_sock.load(), -1);
        const auto reply = udp_exchange(port, make_query("host.example.test", kTypeA));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(decode_reply(*reply).hdr.ancount, 1);
        dns_server_stop();
    }
}

// A UDP port that another socket holds is a failed start, whatever options
// that socket set and however many threads would serve: two servers must
// never share a port. SO_REUSEPORT on the other socket is the case of a
// second server of ours, whose threads all set it.
TEST_F(UdpThreads, UdpPortHeldElsewhereFailsTheStart) {
    const struct {
        const char *what;
        int option;
    } squatters[] = {{"plain", 0}, {"SO_REUSEADDR", SO_REUSEADDR}, {"SO_REUSEPORT", SO_REUSEPORT}};
    for (const int threads : {1, 4}) {
        g_udp_threads.store(threads);
        for (const auto &s : squatters) {
            SCOPED_TRACE(std::string(s.what) + ", threads " + std::to_string(threads));
            const int port = free_port();
            unique_fd squatter(socket(AF_INET, SOCK_DGRAM, 0));
            const int one = 1;
            if (s.option != 0) setsockopt(squatter.get(), SOL_SOCKET, s.option, &one, sizeof one);
            const sockaddr_in addr = loopback(port);
            ASSERT_EQ(bind(squatter.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr),
                      0);
            const int fds_before = open_fd_count();
            EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);
            EXPECT_EQ(dns_server_status(), 0);
            EXPECT_EQ(open_fd_count(), fds_before);
        }
    }
}

// A second server of ours, in another process, on the port of a running one
// (one or four threads each): its start fails with EADDRINUSE, and the first
// keeps the port to itself. The child is forked before it is told to start,
// so it holds no server thread of the parent.
TEST_F(UdpThreads, ASecondServerInAnotherProcessIsRefused) {
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        g_udp_threads.store(threads);
        const int port = free_port();
        int go[2], verdict[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(verdict), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Forked with no server thread and no lock held: this child may
            // use the library as a process of its own would, which the fork
            // handler cannot know.
            g_forked_away.store(false);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) _exit(1);
            errno = 0;
            const int rc = dns_server_start("127.0.0.1", port);
            const char out = rc == -1 && errno == EADDRINUSE ? 'r' : 's';
            _exit(write(verdict[1], &out, 1) == 1 ? 0 : 1);
        }
        const int started = dns_server_start("127.0.0.1", port);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        char got = 0;
        EXPECT_EQ(read(verdict[0], &got, 1), 1);
        int status = 0;
        waitpid(child, &status, 0);
        for (const int fd : {go[0], go[1], verdict[0], verdict[1]}) close(fd);
        ASSERT_EQ(started, 0);
        EXPECT_EQ(got, 'r') << "the second server started";
        for (int i = 0; i < 20; ++i) {  // many source ports: every one reaches us
            const auto reply = udp_exchange(port, make_query("host.example.test", kTypeA));
            ASSERT_TRUE(reply.has_value());
        }
        dns_server_stop();
    }
}

TEST_F(ServerTest, TcpPortHeldElsewhereLeavesUdpOnlyService) {
    const int port = free_port();
    unique_fd squatter(socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in addr = loopback(port);
    ASSERT_EQ(bind(squatter.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(squatter.get(), 1), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    EXPECT_EQ(dns_server_status(), 1);
    EXPECT_EQ(g_tcp_sock.load(), -1);
    EXPECT_TRUE(udp_exchange(port, make_query("host.example.test", kTypeA)).has_value());
}

// ---------------------------------------------------------------------------
// UDP workers
// ---------------------------------------------------------------------------

TEST_F(ServerTest, RepliesOver512BytesAreCutToWholeRecordsAnd512GoWhole) {
    const int port = start();
    for (const size_t size : {size_t{512}, size_t{513}}) {
        SCOPED_TRACE(size);
        bytes query;
        const auto full = zone_with_reply_of(size, &query);
        ASSERT_TRUE(full.has_value()) << "no zone gives a reply of this size";
        ASSERT_FALSE(has_tc(*full));
        const auto got = udp_exchange(port, query);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(has_tc(*got), size > 512);
        if (size == 512) {
            EXPECT_EQ(*got, *full);
            continue;
        }
        // The first records of the whole reply, every one whole, and the
        // counts of what was kept.
        ASSERT_LE(got->size(), 512u);
        const auto cut = decode_reply(*got);
        const auto whole = decode_reply(*full);
        ASSERT_TRUE(cut.ok);
        EXPECT_LT(cut.answers.size() + cut.authority.size(),
                  whole.answers.size() + whole.authority.size());
        EXPECT_TRUE(std::equal(got->begin() + 12, got->end(), full->begin() + 12));
    }
}

// The log takes each query's own result class; datagrams without a
// decodable question are answered (or not) but never logged.
TEST_F(ServerTest, UdpQueriesAreLoggedWithTheirResultClass) {
    const int port = start();
    unique_fd client = udp_client();
    udp_send(client.get(), port, bytes{});  // empty: no reply
    udp_send(client.get(), port,
             bytes{0x00, 0x07, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 5, 'a'});  // cut name
    const auto formerr = udp_receive(client.get());
    ASSERT_TRUE(formerr.has_value());
    EXPECT_EQ(decode_reply(*formerr).hdr.id, 7);  // the first reply: none for the empty datagram
    EXPECT_EQ(decode_reply(*formerr).hdr.flags & 0x000F, kRcodeFormErr);

    const struct {
        const char *name;
        uint16_t qtype;
        const char *type_text;
        const char *result;
    } cases[] = {
        {"host.example.test", kTypeA, "A", "local"},
        {"missing.example.test", kTypeA, "A", "nxdomain"},
        {"elsewhere.invalid", 99, "?", "servfail"},
        {"alias.example.test", kTypeAaaa, "AAAA", "local"},
    };
    std::string expected = "[";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        udp_send(client.get(), port, make_query(c.name, c.qtype));
        const auto reply = udp_receive(client.get());
        ASSERT_TRUE(reply.has_value());
        if (c.qtype == kTypeA && std::string(c.result) == "local") {
            // The sender's address reaches the handler: loopback gets the internal one.
            const auto parsed = decode_reply(*reply);
            ASSERT_EQ(parsed.answers.size(), 1u);
            EXPECT_EQ(parsed.answers[0].rdata, (bytes{10, 0, 0, 1}));
        }
        if (expected.size() > 1) expected += ",";
        expected += std::string("{\"time\":\"T\",\"client\":\"127.0.0.1\",\"name\":\"") + c.name +
                    "\",\"type\":\"" + c.type_text + "\",\"result\":\"" + c.result + "\"}";
    }
    expected += "]";
    const std::string log = std::regex_replace(std::string(dns_server_query_log(0)),
                                               std::regex("\"time\":\"[^\"]*\""), "\"time\":\"T\"");
    EXPECT_EQ(log, expected);

    // A TCP query is counted but not logged.
    const uint64_t total = g_stats.queries_total.load();
    unique_fd tcp = tcp_connect(port);
    write_all(tcp.get(), framed(make_query("host.example.test", kTypeA)));
    EXPECT_TRUE(read_reply(tcp.get()).has_value());
    EXPECT_EQ(g_stats.queries_total.load(), total + 1);
    EXPECT_EQ(count_entries(dns_server_query_log(0)), 4);
}


// Queries from several clients at once, over four threads on one port: every
// query is answered, counted once and logged once, whole. Each client keeps a
// few queries in flight.
TEST_F(UdpThreads, ManyThreadsKeepCountersAndTheLogExactUnderLoad) {
    g_udp_threads.store(4);
    const int port = start();
    ASSERT_EQ(udp_workers_count(), 4);
    constexpr int kClients = 8;
    constexpr int kPerClient = 300;
    constexpr int kWindow = 4;
    const uint64_t total0 = g_stats.queries_total.load();
    const uint64_t local0 = g_stats.queries_local.load();
    const uint64_t nx0 = g_stats.nxdomain.load();
    const uint64_t logged0 = g_qlog_written.load();

    // Even queries ask for a missing name (NXDOMAIN, logged by name), odd
    // ones for host's AAAA (NODATA: local).
    auto query_of = [](int client, int i) {
        query_options opt;
        opt.id = static_cast<uint16_t>(i);
        if (i % 2 == 1) return make_query("host.example.test", kTypeAaaa, opt);
        return make_query("n" + std::to_string(client) + "-" + std::to_string(i) +
                              ".example.test",
                          kTypeA, opt);
    };
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            unique_fd fd = udp_client();
            int sent = 0;
            int received = 0;
            while (received < kPerClient) {
                while (sent < kPerClient && sent - received < kWindow)
                    udp_send(fd.get(), port, query_of(c, sent++));
                const auto reply = udp_receive(fd.get());
                if (!reply) return;  // lost: the count below tells
                const auto parsed = decode_reply(*reply);
                // One client's queries reach one socket, so they are served in order.
                if (parsed.hdr.id != received) return;
                const uint16_t rcode = parsed.hdr.flags & 0x000F;
                if (rcode != (received % 2 == 1 ? kRcodeNoError : kRcodeNxDomain)) return;
                ++received;
                answered.fetch_add(1);
            }
        });
    }
    for (std::thread &t : clients) t.join();
    ASSERT_EQ(answered.load(), kClients * kPerClient);
    EXPECT_EQ(g_stats.queries_total.load() - total0, uint64_t{kClients * kPerClient});
    EXPECT_EQ(g_stats.queries_local.load() - local0, uint64_t{kClients * kPerClient / 2});
    EXPECT_EQ(g_stats.nxdomain.load() - nx0, uint64_t{kClients * kPerClient / 2});
    EXPECT_EQ(g_qlog_written.load() - logged0, uint64_t{kClients * kPerClient});

    // The last 100 entries, whole and consistent; each client's in order.
    const std::string log = dns_server_query_log(0);
    const std::regex entry(
        R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ","client":"127\.0\.0\.1","name":"([^"]*)","type":"([A-Z]+)","result":"([a-z]+)"\})re");
    int entries = 0;
    std::vector<int> last_of_client(kClients, -1);
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), entry);
         it != std::sregex_iterator(); ++it) {
        ++entries;
        const std::string name = (*it)[1], type = (*it)[2], result = (*it)[3];
        if (name == "host.example.test") {
            EXPECT_EQ(type, "AAAA");
            EXPECT_EQ(result, "local");
            continue;
        }
        EXPECT_EQ(type, "A") << name;
        EXPECT_EQ(result, "nxdomain") << name;
        EXPECT_TRUE(names.insert(name).second) << "logged twice: " << name;
        int c = -1, i = -1;
        ASSERT_EQ(sscanf(name.c_str(), "n%d-%d.example.test", &c, &i), 2) << name;
        ASSERT_TRUE(c >= 0 && c < kClients) << name;
        EXPECT_GT(i, last_of_client[static_cast<size_t>(c)]) << name;
        last_of_client[static_cast<size_t>(c)] = i;
    }
    EXPECT_EQ(entries, 100);
    EXPECT_EQ(count_entries(log), 100);

    // Quiet again: the log holds exactly the last 100 queries, oldest first.
    unique_fd fd = udp_client();
    std::string expected = "[";
    for (int i = 0; i < 100; ++i) {
        const std::string name = "seq" + std::to_string(i) + ".example.test";
        udp_send(fd.get(), port, make_query(name, kTypeA));
        ASSERT_TRUE(udp_receive(fd.get()).has_value());
        if (i > 0) expected += ",";
        expected += "{\"time\":\"T\",\"client\":\"127.0.0.1\",\"name\":\"" + name +
                    "\",\"type\":\"A\",\"result\":\"nxdomain\"}";
    }
    expected += "]";
    EXPECT_EQ(std::regex_replace(std::string(dns_server_query_log(0)),
                                 std::regex("\"time\":\"[^\"]*\""), "\"time\":\"T\""),
              expected);
}

}  // namespace
