// test_tcp_loop.cpp - DNS over TCP: the framer on its own, then the event
// loop over real loopback connections: many queries per connection, the time
// limits, the connection cap and who makes room at it, replies in the order
// they complete, streams of many messages, and stop; then several loops
// sharing the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake_upstream.h"
#include "front_end.h"
#include "quorvane_dns.h"
#include "tcp_conn.h"
#include "server_util.h"
#include "tcp_loop.h"
#include "reply_decoder.h"
#include "test_util.h"

namespace {

using namespace qv_test;

// ---------------------------------------------------------------------------
// The framer: bytes in, whole messages out
// ---------------------------------------------------------------------------

// Feeds a stream in pieces of the given sizes (cycled) and collects every
// message; stops at a bad length.
struct framed_stream {
    std::vector<bytes> messages;
    bool bad = false;
    bool holding = false;
};

framed_stream run_framer(const bytes &stream, const std::vector<size_t> &pieces) {
    framed_stream out;
    tcp_framer framer;
    size_t at = 0;
    size_t piece = 0;
    for (;;) {
        const uint8_t *msg = nullptr;
        uint16_t len = 0;
        const tcp_framer::result r = framer.next(&msg, &len);
        if (r == tcp_framer::result::message) {
            out.messages.emplace_back(msg, msg + len);
            continue;
        }
        if (r == tcp_framer::result::bad_length) {
            out.bad = true;
            break;
        }
        if (at == stream.size()) break;
        const size_t want = std::min(pieces[piece++ % pieces.size()], stream.size() - at);
        const size_t took = framer.feed(stream.data() + at, want);
        EXPECT_GT(took, 0u) << "no room after need_more";
        at += took;
    }
    out.holding = framer.holding();
    return out;
}

bytes concat(const std::vector<bytes> &parts) {
    bytes out;
    for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(TcpFramer, SplitsAStreamIntoMessagesWhereverItIsCut) {
    const bytes a = make_query("host.example.test", kTypeA);
    const bytes b(4096, 0xAB);  // the largest message
    const bytes c(1, 0x01);     // the smallest
    const struct {
        const char *what;
        bytes stream;
        std::vector<size_t> pieces;
        size_t messages;
        bool bad;
        bool holding;
    } cases[] = {
        {"one whole", framed(a), {65536}, 1, false, false},
        {"byte by byte", framed(a), {1}, 1, false, false},
        {"prefix split, message in pieces", framed(a), {1, 2, 13}, 1, false, false},
        {"three pipelined in one piece", concat({framed(a), framed(b), framed(c)}), {65536}, 3,
         false, false},
        {"three pipelined, odd pieces", concat({framed(b), framed(a), framed(c)}), {7, 4097, 3},
         3, false, false},
        {"length 0", bytes{0, 0}, {2}, 0, true, true},
        {"length 4097", bytes{0x10, 0x01, 1, 2, 3}, {5}, 0, true, true},
        {"length 65535", bytes{0xFF, 0xFF}, {2}, 0, true, true},
        {"good, then length 0", concat({framed(a), bytes{0, 0}}), {65536}, 1, true, true},
        {"prefix only", bytes{0}, {1}, 0, false, true},
        {"message cut short", bytes{0, 30, 1, 2, 3}, {65536}, 0, false, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        const framed_stream got = run_framer(t.stream, t.pieces);
        EXPECT_EQ(got.messages.size(), t.messages);
        EXPECT_EQ(got.bad, t.bad);
        EXPECT_EQ(got.holding, t.holding);
    }
    const framed_stream got = run_framer(concat({framed(b), framed(a), framed(c)}), {7, 4097, 3});
    ASSERT_EQ(got.messages.size(), 3u);
    EXPECT_EQ(got.messages[0], b);
    EXPECT_EQ(got.messages[1], a);
    EXPECT_EQ(got.messages[2], c);
}

// Random messages cut at random points always come out whole and in order.
TEST(TcpFramer, RandomStreamsAndCuts) {
    std::mt19937 rng(7766);
    for (int round = 0; round < 200; ++round) {
        std::vector<bytes> sent;
        bytes stream;
        const int count = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < count; ++i) {
            bytes m(1 + rng() % (rng() % 4 == 0 ? 4096 : 100));
            for (uint8_t &byte : m) byte = static_cast<uint8_t>(rng());
            const bytes f = framed(m);
            stream.insert(stream.end(), f.begin(), f.end());
            sent.push_back(m);
        }
        const std::vector<size_t> pieces{1 + rng() % 9000, 1 + rng() % 3, 1 + rng() % 600};
        const framed_stream got = run_framer(stream, pieces);
        ASSERT_FALSE(got.bad);
        ASSERT_EQ(got.messages, sent) << "round " << round;
        EXPECT_FALSE(got.holding);
    }
}

// ---------------------------------------------------------------------------
// The event loop over loopback connections
// ---------------------------------------------------------------------------

class TcpLoop : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        port_ = start();
    }
    void TearDown() override {
        ServerTest::TearDown();
        g_tcp_timeout_ms.store(5000);
        g_tcp_idle_ms.store(10000);
    }
    unique_fd connect_now() {
        unique_fd fd = tcp_connect(port_);
        EXPECT_TRUE(fd.valid());
        return fd;
    }
    // A connection from the loopback address 127.0.h.l, h and l from n.
    unique_fd connect_from(int n) {
        unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
        set_receive_timeout(fd.get(), 20);
        sockaddr_in from = loopback(0);
        from.sin_addr.s_addr = htonl(0x7F000000u | (static_cast<uint32_t>(n + 256) & 0xFFFF));
        const sockaddr_in to = loopback(port_);
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr *>(&from), sizeof from), 0);
        EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
        return fd;
    }
    // The server started again with a cap of 16 (the descriptor limit of the
    // process lowered for the start): 8 connections held put it under
    // pressure, where one address is held to its limit.
    void restart_with_cap_16() {
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        dns_server_stop();
        rlimit lower = saved;
        lower.rlim_cur = 40;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
        port_ = start();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        ASSERT_EQ(tcp_connection_cap(), 16);
    }
    // One query and its reply on a connection that stays open.
    std::optional<bytes> ask(int fd, const bytes &query) {
        write_all(fd, framed(query));
        return read_reply(fd);
    }
    int port_ = -1;
};

