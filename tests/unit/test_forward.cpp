// test_forward.cpp - the answer cache and forwarding path against a fake upstream resolver on loopback.
#include "dns_core.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr const char *kUpstreamAddress = "127.0.0.2";
constexpr const char *kForeignAddress = "127.0.0.3";  // same port, another address
constexpr const char *kSilentAddress = "127.0.0.4";
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassCh = 3;

void put_u16(bytes &b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}
void put_u32(bytes &b, uint32_t v) {
    put_u16(b, static_cast<uint16_t>(v >> 16));
    put_u16(b, static_cast<uint16_t>(v & 0xFFFF));
}
void put_name(bytes &b, const std::string &name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
}
uint16_t get_u16(const bytes &b, size_t at) {
    return static_cast<uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

bytes make_query(uint16_t id, const std::string &name, uint16_t qtype = kTypeA,
                 uint16_t qclass = kClassIn) {
    bytes q;
    put_u16(q, id);
    put_u16(q, kFlagRd);
    put_u16(q, 1);
    put_u16(q, 0);
    put_u16(q, 0);
    put_u16(q, 0);
    put_name(q, name);
    put_u16(q, qtype);
    put_u16(q, qclass);
    return q;
}

// How the fake writes the first answer record's owner and TTL.
struct answer_shape {
    bool compressed = true;  // owner as a pointer to the question name
    uint32_t ttl = 300;
    uint8_t last_octet = 1;  // of the 192.0.2.x address, to tell replies apart
};

// A reply to `query` as an upstream would send it: the query's ID and
// question, flags QR RD RA, one A record.
bytes make_reply(const bytes &query, answer_shape shape = {}) {
    dns_question q{};
    EXPECT_EQ(dns_parse_question(query.data(), static_cast<int32_t>(query.size()), &q), 0);
    bytes r(query.begin(), query.begin() + q.end);
    r[2] = 0x81;
    r[3] = 0x80;
    r[7] = 1;  // ANCOUNT
    if (shape.compressed) {
        put_u16(r, 0xC00C);
    } else {
        put_name(r, q.name);
    }
    put_u16(r, kTypeA);
    put_u16(r, kClassIn);
    put_u32(r, shape.ttl);
    put_u16(r, 4);
    r.insert(r.end(), {192, 0, 2, shape.last_octet});
    return r;
}

int bound_udp_socket(const char *address, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << address << ":" << port;
    return fd;
}

uint16_t local_port(int fd) {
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

std::vector<datagram> answer_with(const bytes &reply) { return {{sender::upstream, reply}}; }

void use_upstreams(const std::vector<const char *> &addresses, uint16_t port) {
    g_upstream_count.store(0);
    for (size_t i = 0; i < addresses.size(); ++i) {
        in_addr a{};
        inet_pton(AF_INET, addresses[i], &a);
        g_upstreams[i].store(a.s_addr, std::memory_order_relaxed);
    }
    g_upstream_port.store(port);
    g_upstream_count.store(static_cast<int32_t>(addresses.size()), std::memory_order_release);
}

struct forward_result {
    int32_t len;
    bytes reply;
    query_outcome outcome;
};

forward_result forward(const bytes &query, int32_t reply_cap = kMessageCap) {
    const auto len = static_cast<int32_t>(query.size());
    bytes reply(static_cast<size_t>(reply_cap));
    query_outcome outcome = query_outcome::local;  // never set by this path
    const int32_t n = forward_query(query.data(), len, reply.data(), reply_cap, &outcome);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {n, reply, outcome};
}

bytes with_id(bytes message, uint16_t id) {
    message[0] = static_cast<uint8_t>(id >> 8);
    message[1] = static_cast<uint8_t>(id & 0xFF);
    return message;
}

// A cache key in dotted text, for readable expectations: labels joined by
// ".", any byte outside a-z0-9- shown as \DDD.
std::string key_text(const cache_entry &entry) {
    std::string out;
    int32_t at = 0;
    while (at < entry.key_len && entry.key[at] != 0) {
        if (!out.empty()) out += '.';
        const int32_t n = entry.key[at];
        for (int32_t i = 1; i <= n && at + i < entry.key_len; ++i) {
            const auto c = static_cast<char>(entry.key[at + i]);
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
                out += c;
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\%03u", static_cast<unsigned>(entry.key[at + i]));
                out += esc;
            }
        }
        at += 1 + n;
    }
    return out;
}

void set_key(cache_entry &entry, const std::string &name) {
    bytes wire;
    put_name(wire, name);
    std::memcpy(entry.key, wire.data(), wire.size());
    entry.key_len = static_cast<int32_t>(wire.size());
}

int32_t cache_count() {
    std::lock_guard lock(g_cache_lock);
    return g_cache_count;
}

void clear_cache() {
    std::lock_guard lock(g_cache_lock);
    g_cache_count = 0;
}

uint64_t count_of(const std::atomic<uint64_t> &counter) { return counter.load(); }

// Fresh counters and an empty cache, also when all tests share a process.
class ForwardState : public ::testing::Test {
protected:
    void SetUp() override {
        clear_cache();
        for (std::atomic<uint64_t> *c : {&g_stats.forwarded, &g_stats.cache_hits, &g_stats.failures}) {
            c->store(0);
        }
        g_default_ttl.store(60);
        g_upstream_count.store(0);
    }
};

using ForwardingWithoutUpstreams = ForwardState;
using BuiltReplies = ForwardState;
using ForwardingToSilentUpstreams = ForwardState;

// One upstream that answers every query with make_reply.
class Forwarding : public ForwardState {
protected:
    void SetUp() override {
        ForwardState::SetUp();
        upstream_ = std::make_unique<fake_upstream>(
            kUpstreamAddress, 0, [](const bytes &q) { return answer_with(make_reply(q)); });
        use_upstreams({kUpstreamAddress}, upstream_->port());
    }
    std::unique_ptr<fake_upstream> upstream_;
};

TEST_F(ForwardingWithoutUpstreams, GivesServfailWithoutRaAndCachesNothing) {
    g_upstream_count.store(0);
    const bytes query = make_query(0xBEEF, "outside.example");
    const forward_result r = forward(query);
    ASSERT_EQ(r.len, static_cast<int32_t>(query.size()));
    EXPECT_EQ(get_u16(r.reply, 0), 0xBEEF);
    EXPECT_EQ(get_u16(r.reply, 2), 0x8102) << "QR, RD copied, no AA, no RA, SERVFAIL";
    EXPECT_EQ(bytes(r.reply.begin() + 4, r.reply.end()), bytes(query.begin() + 4, query.end()));
    EXPECT_EQ(r.outcome, query_outcome::servfail);
    EXPECT_EQ(count_of(g_stats.failures), 1u);
    EXPECT_EQ(cache_count(), 0);
}

TEST_F(BuiltReplies, CarryRaOnceUpstreamsAreConfigured) {
    const bytes query = make_query(0x0102, "x.example");
    for (int32_t upstreams : {0, 1}) {
        SCOPED_TRACE(upstreams);
        g_upstream_count.store(upstreams, std::memory_order_release);
        uint8_t reply[kMessageCap];
        const auto len = static_cast<int32_t>(query.size());
        ASSERT_GT(dns_build_servfail(query.data(), len, reply, sizeof reply), 0);
        EXPECT_EQ(read_u16(reply + 2), upstreams ? 0x8182 : 0x8102);
        ASSERT_EQ(dns_build_formerr(query.data(), len, reply, sizeof reply), 12);
        EXPECT_EQ(read_u16(reply + 2), upstreams ? 0x8181 : 0x8101);
    }
}

TEST_F(Forwarding, SendsUnderANewIdAndReturnsTheReplyUnderTheClientId) {
    // The upstream's flags (AA, TC, RCODE) and records come back unchanged.
    upstream_.reset();
    upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [](const bytes &q) {
        bytes reply = make_reply(q);
        reply[2] = 0x87;  // QR AA TC RD
        reply[3] = 0x83;  // RA NXDOMAIN
        return answer_with(reply);
    });
    use_upstreams({kUpstreamAddress}, upstream_->port());

    const bytes query = make_query(0xBEEF, "WWW.Example.COM");
    const forward_result r = forward(query);

    const std::vector<received_query> got = upstream_->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bytes(got[0].data.begin() + 2, got[0].data.end()),
              bytes(query.begin() + 2, query.end()))
        << "the query goes out as sent but for its ID";
    EXPECT_GE(got[0].source_port, 1024);

    bytes upstream_reply = make_reply(got[0].data);
    upstream_reply[2] = 0x87;
    upstream_reply[3] = 0x83;
    EXPECT_EQ(r.reply, with_id(upstream_reply, 0xBEEF));
    EXPECT_EQ(r.outcome, query_outcome::forwarded);
    EXPECT_EQ(count_of(g_stats.forwarded), 1u);
    EXPECT_EQ(count_of(g_stats.failures), 0u);

    EXPECT_EQ(cache_count(), 0) << "a reply with TC goes to the client but is never cached";
}

