// server_util.h - helpers of the server unit tests: loopback clients for UDP
// and TCP, TCP framing, and a fixture that runs the server over a small zone.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "loopback_port.h"
#include "quorvane_dns.h"
#include "test_util.h"
#include "zone_builder.h"

namespace qv_test {

inline constexpr const char *kDomain = "example.test";

inline void set_receive_timeout(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

inline int open_fd_count() {
    int n = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Waits for a condition that another thread makes true; false after 20 s.
inline bool await(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline unique_fd udp_client() {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    set_receive_timeout(fd.get(), 10);
    return fd;
}

inline void udp_send(int fd, int port, const bytes &msg) {
    const sockaddr_in to = loopback(port);
    sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

inline std::optional<bytes> udp_receive(int fd) {
    bytes buf(8192);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

inline std::optional<bytes> udp_exchange(int port, const bytes &query) {
    unique_fd fd = udp_client();
    udp_send(fd.get(), port, query);
    return udp_receive(fd.get());
}

inline unique_fd tcp_connect(int port) {
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    set_receive_timeout(fd.get(), 20);
    const sockaddr_in to = loopback(port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0)
        return unique_fd();
    return fd;
}

// Byte by byte: GCC 12 takes a bulk copy after the two length bytes for a
// write out of bounds (a false warning, at -O2 and -O3 alike).
inline bytes framed(const bytes &msg) {
    bytes out;
    out.reserve(2 + msg.size());
    out.push_back(static_cast<uint8_t>(msg.size() >> 8));
    out.push_back(static_cast<uint8_t>(msg.size() & 0xFF));
    for (const uint8_t b : msg) out.push_back(b);
    return out;
}

inline void write_all(int fd, const bytes &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Everything the peer sends until it closes (or the receive time-out).
inline bytes read_until_closed(int fd) {
    bytes out;
    uint8_t buf[8192];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Reads exactly n bytes; nullopt when the peer closes or the time-out hits.
inline std::optional<bytes> read_exact(int fd, size_t n) {
    bytes out(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return out;
}

// One framed reply from a connection that stays open.
inline std::optional<bytes> read_reply(int fd) {
    const auto prefix = read_exact(fd, 2);
    if (!prefix) return std::nullopt;
    return read_exact(fd, (size_t{(*prefix)[0]} << 8) | (*prefix)[1]);
}

// True when the peer has closed (orderly or by reset) without sending data.
inline bool closed_without_reply(int fd) {
    uint8_t byte;
    const ssize_t n = recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The one message of a framed reply; nullopt when the framing is wrong.
inline std::optional<bytes> unframe(const bytes &data) {
    if (data.size() < 2) return std::nullopt;
    const size_t len = (size_t{data[0]} << 8) | data[1];
    if (data.size() != len + 2) return std::nullopt;
    return bytes(data.begin() + 2, data.end());
}

inline bool has_tc(const bytes &reply) { return reply.size() > 2 && (reply[2] & 0x02) != 0; }

// Labels of at most 60 letters joined by dots, len characters in all.
inline std::string long_name(size_t len, char letter) {
    std::string s;
    while (s.size() < len) {
        if (!s.empty() && (s.size() + 1) % 61 == 0 && s.size() + 1 < len)
            s += '.';
        else
            s += letter;
    }
    return s;
}

// Finds a zone whose NODATA reply (one CNAME record, then the SOA) to an
// AAAA query for the long name is exactly `size` bytes: the CNAME target's
// length moves the reply one byte at a time.
inline std::optional<bytes> zone_with_reply_of(size_t size, bytes *query) {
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

// The library over a two-record zone in a directory of its own.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        const std::string zone = dir_.file("zones.conf");
        std::ofstream(zone) << "host A 192.0.2.1 300 internal:10.0.0.1\n"
                               "alias CNAME host.example.test\n";
        ASSERT_EQ(dns_init(zone.c_str(), kDomain, 60), 0);
    }
    void TearDown() override { dns_shutdown(); }
    // Starts on a free loopback port and returns it.
    int start() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int port = free_port();
            if (port > 0 && dns_server_start("127.0.0.1", port) == 0) return port;
        }
        ADD_FAILURE() << "no free port to start on";
        return -1;
    }
    temp_dir dir_;
};

}  // namespace qv_test