uint16_t id_of(const bytes &msg) { return static_cast<uint16_t>((msg[0] << 8) | msg[1]); }

bytes query_with_id(const std::string &name, uint16_t qtype, uint16_t id) {
    query_options opt;
    opt.id = id;
    opt.flags = kFlagRd;  // names outside the zone are forwarded only with RD set
    return make_query(name, qtype, opt);
}

TEST_F(TcpLoop, MessagesSplitAnywhereAreGatheredAndBadLengthsClose) {
    bytes padded = make_query("host.example.test", kTypeA);
    padded.resize(4096, 0);  // bytes after the first question are not read
    const bytes whole = framed(make_query("host.example.test", kTypeA));
    const struct {
        const char *what;
        bytes stream;
        size_t piece;
        bool answered;
    } cases[] = {
        {"whole", whole, 4096, true},
        {"one byte at a time", whole, 1, true},
        {"in pieces of 13", whole, 13, true},
        {"length 4096", framed(padded), 4096, true},
        {"length 0", bytes{0, 0}, 2, false},
        {"length 4097", [] { bytes b{0x10, 0x01}; b.resize(2 + 4097, 0); return b; }(), 4096,
         false},
        {"length 65535", bytes{0xFF, 0xFF, 0, 0}, 4, false},
        {"too short for a reply (11 bytes)", framed(bytes(11, 0)), 4096, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unique_fd fd = connect_now();
        const int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (size_t at = 0; at < c.stream.size(); at += c.piece) {
            const size_t n = std::min(c.piece, c.stream.size() - at);
            write_all(fd.get(), bytes(c.stream.begin() + at, c.stream.begin() + at + n));
        }
        if (!c.answered) {
            EXPECT_TRUE(closed_without_reply(fd.get()));
            continue;
        }
        const auto reply = read_reply(fd.get());
        ASSERT_TRUE(reply.has_value());
        const auto parsed = decode_reply(*reply);
        ASSERT_TRUE(parsed.ok);
        ASSERT_EQ(parsed.answers.size(), 1u);
        // A loopback client gets the internal address, as over UDP.
        EXPECT_EQ(parsed.answers[0].rdata, (bytes{10, 0, 0, 1}));
    }
    // A client that ends its side after its queries gets every reply, then the close.
    unique_fd fd = connect_now();
    write_all(fd.get(), concat({whole, whole}));
    shutdown(fd.get(), SHUT_WR);
    const bytes both = read_until_closed(fd.get());
    EXPECT_EQ(both.size(), 2 * (2 + read_u16(both.data())));
}

// RFC 7766 section 6.2.1.1: queries sent back to back without waiting are
// all answered, in the order they came.
TEST_F(TcpLoop, PipelinedQueriesAreAnsweredInOrder) {
    const std::string names[] = {"host.example.test", "missing.example.test",
                                 "alias.example.test"};
    constexpr uint16_t kQueries = 300;  // more than fit the server's output at once
    bytes stream;
    for (uint16_t id = 1; id <= kQueries; ++id) {
        const bytes f = framed(query_with_id(names[id % 3], kTypeA, id));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    unique_fd fd = connect_now();
    write_all(fd.get(), stream);
    for (uint16_t id = 1; id <= kQueries; ++id) {
        const auto reply = read_reply(fd.get());
        ASSERT_TRUE(reply.has_value()) << id;
        ASSERT_EQ(id_of(*reply), id);
        EXPECT_EQ(decode_reply(*reply).hdr.flags & 0x000F,
                  id % 3 == 1 ? kRcodeNxDomain : kRcodeNoError);
    }
}

// RFC 7766 section 6.2.1: one connection serves query after query.
TEST_F(TcpLoop, AConnectionServesQueriesOneAfterAnother) {
    const uint64_t total = g_stats.queries_total.load();
    unique_fd fd = connect_now();
    for (uint16_t id = 1; id <= 5; ++id) {
        const auto reply = ask(fd.get(), query_with_id("host.example.test", kTypeA, id));
        ASSERT_TRUE(reply.has_value()) << id;
        EXPECT_EQ(id_of(*reply), id);
    }
    EXPECT_EQ(g_stats.queries_total.load(), total + 5);
    EXPECT_STREQ(dns_server_query_log(0), "[]");  // TCP queries are not logged
}

TEST_F(TcpLoop, LargeReplyGoesWholeWithoutTc) {
    bytes query;
    const auto full = zone_with_reply_of(600, &query);
    ASSERT_TRUE(full.has_value());
    unique_fd fd = connect_now();
    const auto reply = ask(fd.get(), query);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, *full);
    EXPECT_FALSE(has_tc(*reply));
}

// With no query under way a connection is closed after the idle time; a
// query whose bytes stop coming, or trickle in, after the query time limit.
TEST_F(TcpLoop, IdleConnectionsAndSlowQueriesAreClosedAtTheirLimits) {
    const struct {
        const char *what;
        int idle_ms;
        int timeout_ms;
        bytes sent;
        bool trickle;
    } cases[] = {
        {"idle after a reply", 300, 600000, framed(make_query("host.example.test", kTypeA)),
         false},
        {"idle from the start", 300, 600000, bytes{}, false},
        {"query cut short", 600000, 300, bytes{0, 40, 1, 2}, false},
        {"query trickling in", 600000, 300, bytes{0x10, 0x00}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_tcp_idle_ms.store(c.idle_ms);
        g_tcp_timeout_ms.store(c.timeout_ms);
        unique_fd fd = connect_now();
        write_all(fd.get(), c.sent);
        const auto t0 = std::chrono::steady_clock::now();
        if (c.sent.size() > 4) {
            ASSERT_TRUE(read_reply(fd.get()).has_value());
        }
        if (c.trickle) {
            // Declares 4096 bytes and sends one every 20 ms: without a limit
            // on the whole query this would hold the connection 80 s.
            for (;;) {
                pollfd p{fd.get(), POLLIN, 0};
                if (poll(&p, 1, 20) != 0) break;  // closed by the server
                write_all(fd.get(), bytes{0});
            }
        }
        EXPECT_TRUE(closed_without_reply(fd.get()));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(await([] { return tcp_connections_open() == 0; }));
}

// Leaves the first byte of a query under way on a connection.
void start_a_query(int fd) { write_all(fd, bytes{0}); }

// The server has closed fd, and a query on the newcomer was answered.
::testing::AssertionResult made_room_for(int newcomer, int closed) {
    const bytes q = make_query("host.example.test", kTypeA);
    write_all(newcomer, framed(q));
    if (!read_reply(newcomer)) return ::testing::AssertionFailure() << "newcomer not answered";
    if (!closed_without_reply(closed)) return ::testing::AssertionFailure() << "not closed";
    return ::testing::AssertionSuccess();
}

// At the cap, and at the limit of one address once half the table is held,
// a newcomer is served. At the cap, the connection that has gone longest
// without completing a query makes room, whether it is idle or partway
// through a query. At its limit, only the address's own connections make
// room, the idle ones first.
TEST_F(TcpLoop, NewcomersCloseTheConnectionLongestWithoutAnAnswer) {
    g_tcp_idle_ms.store(600000);
    g_tcp_timeout_ms.store(600000);
    restart_with_cap_16();
    const struct {
        const char *what;
        int connections;  // held before the newcomers
        bool one_address;
        std::array<size_t, 3> closed;  // which make room for newcomers a, b, c
    } cases[] = {
        {"the limit of one address", kTcpConnectionsPerAddress, true, {1, 3, 4}},
        {"the cap, one connection per address", tcp_connection_cap(), false, {0, 1, 3}},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<unique_fd> held;
        for (int i = 0; i < t.connections; ++i) {
            held.push_back(connect_from(t.one_address ? 0 : i));
            ASSERT_TRUE(ask(held.back().get(), make_query("host.example.test", kTypeA))) << i;
        }
        ASSERT_TRUE(await([&] { return tcp_connections_open() == t.connections; }));
        // Connection 0 completed its query first and has one under way now;
        // connection 1 is idle; connection 2 has just completed another.
        start_a_query(held[0].get());
        ASSERT_TRUE(ask(held[2].get(), make_query("host.example.test", kTypeA)));
        const int newcomer_address = t.one_address ? 0 : t.connections;
        unique_fd a = connect_from(newcomer_address);
        EXPECT_TRUE(made_room_for(a.get(), held[t.closed[0]].get()));
        unique_fd b = connect_from(newcomer_address);
        EXPECT_TRUE(made_room_for(b.get(), held[t.closed[1]].get()));
        unique_fd c = connect_from(newcomer_address);
        EXPECT_TRUE(made_room_for(c.get(), held[t.closed[2]].get()));
        EXPECT_TRUE(ask(held[2].get(), make_query("host.example.test", kTypeA)));
        EXPECT_EQ(tcp_connections_open(), t.connections);
        held.clear();
        a.reset();
        b.reset();
        c.reset();
        ASSERT_TRUE(await([] { return tcp_connections_open() == 0; }));
    }
    // Other addresses are not touched by one address at its limit.
    unique_fd other = connect_from(1);
    ASSERT_TRUE(ask(other.get(), make_query("host.example.test", kTypeA)));
    std::vector<unique_fd> crowd;
    for (int i = 0; i < 3 * kTcpConnectionsPerAddress; ++i) {
        crowd.push_back(connect_from(0));
        start_a_query(crowd.back().get());
    }
    EXPECT_TRUE(ask(other.get(), make_query("host.example.test", kTypeA)));
    EXPECT_TRUE(await([] { return tcp_connections_open() == 1 + kTcpConnectionsPerAddress; }));

    // UDP is served meanwhile; stop closes every connection without waiting
    // for its limit.
    EXPECT_TRUE(udp_exchange(port_, make_query("host.example.test", kTypeA)).has_value());
    dns_server_stop();
    EXPECT_EQ(tcp_connections_open(), 0);
    EXPECT_TRUE(closed_without_reply(other.get()));
    EXPECT_TRUE(closed_without_reply(crowd.back().get()));
}

// The cap follows the descriptor limit of the process at each start.
TEST_F(TcpLoop, CapFollowsTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const struct {
        rlim_t limit;
        int cap;
    } cases[] = {{4096, kMaxTcpConnections}, {1024, 256}, {40, 16}};
    for (const auto &t : cases) {
        if (t.limit > saved.rlim_max) continue;
        SCOPED_TRACE(t.limit);
        dns_server_stop();
        rlimit lower = saved;
        lower.rlim_cur = t.limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
        port_ = start();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(tcp_connection_cap(), t.cap);
    }
}

// A client that keeps its connection full of queries gets every one of them
// answered, while the loop turns to other connections between its receives:
// a second connection is served meanwhile.
TEST_F(TcpLoop, AFloodingConnectionIsAnsweredInFullAndHoldsUpNoOther) {
    const bytes query = make_query("host.example.test", kTypeA);
    unique_fd probe = connect_now();
    const auto one_reply = ask(probe.get(), query);
    ASSERT_TRUE(one_reply.has_value());
    const size_t reply_frame = 2 + one_reply->size();

    constexpr int kPerBurst = 2000;
    bytes burst;
    for (int i = 0; i < kPerBurst; ++i) {
        const bytes f = framed(query);
        burst.insert(burst.end(), f.begin(), f.end());
    }
    std::atomic<bool> flooding{true};
    std::atomic<bool> writer_done{false};
    std::atomic<size_t> bursts{0};
    unique_fd flood = connect_now();
    std::thread writer([&] {
        const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (flooding.load() && std::chrono::steady_clock::now() < stop_at) {
            write_all(flood.get(), burst);
            bursts.fetch_add(1);
        }
        writer_done.store(true);
        shutdown(flood.get(), SHUT_WR);
    });
    size_t received = 0;
    std::thread reader([&] { received = read_until_closed(flood.get()).size(); });
    unique_fd other = connect_now();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(ask(other.get(), query).has_value());
    const bool served_while_flooding = !writer_done.load();
    flooding.store(false);
    writer.join();
    reader.join();
    EXPECT_TRUE(served_while_flooding);
    EXPECT_EQ(received, bursts.load() * kPerBurst * reply_frame);
}

// A client that sends queries but never reads its replies makes the server
// stop reading from it once its output is full; the connection is closed at
// the time limit for taking replies, and nobody else waits meanwhile.
TEST_F(TcpLoop, ClientThatNeverReadsIsBoundedAndClosed) {
    g_tcp_timeout_ms.store(500);
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    const int small = 4096;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const sockaddr_in to = loopback(port_);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to), 0);
    fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    const bytes one = framed(make_query("host.example.test", kTypeA));
    size_t sent = 0;
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        const size_t at = sent % one.size();  // a send may take part of a frame
        const ssize_t n = send(fd.get(), one.data() + at, one.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) closed = true;
        // Our side is full: the server stopped reading. Others are served.
        unique_fd other = connect_now();
        EXPECT_TRUE(ask(other.get(), make_query("host.example.test", kTypeA)).has_value());
        pollfd p{fd.get(), POLLOUT, 0};
        poll(&p, 1, 100);
        if (p.revents & (POLLERR | POLLHUP)) closed = true;
    }
    EXPECT_TRUE(closed) << "still open after " << sent << " bytes";
    EXPECT_GT(sent, 10 * one.size());
    EXPECT_TRUE(await([] { return tcp_connections_open() == 0; }));
}