TEST_F(Forwarding, StoresTheReplyUnderTheQuestionInWireForm) {
    const forward_result r = forward(make_query(0xBEEF, "WWW.Example.COM"));
    ASSERT_GT(r.len, 0);
    std::lock_guard lock(g_cache_lock);
    ASSERT_EQ(g_cache_count, 1);
    const cache_entry &entry = g_cache[0];
    EXPECT_EQ(key_text(entry), "www.example.com");
    EXPECT_EQ(entry.qtype, kTypeA);
    EXPECT_EQ(entry.qclass, kClassIn);
    EXPECT_EQ(bytes(entry.reply, entry.reply + entry.reply_len), r.reply);
}

TEST_F(Forwarding, DropsUnacceptableDatagramsAndTakesTheGoodReplyAfterThem) {
    struct Case {
        const char *what;
        std::function<datagram(const bytes &query)> bad;
    };
    const answer_shape wrong{.last_octet = 66};
    const Case cases[] = {
        {"from another address",
         [&](const bytes &q) { return datagram{sender::other_address, make_reply(q, wrong)}; }},
        {"from another port",
         [&](const bytes &q) { return datagram{sender::other_port, make_reply(q, wrong)}; }},
        {"shorter than a header",
         [&](const bytes &q) {
             bytes r = make_reply(q, wrong);
             r.resize(11);
             return datagram{sender::upstream, r};
         }},
        {"without QR",
         [&](const bytes &q) {
             bytes r = make_reply(q, wrong);
             r[2] &= 0x7F;
             return datagram{sender::upstream, r};
         }},
        {"with another ID",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(q, wrong), static_cast<uint16_t>(get_u16(q, 0) + 1))};
         }},
        {"for another name",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(make_query(0, "evil.example"), wrong), get_u16(q, 0))};
         }},
        {"for another QTYPE",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(make_query(0, "good.example", kTypeAaaa), wrong),
                                     get_u16(q, 0))};
         }},
        {"for another QCLASS",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(make_query(0, "good.example", kTypeA, kClassCh), wrong),
                                     get_u16(q, 0))};
         }},
        {"with a question that does not parse",
         [&](const bytes &q) {
             bytes r(q.begin(), q.begin() + 14);
             r[2] = 0x81;
             return datagram{sender::upstream, r};
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_cache();
        upstream_.reset();
        upstream_ = std::make_unique<fake_upstream>(
            kUpstreamAddress, 0,
            [&](const bytes &q) {
                return std::vector<datagram>{c.bad(q), {sender::upstream, make_reply(q)}};
            },
            kForeignAddress);
        use_upstreams({kUpstreamAddress}, upstream_->port());

        const forward_result r = forward(make_query(0x4242, "good.example"));
        const std::vector<received_query> got = upstream_->received();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(r.reply, with_id(make_reply(got[0].data), 0x4242));
    }
}

