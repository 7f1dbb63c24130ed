// fake_upstream.h - a fake upstream resolver on a loopback address for the
// forwarding tests, and the small message builders its replies need.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "front_end.h"
#include "test_util.h"

namespace qv_fake {

using bytes = std::vector<uint8_t>;

constexpr uint16_t kClassCh = 3;

using qv_test::put_u16;
using qv_test::put_u32;
inline void put_name(bytes &b, const std::string &name) {
    const bytes wire = qv_test::wire_name(name);
    b.insert(b.end(), wire.begin(), wire.end());
}
inline uint16_t get_u16(const bytes &b, size_t at) {
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

// A recursive query (RD set) as a client sends it.
inline bytes make_query(uint16_t id, const std::string &name, uint16_t qtype = kTypeA,
                        uint16_t qclass = kClassIn) {
    return qv_test::make_query(name, qtype, {.id = id, .flags = kFlagRd, .qclass = qclass});
}

// How the fake writes the first answer record's owner and TTL.
struct answer_shape {
    bool compressed = true;  // owner as a pointer to the question name
    uint32_t ttl = 300;
    uint8_t last_octet = 1;  // of the 192.0.2.x address, to tell replies apart
};

// A reply to `query` as an upstream would send it: the query's ID and
// question, flags QR RD RA, one A record.
inline bytes make_reply(const bytes &query, answer_shape shape = {}) {
    // The wire form, so that names the server itself refuses (a NUL label)
    // can still be answered here.
    wire_question q{};
    EXPECT_EQ(dns_parse_wire_question(query.data(), static_cast<int32_t>(query.size()), &q), 0);
    bytes r(query.begin(), query.begin() + 12 + q.name_len + 4);
    r[2] = 0x81;
    r[3] = 0x80;
    r[6] = 0;
    r[7] = 1;  // ANCOUNT
    r[8] = r[9] = r[10] = r[11] = 0;
    if (shape.compressed) {
        put_u16(r, 0xC00C);
    } else {
        r.insert(r.end(), query.begin() + 12, query.begin() + 12 + q.name_len);  // as written
    }
    put_u16(r, kTypeA);
    put_u16(r, kClassIn);
    put_u32(r, shape.ttl);
    put_u16(r, 4);
    r.insert(r.end(), {192, 0, 2, shape.last_octet});
    return r;
}

// One record for make_answer: owner, type, TTL and RDATA as wire bytes.
struct rr {
    std::string owner;
    uint16_t type;
    uint32_t ttl;
    bytes rdata;
};
inline bytes a_rdata(uint8_t last) { return {192, 0, 2, last}; }
inline bytes name_rdata(const std::string &name) {
    bytes b;
    put_name(b, name);
    return b;
}
// An SOA RDATA with the given MINIMUM (the other fields fixed).
inline bytes soa_rdata(uint32_t minimum) {
    bytes b = name_rdata("ns.up.example");
    put_name(b, "admin.up.example");
    for (uint32_t v : {1u, 3600u, 900u, 86400u, minimum}) put_u32(b, v);
    return b;
}

// A reply to `query` (its ID and question as sent) with the given RCODE and
// the records of the answer and authority sections, uncompressed.
inline bytes make_answer(const bytes &query, uint16_t rcode, const std::vector<rr> &answer,
                         const std::vector<rr> &authority = {}) {
    wire_question q{};
    EXPECT_EQ(dns_parse_wire_question(query.data(), static_cast<int32_t>(query.size()), &q), 0);
    bytes r(query.begin(), query.begin() + 12 + q.name_len + 4);
    r[2] = 0x81;
    r[3] = static_cast<uint8_t>(0x80 | rcode);
    r[6] = 0;
    r[7] = static_cast<uint8_t>(answer.size());
    r[8] = 0;
    r[9] = static_cast<uint8_t>(authority.size());
    r[10] = r[11] = 0;
    for (const std::vector<rr> *section : {&answer, &authority}) {
        for (const rr &rec : *section) {
            put_name(r, rec.owner);
            put_u16(r, rec.type);
            put_u16(r, kClassIn);
            put_u32(r, rec.ttl);
            put_u16(r, static_cast<uint16_t>(rec.rdata.size()));
            r.insert(r.end(), rec.rdata.begin(), rec.rdata.end());
        }
    }
    return r;
}

inline int bound_udp_socket(const char *address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << address << ":" << port;
    return fd;
}

inline uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

enum class sender { upstream, other_port, other_address };
struct datagram {
    sender from;
    bytes data;
};
struct received_query {
    bytes data;
    uint16_t source_port;
};
using responder = std::function<std::vector<datagram>(const bytes &query)>;

// A resolver on a loopback address, answering on a thread of its own with
// whatever the responder returns; it can also send from another port of its
// address and from another loopback address with its port.
class fake_upstream {
public:
    fake_upstream(const char *address, uint16_t port, responder respond,
                  const char *foreign_address = nullptr)
        : respond_(std::move(respond)) {
        fd_ = bound_udp_socket(address, port);
        port_ = local_port(fd_);
        other_port_fd_ = bound_udp_socket(address, 0);
        if (foreign_address != nullptr) other_address_fd_ = bound_udp_socket(foreign_address, port_);
        EXPECT_EQ(pipe(wake_), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_upstream() {
        const char stop = 's';
        EXPECT_EQ(write(wake_[1], &stop, 1), 1);
        thread_.join();
        for (int fd : {fd_, other_port_fd_, other_address_fd_, wake_[0], wake_[1]}) {
            if (fd >= 0) close(fd);
        }
    }
    fake_upstream(const fake_upstream &) = delete;
    fake_upstream &operator=(const fake_upstream &) = delete;

    uint16_t port() const { return port_; }
    std::vector<received_query> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
            uint8_t buf[kMessageCap];
            sockaddr_in client{};
            socklen_t client_len = sizeof client;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0,
                                       reinterpret_cast<sockaddr *>(&client), &client_len);
            if (n <= 0) continue;
            const bytes query(buf, buf + n);
            {
                std::lock_guard lock(mutex_);
                received_.push_back({query, ntohs(client.sin_port)});
            }
            for (const datagram &d : respond_(query)) {
                const int out = d.from == sender::upstream     ? fd_
                                : d.from == sender::other_port ? other_port_fd_
                                                               : other_address_fd_;
                sendto(out, d.data.data(), d.data.size(), 0,
                       reinterpret_cast<sockaddr *>(&client), client_len);
            }
        }
    }

    responder respond_;
    int fd_ = -1;
    int other_port_fd_ = -1;
    int other_address_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<received_query> received_;
    std::thread thread_;
};

inline std::vector<datagram> answer_with(const bytes &reply) { return {{sender::upstream, reply}}; }

inline void use_upstreams(const std::vector<const char *> &addresses, uint16_t port) {
    g_upstream_count.store(0);
    for (size_t i = 0; i < addresses.size(); ++i) {
        in_addr a{};
        inet_pton(AF_INET, addresses[i], &a);
        g_upstreams[i].store(a.s_addr, std::memory_order_relaxed);
    }
    g_upstream_port.store(port);
    g_upstream_count.store(static_cast<int32_t>(addresses.size()), std::memory_order_release);
}

inline bytes with_id(bytes message, uint16_t id) {
    message[0] = static_cast<uint8_t>(id >> 8);
    message[1] = static_cast<uint8_t>(id & 0xFF);
    return message;
}

}  // namespace qv_fake