// A fake upstream resolver on loopback that answers every query with one A
// record after a delay.
class slow_upstream {
public:
    explicit slow_upstream(std::chrono::milliseconds delay) : delay_(delay) {
        sock_ = unique_fd(socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in addr = loopback(0);
        bind(sock_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(sock_.get(), reinterpret_cast<sockaddr *>(&addr), &len);
        set_receive_timeout(sock_.get(), 1);
        g_upstream_port.store(ntohs(addr.sin_port));
        g_upstreams[0].store(addr.sin_addr.s_addr);
        g_upstream_count.store(1, std::memory_order_release);
        thread_ = std::thread([this] { serve(); });
    }
    ~slow_upstream() {
        done_.store(true);
        thread_.join();
        g_upstream_count.store(0, std::memory_order_release);
    }

private:
    void serve() {
        while (!done_.load()) {
            uint8_t buf[4096];
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(sock_.get(), buf, sizeof buf, 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 12) continue;
            std::this_thread::sleep_for(delay_);
            bytes reply(buf, buf + n);
            reply[2] = 0x81;  // QR, RD
            reply[3] = 0x80;  // RA
            reply[7] = 1;     // one answer
            // The query's OPT stays behind: the answer follows the question.
            reply.resize(12 + (std::find(reply.begin() + 12, reply.end(), 0) - reply.begin() - 12) + 5);
            reply[10] = reply[11] = 0;
            const bytes rr{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 99};
            reply.insert(reply.end(), rr.begin(), rr.end());
            sendto(sock_.get(), reply.data(), reply.size(), 0,
                   reinterpret_cast<sockaddr *>(&from), from_len);
        }
    }
    std::chrono::milliseconds delay_;
    unique_fd sock_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// RFC 7766 section 7: replies go out as they complete, so local answers
// pipelined behind forwards come first; every forwarded reply follows, even
// after the query time limit, and also after the client has ended its side.
TEST_F(TcpLoop, LocalAnswersDoNotWaitBehindForwards) {
    g_tcp_timeout_ms.store(200);
    slow_upstream upstream(std::chrono::milliseconds(400));
    const struct {
        const char *what;
        std::vector<std::string> names;  // query i has ID i + 1
        std::vector<uint16_t> order;      // the IDs of the replies as they come
        bool end_after_sending;
    } cases[] = {
        {"local, forward, local", {"host.example.test", "www.outside.invalid",
                                   "missing.example.test"}, {1, 3, 2}, false},
        // (Each name is forwarded once: a second time it is a cache hit.)
        {"two forwards first", {"a.outside.invalid", "b.outside.invalid", "host.example.test"},
         {3, 1, 2}, false},
        {"the client ends its side", {"c.outside.invalid", "host.example.test"}, {2, 1}, true},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        bytes stream;
        for (size_t i = 0; i < t.names.size(); ++i) {
            const bytes f = framed(query_with_id(t.names[i], kTypeA, static_cast<uint16_t>(i + 1)));
            stream.insert(stream.end(), f.begin(), f.end());
        }
        unique_fd fd = connect_now();
        write_all(fd.get(), stream);
        if (t.end_after_sending) shutdown(fd.get(), SHUT_WR);
        for (const uint16_t id : t.order) {
            const auto reply = read_reply(fd.get());
            ASSERT_TRUE(reply.has_value()) << id;
            ASSERT_EQ(id_of(*reply), id);
            const auto parsed = decode_reply(*reply);
            const bool forwarded = t.names[id - 1].find("outside") != std::string::npos;
            if (forwarded) {
                ASSERT_EQ(parsed.answers.size(), 1u);
                EXPECT_EQ(parsed.answers[0].rdata, (bytes{192, 0, 2, 99}));
            }
        }
        if (t.end_after_sending) {
            EXPECT_TRUE(closed_without_reply(fd.get()));
        } else {
            // The connection goes on serving.
            EXPECT_TRUE(ask(fd.get(), make_query("host.example.test", kTypeA)).has_value());
        }
    }
}

// Below half the table, one address holds more than its limit and nobody
// is closed for it. No connection with work is closed to make room, though
// it has gone longest without an answer: one that awaits a forward is
// passed over for idle ones, at the cap and at the limit of one address,
// and gets its reply.
TEST_F(TcpLoop, NewcomersNeverCloseAConnectionAwaitingItsReply) {
    g_tcp_idle_ms.store(600000);
    g_tcp_timeout_ms.store(600000);
    {
        std::vector<unique_fd> many;
        for (int i = 0; i < 2 * kTcpConnectionsPerAddress; ++i) {
            many.push_back(connect_from(0));
            ASSERT_TRUE(ask(many.back().get(), make_query("host.example.test", kTypeA))) << i;
        }
        for (const unique_fd &fd : many)
            EXPECT_TRUE(ask(fd.get(), make_query("host.example.test", kTypeA)).has_value());
        EXPECT_EQ(tcp_connections_open(), 2 * kTcpConnectionsPerAddress);
    }
    ASSERT_TRUE(await([] { return tcp_connections_open() == 0; }));
    restart_with_cap_16();
    slow_upstream upstream(std::chrono::milliseconds(300));
    const struct {
        const char *what;
        int connections;
        bool one_address;
    } cases[] = {
        {"the limit of one address", kTcpConnectionsPerAddress, true},
        {"the cap, one connection per address", 16, false},
    };
    int asked = 0;
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<unique_fd> held;
        for (int i = 0; i < t.connections; ++i) {
            held.push_back(connect_from(t.one_address ? 0 : i));
            ASSERT_TRUE(ask(held.back().get(), make_query("host.example.test", kTypeA))) << i;
        }
        // The two oldest wait on the upstream; the next two are idle.
        for (int i = 0; i < 2; ++i) {
            const std::string name = "w" + std::to_string(asked++) + ".outside.invalid";
            write_all(held[static_cast<size_t>(i)].get(), framed(query_with_id(name, kTypeA, 7)));
        }
        ASSERT_TRUE(await([] { return tcp_conn_at(0).working.load() && tcp_conn_at(1).working.load(); }));
        const int newcomer_address = t.one_address ? 0 : t.connections;
        unique_fd a = connect_from(newcomer_address);
        EXPECT_TRUE(made_room_for(a.get(), held[2].get()));
        unique_fd b = connect_from(newcomer_address);
        EXPECT_TRUE(made_room_for(b.get(), held[3].get()));
        for (int i = 0; i < 2; ++i) {
            const std::optional<bytes> reply = read_reply(held[static_cast<size_t>(i)].get());
            ASSERT_TRUE(reply.has_value()) << i;
            EXPECT_EQ(id_of(*reply), 7);
        }
        held.clear();
        a.reset();
        b.reset();
        ASSERT_TRUE(await([] { return tcp_connections_open() == 0; }));
    }
}

// A connection with as many forwards in flight as it may have takes no
// further query until one ends; the query time limit does not run for the
// query held meanwhile, so a client that pipelines many forwards is not cut
// off.
TEST_F(TcpLoop, AQueryBeyondTheForwardsInFlightWaitsWithoutItsLimit) {
    g_tcp_timeout_ms.store(150);
    slow_upstream upstream(std::chrono::milliseconds(250));  // the first reply after 250 ms
    bytes stream;
    for (int i = 0; i < kTcpForwardsPerConnection; ++i) {
        const std::string name = "f" + std::to_string(i) + ".waiting.invalid";
        const bytes f = framed(query_with_id(name, kTypeA, static_cast<uint16_t>(i + 1)));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    const bytes last = framed(query_with_id("host.example.test", kTypeA, 100));
    stream.insert(stream.end(), last.begin(), last.end());
    unique_fd fd = connect_now();
    write_all(fd.get(), stream);
    std::vector<uint16_t> ids;
    for (int i = 0; i <= kTcpForwardsPerConnection; ++i) {
        const auto reply = read_reply(fd.get());
        ASSERT_TRUE(reply.has_value()) << i;
        ids.push_back(id_of(*reply));
    }
    EXPECT_EQ(ids[1], 100);  // taken as soon as the first forward ended
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < kTcpForwardsPerConnection; ++i)
        EXPECT_EQ(ids[static_cast<size_t>(i)], i + 1);
}

// A stream of many messages: a reply far larger than the output buffer goes
// out whole as room frees, no other query is taken meanwhile, and the stream
// is finished once, at its end or when the connection closes first.
struct counting_stream {
    int messages_left = 0;
    uint16_t next_id = 1;
    std::atomic<int> finished{0};  // counted on the loop's thread, read by the test
};
counting_stream g_stream_state;

size_t fill_counting(void *state, uint8_t *out, size_t room, bool *done) {
    auto *s = static_cast<counting_stream *>(state);
    constexpr size_t kMessage = 1000;
    size_t n = 0;
    while (s->messages_left > 0 && room - n >= 2 + kMessage) {
        write_u16(out + n, kMessage);
        std::fill(out + n + 2, out + n + 2 + kMessage, uint8_t{0});
        write_u16(out + n + 2, s->next_id++);
        n += 2 + kMessage;
        --s->messages_left;
    }
    *done = s->messages_left == 0;
    return n;
}

bool stream_for_outside(const uint8_t *query, uint16_t len, const sockaddr_in &, tcp_stream *out) {
    const bytes want = make_query("stream.example.test", kTypeA);
    if (len < 12 || !std::equal(query + 2, query + len, want.begin() + 2, want.end())) return false;
    g_stream_state.messages_left = 500;
    g_stream_state.next_id = 1;
    out->fill = fill_counting;
    out->finish = [](void *state) {
        static_cast<counting_stream *>(state)->finished.fetch_add(1);
    };
    out->state = &g_stream_state;
    return true;
}

TEST_F(TcpLoop, AStreamOfManyMessagesGoesOutWhole) {
    g_tcp_stream_hook.store(stream_for_outside);
    const struct {
        const char *what;
        bool read_all;
    } cases[] = {{"read to the end", true}, {"closed by the client midway", false}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        g_stream_state.finished.store(0);
        unique_fd fd = connect_now();
        write_all(fd.get(), concat({framed(make_query("stream.example.test", kTypeA)),
                                    framed(query_with_id("host.example.test", kTypeA, 9999))}));
        const int to_read = t.read_all ? 500 : 3;
        for (int i = 1; i <= to_read; ++i) {
            const auto msg = read_reply(fd.get());
            ASSERT_TRUE(msg.has_value()) << i;
            ASSERT_EQ(msg->size(), 1000u);
            ASSERT_EQ(id_of(*msg), i);
        }
        if (t.read_all) {
            const auto after = read_reply(fd.get());  // the query behind the stream
            ASSERT_TRUE(after.has_value());
            EXPECT_EQ(id_of(*after), 9999);
        }
        fd.reset();
        EXPECT_TRUE(await(
            [] { return g_stream_state.finished == 1 && tcp_connections_open() == 0; }));
    }
    g_tcp_stream_hook.store(nullptr);
}

// Running out of descriptors fails an accept; the loop waits and tries
// again instead of ending TCP service for the rest of the run.
TEST_F(TcpLoop, AcceptSurvivesDescriptorExhaustion) {
    unique_fd client(socket(AF_INET, SOCK_STREAM, 0));
    set_receive_timeout(client.get(), 20);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor number below the new limit is in use.
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const uint64_t retries = g_tcp_accept_retries.load();
    const sockaddr_in to = loopback(port_);
    const int connected = connect(client.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to);
    const bool failed_accept = await([&] { return g_tcp_accept_retries.load() > retries; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(failed_accept);
    EXPECT_TRUE(ask(client.get(), make_query("host.example.test", kTypeA)).has_value());
}

// ---------------------------------------------------------------------------
// Several loops on one port
// ---------------------------------------------------------------------------

constexpr int kLoops = 3;

class TcpLoops : public TcpLoop {
protected:
    void SetUp() override {
        qv_test::reset_forwarding_state();
        ASSERT_EQ(dns_set_option("tcp-threads", std::to_string(kLoops).c_str()), 0);
        TcpLoop::SetUp();
    }
    void TearDown() override {
        TcpLoop::TearDown();
        dns_set_option("tcp-threads", nullptr);
        g_upstream_count.store(0);
    }
    // Connections from `count` addresses (one each) or all from one.
    std::vector<unique_fd> connect_many(int count, bool one_address) {
        std::vector<unique_fd> fds;
        for (int i = 0; i < count; ++i) fds.push_back(connect_from(one_address ? 0 : i));
        return fds;
    }
};

// Every connection, whichever loop the kernel gave it to, gets its local
// answer and its forwarded one: a reply from the forwarder reaches the loop
// that holds the connection. Stop then ends every loop and closes every
// connection, and a start with one loop serves again on the same terms.
TEST_F(TcpLoops, EveryConnectionIsAnsweredOnWhicheverLoopHoldsIt) {
    const qv_fake::fake_upstream upstream("127.0.0.77", 0, [](const bytes &q) {
        return qv_fake::answer_with(qv_fake::make_reply(q));
    });
    qv_fake::use_upstreams({"127.0.0.77"}, upstream.port());
    ASSERT_EQ(tcp_loops_started(), kLoops);
    std::vector<unique_fd> conns = connect_many(8 * kLoops, false);
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < conns.size(); ++i) {
            const std::string outside = "n" + std::to_string(round * 100 + i) + ".outside.example";
            bytes both = framed(query_with_id(outside, kTypeA, 1));
            const bytes local = framed(query_with_id("host.example.test", kTypeA, 2));
            both.insert(both.end(), local.begin(), local.end());
            write_all(conns[i].get(), both);
        }
        for (size_t i = 0; i < conns.size(); ++i) {
            SCOPED_TRACE(i);
            const std::optional<bytes> first = read_reply(conns[i].get());
            const std::optional<bytes> second = read_reply(conns[i].get());
            ASSERT_TRUE(first && second);
            // The local answer comes first; the forwarded one follows.
            EXPECT_EQ(id_of(*first), 2);
            EXPECT_EQ(id_of(*second), 1);
            EXPECT_EQ((*second)[3] & 0x0F, 0);  // NOERROR
        }
    }
    EXPECT_EQ(tcp_connections_open(), static_cast<int>(conns.size()));
    dns_server_stop();
    EXPECT_EQ(tcp_connections_open(), 0);
    for (const unique_fd &fd : conns) EXPECT_TRUE(closed_without_reply(fd.get()));

    ASSERT_EQ(dns_set_option("tcp-threads", "1"), 0);
    port_ = start();
    EXPECT_EQ(tcp_loops_started(), 1);
    unique_fd again = connect_now();
    EXPECT_TRUE(ask(again.get(), make_query("host.example.test", kTypeA)).has_value());
}

// The cap and the limit of one address count the connections of every
// loop, and the connection that makes room is the one longest without an
// answer, whichever loop holds it (that loop closes it, and the newcomer
// waits meanwhile): every newcomer is answered, the count never passes the
// bound, and the newest connections are the ones left serving.
TEST_F(TcpLoops, CapAndAddressLimitHoldAcrossLoops) {
    g_tcp_idle_ms.store(600000);
    g_tcp_timeout_ms.store(600000);
    restart_with_cap_16();
    const struct {
        const char *what;
        bool one_address;
        int bound;
    } cases[] = {
        {"one address", true, kTcpConnectionsPerAddress},
        {"the cap", false, 16},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<unique_fd> conns;
        for (int i = 0; i < 2 * t.bound; ++i) {
            conns.push_back(connect_from(t.one_address ? 0 : i));
            EXPECT_TRUE(ask(conns.back().get(), make_query("host.example.test", kTypeA))) << i;
            EXPECT_LE(tcp_connections_open(), t.bound) << i;
            // Loops compare their connections' progress by the millisecond.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(await([&] { return tcp_connections_open() == t.bound; }));
        for (size_t i = 0; i < conns.size(); ++i) {
            const bool newest = i >= static_cast<size_t>(t.bound);
            EXPECT_EQ(ask(conns[i].get(), make_query("host.example.test", kTypeA)).has_value(),
                      newest)
                << i;
        }
        conns.clear();
        ASSERT_TRUE(await([] { return tcp_connections_open() == 0; }));
    }
}

}  // namespace