TEST_F(Forwarding, AcceptsTheQuestionRepeatedInAnotherLetterCase) {
    upstream_.reset();
    upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [](const bytes &q) {
        return answer_with(with_id(make_reply(make_query(0, "MiXeD.ExAmPlE")), get_u16(q, 0)));
    });
    use_upstreams({kUpstreamAddress}, upstream_->port());
    const forward_result r = forward(make_query(7, "mixed.example"));
    EXPECT_EQ(r.reply, with_id(make_reply(make_query(0, "MiXeD.ExAmPlE")), 7));
}

TEST_F(Forwarding, CacheServesTheSameQuestionUnderTheSecondClientId) {
    const forward_result first = forward(make_query(0x1111, "cached.example"));
    ASSERT_GT(first.len, 0);
    int64_t expires = 0;
    {
        std::lock_guard lock(g_cache_lock);
        expires = g_cache[0].expires;
    }

    const forward_result second = forward(make_query(0x2222, "CACHED.example"));
    EXPECT_EQ(second.reply, with_id(first.reply, 0x2222));
    EXPECT_EQ(second.outcome, query_outcome::forwarded);
    EXPECT_EQ(count_of(g_stats.cache_hits), 1u);
    EXPECT_EQ(count_of(g_stats.forwarded), 1u);

    // Another QTYPE or QCLASS is another key. Their forwarding also shows
    // that the cache hit sent nothing: the upstream sees queries in order.
    EXPECT_GT(forward(make_query(0x3333, "cached.example", kTypeTxt)).len, 0);
    EXPECT_GT(forward(make_query(0x4444, "cached.example", kTypeA, kClassCh)).len, 0);
    const std::vector<received_query> got = upstream_->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(get_u16(got[1].data, got[1].data.size() - 4), kTypeTxt);
    EXPECT_EQ(get_u16(got[2].data, got[2].data.size() - 2), kClassCh);
    EXPECT_EQ(count_of(g_stats.cache_hits), 1u);
    EXPECT_EQ(count_of(g_stats.forwarded), 3u);

    std::lock_guard lock(g_cache_lock);
    EXPECT_EQ(g_cache_count, 3);
    EXPECT_EQ(g_cache[0].expires, expires) << "serving an entry does not change it";
    EXPECT_EQ(get_u16(bytes(g_cache[0].reply, g_cache[0].reply + 2), 0), 0x1111);
}

