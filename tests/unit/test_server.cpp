// test_server.cpp - server start/stop, UDP loop, query-log ring, stats text and TCP transport.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dns_core.h"
#include "quorvane_dns.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using qv_test::bytes;
using qv_test::make_query;
using qv_test::parse_reply;

constexpr const char *kDomain = "example.test";

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void set_receive_timeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A loopback port that is free for both UDP and TCP at the moment of asking.
int free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        unique_fd tcp(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in addr = loopback(0);
        if (bind(tcp.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) continue;
        socklen_t len = sizeof addr;
        getsockname(tcp.get(), reinterpret_cast<sockaddr *>(&addr), &len);
        unique_fd udp(socket(AF_INET, SOCK_DGRAM, 0));
        if (bind(udp.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return ntohs(addr.sin_port);
    }
    return -1;
}

// Waits for a condition that another thread makes true; false after 20 s.
bool await(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

unique_fd udp_client() {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    set_receive_timeout(fd.get(), 10);
    return fd;
}

void udp_send(int fd, int port, const bytes &msg) {
    const sockaddr_in to = loopback(port);
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

std::optional<bytes> udp_receive(int fd) {
    bytes buf(8192);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

std::optional<bytes> udp_exchange(int port, const bytes &query) {
    unique_fd fd = udp_client();
    udp_send(fd.get(), port, query);
    return udp_receive(fd.get());
}

unique_fd tcp_connect(int port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    set_receive_timeout(fd.get(), 20);
    const sockaddr_in to = loopback(port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        return unique_fd();
    return fd;
}

bytes framed(const bytes &msg) {
    bytes out;
    out.reserve(msg.size() + 2);
    qv_test::put_u16(out, static_cast<uint16_t>(msg.size()));
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
}

void write_all(int fd, const bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything the peer sends until it closes (or the receive time-out).
bytes read_until_closed(int fd) {
    bytes out;
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// True when the peer has closed (orderly or by reset) without sending data.
bool closed_without_reply(int fd) {
    uint8_t byte;
    const ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The one message of a framed reply; nullopt when the framing is wrong.
std::optional<bytes> unframe(const bytes &data) {
    if (data.size() < 2) return std::nullopt;
    const size_t len = (size_t{data[0]} << 8) | data[1];
    if (data.size() != len + 2) return std::nullopt;
    return bytes(data.begin() + 2, data.end());
}

bool has_tc(const bytes &reply) {
    return reply.size() > 2 && (reply[2] & 0x02) != 0;
}

// Replaces the zone table (under the writers' locks, as the zone API does).
struct record_spec {
    std::string name;
    uint16_t type;
    std::string value;
    std::string internal;
};

void set_zone(const std::vector<record_spec> &records) {
    std::lock_guard writer(g_zone_write_mutex);
    std::unique_lock zone(g_zone_lock);
    int32_t i = 0;
    for (const record_spec &r : records) {
        zone_record &rec = g_zones[static_cast<size_t>(i++)];
        copy_text(rec.name, sizeof rec.name, r.name.c_str());
        rec.type = r.type;
        copy_text(rec.value, sizeof rec.value, r.value.c_str());
        copy_text(rec.internal, sizeof rec.internal, r.internal.c_str());
        rec.ttl = 300;
    }
    g_zone_count = i;
}

// Labels of at most 60 letters joined by dots, len characters in all.
std::string long_name(size_t len, char letter) {
    std::string s;
    while (s.size() < len) {
        if (!s.empty() && (s.size() + 1) % 61 == 0 && s.size() + 1 < len)
            s += '.';
        else
            s += letter;
    }
    return s;
}

int count_entries(const std::string &json) {
    int n = 0;
    for (size_t at = json.find("{\"time\""); at != std::string::npos;
         at = json.find("{\"time\"", at + 1))
        ++n;
    return n;
}

dns_question question(const std::string &name, uint16_t qtype) {
    dns_question q{};
    copy_text(q.name, sizeof q.name, name.c_str());
    q.qtype = qtype;
    q.qclass = 1;
    return q;
}

class server_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qv_server_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const std::string zone = dir_ + "/zones.conf";
        std::ofstream(zone) << "host A 192.0.2.1 300 internal:10.0.0.1\n"
                               "alias CNAME host.example.test\n";
        ASSERT_EQ(dns_init(zone.c_str(), kDomain, 60), 0);
    }
    void TearDown() override {
        dns_shutdown();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Starts on a free loopback port and returns it.
    int start() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int port = free_port();
            if (port > 0 && dns_server_start("127.0.0.1", port) == 0) return port;
        }
        ADD_FAILURE() << "no free port to start on";
        return -1;
    }
    std::string dir_;
};

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

TEST(server_uninitialised, start_refused_and_reports_are_constant_texts) {
    EXPECT_STREQ(dns_server_stats(), "{}");
    EXPECT_STREQ(dns_server_query_log(10), "[]");
    const int port = free_port();
    EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);
    EXPECT_EQ(dns_server_status(), 0);
    EXPECT_STREQ(dns_server_stats(), "{}");
    dns_server_stop();  // nothing runs: a no-op
    EXPECT_EQ(dns_server_status(), 0);
}

TEST_F(server_test, start_refusals_leave_no_socket_open) {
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
        EXPECT_EQ(dns_server_start(c.address, c.port), -1);
        EXPECT_EQ(dns_server_status(), 0);
        EXPECT_EQ(open_fd_count(), fds_before);
    }
    EXPECT_EQ(g_server_sock.load(), -1);
    EXPECT_EQ(g_tcp_sock.load(), -1);
}

TEST_F(server_test, second_start_is_refused_and_the_running_server_keeps_serving) {
    const int port = start();
    EXPECT_EQ(dns_server_start("127.0.0.1", free_port()), -1);
    EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);
    EXPECT_EQ(dns_server_status(), 1);
    const auto reply = udp_exchange(port, make_query("host.example.test", kTypeA));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_reply(*reply).hdr.ancount, 1);
}

TEST_F(server_test, stop_twice_then_restart_on_the_same_port) {
    dns_server_stop();  // not running: nothing happens
    const int port = start();
    const int fds_running = open_fd_count();
    dns_server_stop();
    EXPECT_EQ(dns_server_status(), 0);
    // Both sockets closed, and the forwarder's event set and wake-up descriptor.
    EXPECT_EQ(open_fd_count(), fds_running - 4);
    dns_server_stop();
    EXPECT_EQ(dns_server_status(), 0);
    EXPECT_NE(std::string(dns_server_stats()).find("\"uptime_seconds\":0}"), std::string::npos);

    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    EXPECT_NE(g_tcp_sock.load(), -1);
    const auto reply = udp_exchange(port, make_query("host.example.test", kTypeA));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_reply(*reply).hdr.ancount, 1);
}

// A UDP port that another socket holds is a failed start, even when that
// socket allows address reuse: two servers must never share a port.
TEST_F(server_test, udp_port_held_elsewhere_fails_the_start) {
    const int port = free_port();
    unique_fd squatter(socket(AF_INET, SOCK_DGRAM, 0));
    const int one = 1;
    setsockopt(squatter.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    ASSERT_EQ(bind(squatter.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
    const int fds_before = open_fd_count();
    EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);
    EXPECT_EQ(dns_server_status(), 0);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(server_test, tcp_port_held_elsewhere_leaves_udp_only_service) {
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
// UDP loop
// ---------------------------------------------------------------------------

// Finds a zone whose NODATA reply (one CNAME record, then the SOA) to an
// AAAA query for the long name is exactly `size` bytes: the CNAME target's
// length moves the reply one byte at a time.
std::optional<bytes> zone_with_reply_of(size_t size, bytes *query) {
    for (size_t key_len = 100; key_len < 230; ++key_len) {
        const std::string key = long_name(key_len, 'k');
        for (size_t target_len = 1; target_len <= 40; ++target_len) {
            const std::string target = std::string(target_len, 't');
            set_zone({{key, kTypeCname, target + ".example.test", ""},
                      {target, kTypeA, "192.0.2.9", ""}});
            *query = make_query(key + ".example.test", kTypeAaaa);
            uint8_t reply[kMessageCap];
            const int32_t n = handle_query(query->data(), static_cast<int32_t>(query->size()),
                                           reply, kMessageCap, nullptr);
            if (n > static_cast<int32_t>(size)) break;
            if (n == static_cast<int32_t>(size)) return bytes(reply, reply + n);
        }
    }
    return std::nullopt;
}

TEST_F(server_test, replies_over_512_bytes_are_cut_with_tc_and_512_go_whole) {
    const int port = start();
    for (const size_t size : {size_t{512}, size_t{513}}) {
        SCOPED_TRACE(size);
        bytes query;
        const auto full = zone_with_reply_of(size, &query);
        ASSERT_TRUE(full.has_value()) << "no zone gives a reply of this size";
        ASSERT_FALSE(has_tc(*full));
        const auto got = udp_exchange(port, query);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), 512u);
        bytes expected(full->begin(), full->begin() + 512);
        if (size > 512) expected[2] |= 0x02;
        EXPECT_EQ(*got, expected);
        EXPECT_EQ(has_tc(*got), size > 512);
    }
}

// The log takes each query's own result class; datagrams without a
// decodable question are answered (or not) but never logged.
TEST_F(server_test, udp_queries_are_logged_with_their_result_class) {
    const int port = start();
    unique_fd client = udp_client();
    udp_send(client.get(), port, bytes{});  // empty: no reply
    udp_send(client.get(), port,
             bytes{0x00, 0x07, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 5, 'a'});  // cut name
    const auto formerr = udp_receive(client.get());
    ASSERT_TRUE(formerr.has_value());
    EXPECT_EQ(parse_reply(*formerr).hdr.id, 7);  // the first reply: none for the empty datagram
    EXPECT_EQ(parse_reply(*formerr).hdr.flags & 0x000F, kRcodeFormErr);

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
            const auto parsed = parse_reply(*reply);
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
    EXPECT_TRUE(unframe(read_until_closed(tcp.get())).has_value());
    EXPECT_EQ(g_stats.queries_total.load(), total + 1);
    EXPECT_EQ(count_entries(dns_server_query_log(0)), 4);
}

// ---------------------------------------------------------------------------
// Query-log ring and reports
// ---------------------------------------------------------------------------

std::vector<std::string> logged_names(const std::string &json) {
    std::vector<std::string> names;
    const std::regex name_field("\"name\":\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), name_field);
         it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST_F(server_test, query_log_keeps_the_last_100_oldest_first_and_clamps_the_count) {
    start();
    EXPECT_STREQ(dns_server_query_log(0), "[]");
    for (int i = 1; i <= 3; ++i)
        qlog_write(question(std::string("q").append(std::to_string(i)), kTypeA), "192.0.2.7", "local");
    EXPECT_EQ(logged_names(dns_server_query_log(0)), (std::vector<std::string>{"q1", "q2", "q3"}));
    EXPECT_EQ(logged_names(dns_server_query_log(2)), (std::vector<std::string>{"q2", "q3"}));
    EXPECT_EQ(logged_names(dns_server_query_log(1)), (std::vector<std::string>{"q3"}));

    for (int i = 4; i <= 150; ++i)
        qlog_write(question(std::string("q").append(std::to_string(i)), kTypeA), "192.0.2.7", "local");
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

TEST_F(server_test, query_log_entry_fields) {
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
    qlog_write(question("a\"b\\c\td", 65), "10.1.2.3", "forwarded");
    const time_t after = time(nullptr);
    EXPECT_STREQ(g_qlog[0].name, "a\"b\\c\td");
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

    // Every field is cut to its capacity.
    qlog_write(question(std::string(255, 'n'), 1), "255.255.255.255-and-more",
               "forwarded-and-more");
    EXPECT_EQ(std::string(g_qlog[1].name).size(), 255u);
    EXPECT_STREQ(g_qlog[1].client, "255.255.255.255");
    EXPECT_STREQ(g_qlog[1].result, "forwarded-and-m");
}

TEST_F(server_test, stats_text_sums_forwarded_and_cache_hits_and_counts_uptime_while_running) {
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

    dns_server_stop();
    EXPECT_EQ(std::string(dns_server_stats()), prefix + "0}");
    // The counters outlive the library's shutdown.
    dns_shutdown();
    EXPECT_EQ(std::string(dns_server_stats()), prefix + "0}");
}

// ---------------------------------------------------------------------------
// TCP: one exchange on a connection (socket pair, no server)
// ---------------------------------------------------------------------------

class tcp_exchange_test : public server_test {
protected:
    void SetUp() override {
        server_test::SetUp();
        new_connection();
    }
    // A fresh connection for the next case of a table.
    void new_connection() {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client_ = unique_fd(fds[0]);
        server_ = unique_fd(fds[1]);
        set_receive_timeout(client_.get(), 20);
        done_.store(false);
    }
    // Sends data in pieces of `piece` bytes, each only after the handler has
    // read the one before, so every piece reaches it by a receive of its own.
    void feed(const bytes &data, size_t piece) {
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            write_all(client_.get(), bytes(data.begin() + at, data.begin() + at + n));
            ASSERT_TRUE(await([&] {
                int unread = 0;
                ioctl(server_.get(), FIONREAD, &unread);
                return unread == 0 || done_.load();
            }));
        }
    }
    void run_handler() {
        handler_ = std::thread([this] {
            tcp_client_handle(server_.get());
            done_.store(true);
            shutdown(server_.get(),
                     SHUT_RDWR);  // the caller's close, as the connection thread does
        });
    }
    bytes finish() {
        handler_.join();
        return read_until_closed(client_.get());
    }
    unique_fd client_, server_;
    std::thread handler_;
    std::atomic<bool> done_{false};
};

TEST_F(tcp_exchange_test, framing_pieces_and_lengths) {
    bytes padded = make_query("host.example.test", kTypeA);
    padded.resize(4096, 0);  // bytes after the first question are not read
    const struct {
        const char *what;
        bytes stream;
        size_t piece;
        bool answered;
    } cases[] = {
        {"whole", framed(make_query("host.example.test", kTypeA)), 4096, true},
        {"one byte at a time", framed(make_query("host.example.test", kTypeA)), 1, true},
        {"prefix, then the message in three pieces",
         framed(make_query("host.example.test", kTypeA)), 13, true},
        {"length 4096", framed(padded), 4096, true},
        {"length 0", bytes{0, 0}, 2, false},
        {"length 4097",
         [] {
             bytes b{0x10, 0x01};
             b.resize(2 + 4097, 0);
             return b;
         }(),
         4096, false},
        {"length 65535", bytes{0xFF, 0xFF, 0, 0}, 4, false},
        {"second query ignored",
         [] {
             bytes b = framed(make_query("host.example.test", kTypeA));
             const bytes second = framed(make_query("missing.example.test", kTypeA));
             b.insert(b.end(), second.begin(), second.end());
             return b;
         }(),
         4096, true},
        {"too short for a reply (11 bytes)", framed(bytes(11, 0)), 4096, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        new_connection();
        run_handler();
        feed(c.stream, c.piece);
        const bytes got = finish();
        if (!c.answered) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        const auto reply = unframe(got);
        ASSERT_TRUE(reply.has_value()) << "framing of " << got.size() << " bytes";
        const auto parsed = parse_reply(*reply);
        ASSERT_TRUE(parsed.ok);
        ASSERT_EQ(parsed.answers.size(), 1u);
        EXPECT_EQ(parsed.answers[0].rdata, (bytes{192, 0, 2, 1}));  // never the internal address
    }
}

TEST_F(tcp_exchange_test, peer_closing_early_gets_nothing) {
    for (const bytes &partial : {bytes{}, bytes{0}, bytes{0, 30, 1, 2, 3}}) {
        SCOPED_TRACE(partial.size());
        new_connection();
        run_handler();
        write_all(client_.get(), partial);
        shutdown(client_.get(), SHUT_WR);
        EXPECT_TRUE(finish().empty());
    }
}

TEST_F(tcp_exchange_test, large_reply_goes_whole_without_tc) {
    bytes query;
    const auto full = zone_with_reply_of(600, &query);
    ASSERT_TRUE(full.has_value());
    run_handler();
    feed(framed(query), 4096);
    const auto reply = unframe(finish());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, *full);
    EXPECT_FALSE(has_tc(*reply));
}

// A peer that sends nothing, or trickles bytes so that no single receive
// ever waits long, is dropped once the exchange's time limit has passed.
TEST_F(tcp_exchange_test, silent_and_trickling_peers_are_dropped_at_the_time_limit) {
    g_tcp_timeout_ms.store(300);
    for (const bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "trickle" : "silent");
        new_connection();
        run_handler();
        if (trickle) {
            // Declares 4096 bytes and sends one every 20 ms: without a limit
            // on the whole exchange this would hold the connection 80 s.
            write_all(client_.get(), bytes{0x10, 0x00});
            while (!done_.load()) {
                write_all(client_.get(), bytes{0});
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        EXPECT_TRUE(finish().empty());
    }
}

// The time limit bounds how long the client may take to send; the reply to
// a query that takes longer to answer (here: a silent upstream, given up
// after 3 s) still goes out.
TEST_F(tcp_exchange_test, reply_to_a_slow_query_goes_out_after_the_receive_limit) {
    g_tcp_timeout_ms.store(300);
    const unique_fd silent(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in upstream = loopback(0);
    ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr *>(&upstream), sizeof upstream), 0);
    socklen_t len = sizeof upstream;
    ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr *>(&upstream), &len), 0);
    g_upstream_port.store(ntohs(upstream.sin_port));
    g_upstreams[0].store(upstream.sin_addr.s_addr);
    g_upstream_count.store(1, std::memory_order_release);

    run_handler();
    feed(framed(make_query("outside.invalid", kTypeA)), 4096);
    const auto reply = unframe(finish());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(parse_reply(*reply).hdr.flags & 0x000F, kRcodeServFail);
}

// ---------------------------------------------------------------------------
// TCP: the accept thread, connection slots and stop
// ---------------------------------------------------------------------------

TEST_F(server_test, connections_beyond_64_are_closed_and_udp_keeps_serving) {
    g_tcp_timeout_ms.store(600000);  // longer than any test may run: stop must wake them
    const int port = start();
    std::vector<unique_fd> held;
    // One at a time, each taken up by its thread before the next connects,
    // so the small listen backlog never overflows.
    for (int i = 1; i <= kMaxTcpConnections; ++i) {
        held.push_back(tcp_connect(port));
        ASSERT_TRUE(await([i] { return tcp_connections_in_use() == i; }));
    }

    unique_fd extra = tcp_connect(port);
    write_all(extra.get(), framed(make_query("host.example.test", kTypeA)));
    EXPECT_TRUE(closed_without_reply(extra.get()));

    // UDP is served while every slot is held by a silent client.
    EXPECT_TRUE(udp_exchange(port, make_query("host.example.test", kTypeA)).has_value());

    // A held connection that is served frees its slot for the next one.
    write_all(held[0].get(), framed(make_query("host.example.test", kTypeA)));
    EXPECT_TRUE(unframe(read_until_closed(held[0].get())).has_value());
    unique_fd next = tcp_connect(port);
    write_all(next.get(), framed(make_query("host.example.test", kTypeA)));
    const auto reply = unframe(read_until_closed(next.get()));
    ASSERT_TRUE(reply.has_value());
    const auto parsed = parse_reply(*reply);
    ASSERT_EQ(parsed.answers.size(), 1u);
    EXPECT_EQ(parsed.answers[0].rdata, (bytes{192, 0, 2, 1}));  // TCP: never the internal address

    // Stop wakes the silent connections, waits for their threads and
    // closes them, without waiting for their time-out.
    dns_server_stop();
    EXPECT_EQ(tcp_connections_in_use(), 0);
    for (size_t i = 1; i < held.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(closed_without_reply(held[i].get()));
    }
}

// Running out of descriptors fails an accept; the accept thread waits and
// tries again instead of ending TCP service for the rest of the run.
TEST_F(server_test, accept_survives_descriptor_exhaustion) {
    const int port = start();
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
    const sockaddr_in to = loopback(port);
    const int connected = connect(client.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to);
    const bool failed_accept = await([&] { return g_tcp_accept_retries.load() > retries; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(failed_accept);

    write_all(client.get(), framed(make_query("host.example.test", kTypeA)));
    EXPECT_TRUE(unframe(read_until_closed(client.get())).has_value());
}

}  // namespace