TEST_F(Forwarding, CacheHitTooLargeForTheBufferIsNotServed) {
    const forward_result first = forward(make_query(1, "big.example"));
    ASSERT_GT(first.len, 0);
    const forward_result small = forward(make_query(2, "big.example"), first.len - 1);
    // Not copied past the buffer; forwarding needs a full buffer, so SERVFAIL.
    EXPECT_EQ(get_u16(small.reply, 2) & 0x000F, kRcodeServFail);
    EXPECT_EQ(upstream_->received().size(), 1u);
}

TEST_F(Forwarding, ExpiredEntryIsRemovedAndTheQuestionForwardedAgain) {
    ASSERT_GT(forward(make_query(1, "first.example")).len, 0);
    ASSERT_GT(forward(make_query(2, "second.example")).len, 0);
    {
        std::lock_guard lock(g_cache_lock);
        g_cache[0].expires = std::time(nullptr);  // serves only while now < expires
    }
    const int64_t before = std::time(nullptr);
    const forward_result again = forward(make_query(3, "first.example"));
    ASSERT_GT(again.len, 0);
    EXPECT_EQ(upstream_->received().size(), 3u);
    EXPECT_EQ(count_of(g_stats.cache_hits), 0u);

    std::lock_guard lock(g_cache_lock);
    ASSERT_EQ(g_cache_count, 2);
    EXPECT_EQ(key_text(g_cache[0]), "second.example") << "the last entry filled the gap";
    EXPECT_EQ(key_text(g_cache[1]), "first.example");
    EXPECT_GE(g_cache[1].expires, before + 300);
}

TEST_F(Forwarding, FullCacheEvictsTheEntryThatExpiresFirst) {
    const int64_t now = std::time(nullptr);
    {
        std::lock_guard lock(g_cache_lock);
        for (int32_t i = 0; i < kCacheSlots; ++i) {
            cache_entry &e = g_cache[static_cast<size_t>(i)];
            set_key(e, "filler" + std::to_string(i));
            e.qtype = kTypeA;
            e.qclass = kClassIn;
            e.reply_len = 12;
            e.expires = now + 1000 + i;
        }
        g_cache[5].expires = now + 10;  // the smallest, twice: the lower index goes
        g_cache[9].expires = now + 10;
        g_cache_count = kCacheSlots;
    }
    ASSERT_GT(forward(make_query(1, "newcomer.example")).len, 0);

    std::lock_guard lock(g_cache_lock);
    EXPECT_EQ(g_cache_count, kCacheSlots);
    EXPECT_EQ(key_text(g_cache[5]), "filler1023");
    EXPECT_EQ(key_text(g_cache[9]), "filler9");
    EXPECT_EQ(key_text(g_cache[kCacheSlots - 1]), "newcomer.example");
}

TEST_F(Forwarding, CachedTtlComesFromTheFirstAnswerOrTheDefault) {
    constexpr int32_t kDefault = 45;
    struct Case {
        const char *what;
        std::function<bytes(const bytes &query)> reply;
        int64_t ttl;
    };
    const Case cases[] = {
        {"compressed owner, TTL 300", [](const bytes &q) { return make_reply(q); }, 300},
        {"uncompressed owner, TTL 300",
         [](const bytes &q) { return make_reply(q, {.compressed = false}); }, 300},
        {"TTL 0 keeps the default",
         [](const bytes &q) { return make_reply(q, {.ttl = 0}); }, kDefault},
        {"TTL with the top bit set counts as 0",
         [](const bytes &q) { return make_reply(q, {.ttl = 0x80000000u}); }, kDefault},
        {"NXDOMAIN without answers keeps the default",
         [](const bytes &q) {
             dns_question parsed{};
             dns_parse_question(q.data(), static_cast<int32_t>(q.size()), &parsed);
             bytes r(q.begin(), q.begin() + parsed.end);
             r[2] = 0x81;
             r[3] = 0x83;
             return r;
         },
         kDefault},
        {"answer cut before its TTL keeps the default",
         [](const bytes &q) {
             bytes r = make_reply(q);
             r.resize(r.size() - 7);  // owner, TYPE, CLASS and 3 bytes of the TTL
             return r;
         },
         kDefault},
        {"owner pointer out of the message keeps the default",
         [](const bytes &q) {
             bytes r = make_reply(q);
             const size_t owner = r.size() - 16;
             r[owner] = 0xC3;
             r[owner + 1] = 0xFF;
             return r;
         },
         kDefault},
        {"ANCOUNT 0 with a record present keeps the default",
         [](const bytes &q) {
             bytes r = make_reply(q);
             r[7] = 0;
             return r;
         },
         kDefault},
    };
    g_default_ttl.store(kDefault);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_cache();
        upstream_.reset();
        upstream_ = std::make_unique<fake_upstream>(
            kUpstreamAddress, 0, [&](const bytes &q) { return answer_with(c.reply(q)); });
        use_upstreams({kUpstreamAddress}, upstream_->port());

        const int64_t before = std::time(nullptr);
        ASSERT_GT(forward(make_query(9, "ttl.example")).len, 0);
        const int64_t after = std::time(nullptr);
        std::lock_guard lock(g_cache_lock);
        ASSERT_EQ(g_cache_count, 1);
        EXPECT_GE(g_cache[0].expires, before + c.ttl);
        EXPECT_LE(g_cache[0].expires, after + c.ttl);
    }
}

TEST_F(Forwarding, ReplyLongerThanACacheSlotIsReturnedButNotCached) {
    upstream_.reset();
    upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [](const bytes &q) {
        bytes r = make_reply(q);
        r.resize(5000, 0xAB);  // trailing bytes beyond the records
        return answer_with(r);
    });
    use_upstreams({kUpstreamAddress}, upstream_->port());
    // The fake reads at most 4096 bytes of the query, which is enough here.
    const forward_result r = forward(make_query(5, "huge.example"), 8192);
    EXPECT_EQ(r.len, 5000);
    EXPECT_EQ(r.outcome, query_outcome::forwarded);
    EXPECT_EQ(cache_count(), 0);
}

TEST_F(Forwarding, ReplyBufferBelow4096SkipsTheUpstreams) {
    const forward_result r = forward(make_query(0xABCD, "small.example"), kMessageCap - 1);
    EXPECT_EQ(get_u16(r.reply, 2), 0x8182) << "SERVFAIL with RD and RA";
    EXPECT_EQ(r.outcome, query_outcome::servfail);
    EXPECT_EQ(count_of(g_stats.failures), 1u);
    // The upstream handles datagrams in order: this one shows none came before.
    ASSERT_GT(forward(make_query(1, "marker.example")).len, 0);
    const std::vector<received_query> got = upstream_->received();
    ASSERT_EQ(got.size(), 1u);
    const bytes marker = make_query(1, "marker.example");
    EXPECT_EQ(bytes(got[0].data.begin() + 2, got[0].data.end()), bytes(marker.begin() + 2, marker.end()));
}

// Server threads share the cache: every query gets a whole reply under its
// own ID, and each one is either a hit or a forward.
TEST_F(Forwarding, ConcurrentQueriesShareTheCacheSafely) {
    constexpr int kThreads = 4;
    constexpr int kQueriesPerThread = 25;
    std::atomic<int> bad_replies{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &bad_replies] {
            for (int i = 0; i < kQueriesPerThread; ++i) {
                const auto id = static_cast<uint16_t>(t * 1000 + i);
                const bytes query = make_query(id, "shared" + std::to_string(i % 5) + ".example");
                uint8_t reply[kMessageCap];
                const int32_t n = forward_query(query.data(), static_cast<int32_t>(query.size()),
                                                reply, sizeof reply, nullptr);
                if (n != static_cast<int32_t>(query.size()) + 16 || read_u16(reply) != id) {
                    ++bad_replies;
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(bad_replies.load(), 0);
    EXPECT_EQ(count_of(g_stats.forwarded) + count_of(g_stats.cache_hits),
              static_cast<uint64_t>(kThreads * kQueriesPerThread));
    EXPECT_EQ(count_of(g_stats.failures), 0u);
}

// These two wait out the 3-second receive time-out of a silent upstream.
TEST_F(Forwarding, SilentUpstreamIsGivenUpAndTheNextOneAsked) {
    fake_upstream silent(kSilentAddress, upstream_->port(),
                         [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kSilentAddress, kUpstreamAddress}, upstream_->port());
    const forward_result r = forward(make_query(0x5151, "slow.example"));
    EXPECT_EQ(r.outcome, query_outcome::forwarded);
    EXPECT_EQ(get_u16(r.reply, 0), 0x5151);
    EXPECT_EQ(silent.received().size(), 1u);
    EXPECT_EQ(upstream_->received().size(), 1u);
    EXPECT_EQ(count_of(g_stats.forwarded), 1u);
    EXPECT_EQ(count_of(g_stats.failures), 0u);
}

TEST_F(ForwardingToSilentUpstreams, EndsInServfailWithRa) {
    fake_upstream silent(kSilentAddress, 0, [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kSilentAddress}, silent.port());
    const bytes query = make_query(0x6161, "nobody.example");
    const forward_result r = forward(query);
    ASSERT_EQ(r.len, static_cast<int32_t>(query.size()));
    EXPECT_EQ(get_u16(r.reply, 0), 0x6161);
    EXPECT_EQ(get_u16(r.reply, 2), 0x8182);
    EXPECT_EQ(r.outcome, query_outcome::servfail);
    EXPECT_EQ(count_of(g_stats.failures), 1u);
    EXPECT_EQ(count_of(g_stats.forwarded), 0u);
    EXPECT_EQ(cache_count(), 0);
}

TEST(QvRand32, GivesBitsAcrossTheWholeWord) {
    uint32_t any = 0;
    uint32_t all = 0xFFFFFFFFu;
    for (int i = 0; i < 64; ++i) {
        const uint32_t v = qv_rand32();
        any |= v;
        all &= v;
    }
    EXPECT_EQ(any, 0xFFFFFFFFu);
    EXPECT_EQ(all, 0u);
}

}  // namespace
