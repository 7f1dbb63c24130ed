// test_resolve.cpp - dns_resolve against a fake DNS server on loopback that answers with crafted replies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "quorvane_dns.h"

namespace {

using bytes = std::vector<uint8_t>;

// Builds DNS messages byte by byte, so a reply can be as broken as a case needs.
struct wire {
    // Left public so that a chain of calls can end in .b and hand over the finished bytes.
    bytes b;

    // Every writer returns the object itself, so a message reads as one chain in wire order. The
    // wider ones go through this one, high byte first: u16(0x8180) appends 81 80.
    wire &u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    wire &u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    wire &u32(uint32_t v) { return u16(static_cast<uint16_t>(v >> 16)).u16(static_cast<uint16_t>(v)); }
    wire &raw(const bytes &more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    // An uncompressed name, labels as written (case kept).
    wire &name(const std::string &dotted) {
        // Each turn writes one length byte and the label up to the next dot. A final dot leaves
        // start at the end of the text, so "a.b." and "a.b" both give 1 a 1 b 0. Label lengths are
        // not checked here; the caller keeps them to 63.
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos) dot = dotted.size();
            u8(static_cast<uint8_t>(dot - start));
            for (size_t i = start; i < dot; ++i) u8(static_cast<uint8_t>(dotted[i]));
            start = dot + 1;
        }
        return u8(0);
    }
    // The two top bits mark a pointer and the offset counts from the start of the message, so
    // offset 12 gives C0 0C.
    wire &pointer(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
    // TYPE, CLASS IN, TTL, RDLENGTH and RDATA after an owner already written.
    wire &rr_tail(uint16_t type, uint32_t ttl, const bytes &rdata) {
        // RDLENGTH is taken from the data and so agrees with it. Cases that need a wrong length or
        // a record cut short write the fields one by one instead.
        return u16(type).u16(1).u32(ttl).u16(static_cast<uint16_t>(rdata.size())).raw(rdata);
    }
};

bytes name_bytes(const std::string &dotted) { return wire{}.name(dotted).b; }

// The owner of most records: a pointer to the question name at offset 12.
bytes rr_at_question(uint16_t type, uint32_t ttl, const bytes &rdata) {
    // This holds only if a name really starts right behind the 12-byte header, from the echoed
    // question or from a body that begins with one.
    return wire{}.pointer(12).rr_tail(type, ttl, rdata).b;
}

bytes rr_named(const std::string &owner, uint16_t type, uint32_t ttl, const bytes &rdata) {
    return wire{}.name(owner).rr_tail(type, ttl, rdata).b;
}

const bytes kAddr1{192, 0, 2, 1};
const bytes kAddr6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct canned_reply {
    bytes message;
    // When set, the reply leaves through the server's second socket, so its source port is not the
    // one the query went to.
    bool from_other_port = false;
};

using responder = std::function<std::vector<canned_reply>(const bytes &query)>;

// A UDP DNS server on 127.0.0.1 at an ephemeral port (or a given one) that
// records every query and answers it with what the responder builds. A
// second socket lets a reply come from another port.
class fake_dns_server {
public:
    explicit fake_dns_server(responder respond, uint16_t port = 0)
        : respond_(std::move(respond)), fd_(bound_socket(port)), other_fd_(bound_socket(0)) {
        // If either socket could not be bound, port_ stays 0 and no thread starts; ok() reports
        // this, so a test checks it before using the server.
        if (fd_ < 0 || other_fd_ < 0) return;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        // With port 0 the kernel picks a free port at bind, and this is how the number is learned.
        // It is stored before the thread starts, so port() needs no lock.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~fake_dns_server() {
        // The order matters: the flag is set before the receive is woken, so the loop ends instead
        // of waiting again, and the sockets are closed after the join, when the thread can no
        // longer use them. A server that never started has no thread to join.
        stop_.store(true);
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // wakes the blocked receive
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        if (other_fd_ >= 0) close(other_fd_);
    }
    // The thread holds this object's address and the object owns two descriptors, so a copy would
    // share both.
    fake_dns_server(const fake_dns_server &) = delete;
    fake_dns_server &operator=(const fake_dns_server &) = delete;

    bool ok() const { return port_ != 0; }
    int port() const { return port_; }
    std::vector<bytes> queries() {
        // The serving thread appends to the list while a test may be reading, so the caller gets a
        // copy made under the lock.
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    static int bound_socket(uint16_t port) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        // Loopback only, so nothing outside the host can reach the test server.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // A failed bind gives the descriptor back here, since the caller sees just -1 and has
            // nothing to close.
            close(fd);
            return -1;
        }
        return fd;
    }

    void serve() {
        uint8_t buf[kMessageCap];
        while (!stop_.load()) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
            // The woken receive ends the loop here, through its result or the flag. An empty
            // datagram would end it as well.
            if (n <= 0 || stop_.load()) break;
            const bytes query(buf, buf + n);
            {
                // The query is recorded before any reply goes out, so a test whose dns_resolve has
                // returned with a reply finds it in queries(). The lock is released before the
                // responder runs.
                std::lock_guard lock(mutex_);
                queries_.push_back(query);
            }
            // The responder runs on the server's thread, and its replies are sent in list order.
            // An empty list means silence, which the timeout tests use.
            for (const auto &reply : respond_(query)) {
                sendto(reply.from_other_port ? other_fd_ : fd_, reply.message.data(),
                       reply.message.size(), 0, reinterpret_cast<sockaddr *>(&from), from_len);
            }
        }
    }

    responder respond_;
    int fd_;
    int other_fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<bytes> queries_;
    std::thread thread_;
};

uint16_t query_id(const bytes &query) {
    // The ID is the first two bytes, high byte first; a query too short to have one counts as 0.
    return static_cast<uint16_t>(query.size() >= 2 ? (query[0] << 8) | query[1] : 0);
}

// A reply with the query's ID and the given header fields, then the query's
// own question (when echo_question) and the body.
bytes make_reply(const bytes &query, uint16_t flags, uint16_t ancount, bool echo_question,
                 const bytes &body) {
    wire w;
    // QDCOUNT is 1 even when the question is not echoed. The body then has to bring its own
    // question, or the reply is broken on purpose. ANCOUNT is likewise whatever the case asks for,
    // not what the body holds.
    w.u16(query_id(query)).u16(flags).u16(1).u16(ancount).u16(0).u16(0);
    // Everything after the header is copied, which is exactly the question because the query
    // carries nothing behind it.
    if (echo_question && query.size() > 12) w.raw(bytes(query.begin() + 12, query.end()));
    return w.raw(body).b;
}

std::string resolve_text(const char *name, const char *server, int port) {
    const char *text = dns_resolve(name, server, port);
    // Building a std::string from a null pointer is undefined, so a failed call becomes a text
    // that a mismatch can print.
    return text != nullptr ? text : "(null)";
}

class Resolve : public ::testing::Test {
protected:
    // dns_resolve gives null until dns_init has run, so every test on this fixture starts
    // initialised.
    void SetUp() override { ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0); }
    void TearDown() override { dns_shutdown(); }
};

struct reply_case {
    const char *what;
    uint16_t flags;
    uint16_t ancount;
    bool echo_question;
    bytes body;
    std::string expected;
};

bytes concat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The object expected for the record `a` below; several cases combine it, so its field order and
// spacing are those of the real output.
const std::string kA = "{\"name\":\"www.example\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":300}";

TEST_F(Resolve, ReportsTheAnswerSectionOfCraftedReplies) {
    const bytes a = rr_at_question(kTypeA, 300, kAddr1);
    // The CNAME target "alias" + pointer to the question name at offset 12.
    const bytes cname_rdata = concat({{5, 'a', 'l', 'i', 'a', 's'}, {0xC0, 0x0C}});
    // Flags 0x8180 are QR, RD and RA, and the low four bits are the RCODE, so 0x8183 is NXDOMAIN.
    // What a bad record does depends on whether the next one can be found. A bad owner, cut fixed
    // fields or RDATA past the end stop the walk. A CNAME target that points to offset 255 of a
    // 59-byte reply costs only that record, since RDLENGTH still leads to the next.
    const reply_case cases[] = {
        {"A record whose owner is a pointer", 0x8180, 1, true, a,
         "{\"status\":\"NOERROR\",\"answers\":[" + kA + "]}"},
        {"CNAME, unknown type, A: two objects and one comma", 0x8180, 3, true,
         concat({rr_at_question(kTypeCname, 60, name_bytes("host.example")),
                 rr_at_question(16, 60, {3, 't', 'x', 't'}),
                 rr_named("host.example", kTypeA, 300, kAddr1)}),
         "{\"status\":\"NOERROR\",\"answers\":[{\"name\":\"www.example\",\"type\":\"CNAME\","
         "\"value\":\"host.example\",\"ttl\":60},{\"name\":\"host.example\",\"type\":\"A\","
         "\"value\":\"192.0.2.1\",\"ttl\":300}]}"},
        {"CNAME target through a pointer", 0x8180, 1, true,
         rr_at_question(kTypeCname, 7, cname_rdata),
         "{\"status\":\"NOERROR\",\"answers\":[{\"name\":\"www.example\",\"type\":\"CNAME\","
         "\"value\":\"alias.www.example\",\"ttl\":7}]}"},
        {"A of 6 bytes and AAAA of 4 give nothing; the walk goes on", 0x8180, 3, true,
         concat({rr_at_question(kTypeA, 1, {192, 0, 2, 1, 0, 0}),
                 rr_at_question(kTypeAaaa, 1, kAddr1), rr_at_question(kTypeAaaa, 2, kAddr6)}),
         "{\"status\":\"NOERROR\",\"answers\":[{\"name\":\"www.example\",\"type\":\"AAAA\","
         "\"value\":\"2001:db8::1\",\"ttl\":2}]}"},
        {"owner names come out lower case; TTL unsigned", 0x8180, 1, true,
         rr_named("WWW.Example", kTypeA, 4294967295u, kAddr1),
         "{\"status\":\"NOERROR\",\"answers\":[{\"name\":\"www.example\",\"type\":\"A\","
         "\"value\":\"192.0.2.1\",\"ttl\":4294967295}]}"},
        {"ANCOUNT 5 with two records present", 0x8180, 5, true, concat({a, a}),
         "{\"status\":\"NOERROR\",\"answers\":[" + kA + "," + kA + "]}"},
        {"ANCOUNT 1 with two records present", 0x8180, 1, true, concat({a, a}),
         "{\"status\":\"NOERROR\",\"answers\":[" + kA + "]}"},
        {"ANCOUNT 0 ignores records present", 0x8180, 0, true, a,
         "{\"status\":\"NOERROR\",\"answers\":[]}"},
        {"RDATA running past the reply ends the walk", 0x8180, 2, true,
         concat({a, wire{}.pointer(12).u16(kTypeA).u16(1).u32(1).u16(4).u8(192).u8(0).b}),
         "{\"status\":\"NOERROR\",\"answers\":[" + kA + "]}"},
        {"fixed fields cut short end the walk", 0x8180, 2, true,
         concat({a, wire{}.pointer(12).u16(kTypeA).u16(1).u8(0).b}),
         "{\"status\":\"NOERROR\",\"answers\":[" + kA + "]}"},
        {"owner pointer outside the reply ends the walk", 0x8180, 2, true,
         concat({wire{}.pointer(0x3FFF).rr_tail(kTypeA, 1, kAddr1).b, a}),
         "{\"status\":\"NOERROR\",\"answers\":[]}"},
        {"CNAME target that does not decode is skipped", 0x8180, 2, true,
         concat({rr_at_question(kTypeCname, 1, {0xC0, 0xFF}), a}),
         "{\"status\":\"NOERROR\",\"answers\":[" + kA + "]}"},
        {"header only: no question, no answers", 0x8180, 1, false, {},
         "{\"status\":\"NOERROR\",\"answers\":[]}"},
        {"question that ends the reply", 0x8180, 1, true, {},
         "{\"status\":\"NOERROR\",\"answers\":[]}"},
        {"NXDOMAIN without answers", 0x8183, 0, true, {},
         "{\"status\":\"NXDOMAIN\",\"answers\":[]}"},
        {"SERVFAIL", 0x8182, 0, true, {}, "{\"status\":\"SERVFAIL\",\"answers\":[]}"},
        {"RCODE 5 is ERROR and keeps its records", 0x8185, 1, true, a,
         "{\"status\":\"ERROR\",\"answers\":[" + kA + "]}"},
        {"FORMERR is ERROR", 0x8181, 0, true, {}, "{\"status\":\"ERROR\",\"answers\":[]}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case keeps replies from one case out of the next. The responder
        // refers to c, and the server is destroyed, its thread joined, before the loop moves on.
        fake_dns_server server([&](const bytes &query) {
            return std::vector<canned_reply>{
                {make_reply(query, c.flags, c.ancount, c.echo_question, c.body)}};
        });
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(resolve_text("www.example", "127.0.0.1", server.port()), c.expected);
    }
}

// The query is one A question with RD set, the name sent as written; a
// trailing dot changes nothing.
TEST_F(Resolve, SendsOneAQueryWithRecursionDesired) {
    fake_dns_server server([](const bytes &query) {
        return std::vector<canned_reply>{{make_reply(query, 0x8180, 0, true, {})}};
    });
    ASSERT_TRUE(server.ok());
    // The two calls cover both ways to leave the address out, null and empty, along with the name
    // with and without its final dot.
    ASSERT_NE(dns_resolve("WWW.Example", nullptr, server.port()), nullptr);
    ASSERT_NE(dns_resolve("WWW.Example.", "", server.port()), nullptr);
    const auto queries = server.queries();
    ASSERT_EQ(queries.size(), 2u);
    // The expected bytes start after the ID, which the test does not predict: flags with RD alone,
    // one question, three zero counts, the name in its own case, then type A and class IN.
    const bytes expected_tail =
        wire{}.u16(0x0100).u16(1).u16(0).u16(0).u16(0).name("WWW.Example").u16(1).u16(1).b;
    for (const auto &query : queries) {
        ASSERT_GE(query.size(), 2u);
        EXPECT_EQ(bytes(query.begin() + 2, query.end()), expected_tail);
    }
}

TEST_F(Resolve, UnacceptableRepliesGiveNull) {
    const bytes good_tail = rr_at_question(kTypeA, 300, kAddr1);
    struct null_case {
        const char *what;
        std::function<std::vector<canned_reply>(const bytes &)> respond;
        int err;
    };
    const null_case cases[] = {
        {"another ID",
         [&](const bytes &q) {
             bytes r = make_reply(q, 0x8180, 1, true, good_tail);
             // Flipping the lowest bit of the ID leaves a reply that is right in every other
             // respect, so the ID alone can be the ground for refusal.
             r[1] ^= 0x01;
             return std::vector<canned_reply>{{r}};
         },
         EPROTO},
        {"another source port: never handed over, so the wait runs out",
         [&](const bytes &q) {
             return std::vector<canned_reply>{{make_reply(q, 0x8180, 1, true, good_tail), true}};
         },
         ETIMEDOUT},
        {"shorter than a header",
         [&](const bytes &q) {
             // The five bytes are the start of the query and so carry the right ID; the length is
             // what makes the reply unusable.
             return std::vector<canned_reply>{{bytes(q.begin(), q.begin() + 5)}};
         },
         EPROTO},
        {"empty datagram", [&](const bytes &) { return std::vector<canned_reply>{{bytes{}}}; },
         EPROTO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_dns_server server(c.respond);
        ASSERT_TRUE(server.ok());
        // Cleared first, so that a value left by an earlier call cannot satisfy the check below.
        errno = 0;
        EXPECT_EQ(dns_resolve("www.example", "127.0.0.1", server.port()), nullptr);
        EXPECT_EQ(errno, c.err);
        // One query per call: a refused reply or a timeout does not make the resolver send again.
        EXPECT_EQ(server.queries().size(), 1u);
    }
}

// A datagram from another port never reaches the connected socket: the real
// reply behind it is the one taken.
TEST_F(Resolve, ForgedReplyFromAnotherPortIsPassedOver) {
    const bytes good_tail = rr_at_question(kTypeA, 300, kAddr1);
    fake_dns_server server([&](const bytes &q) {
        // The forged reply has the right ID and question and differs only in source port and
        // address. It is sent first, so a resolver that took whatever came first would report
        // 203.0.113.6.
        bytes forged = make_reply(q, 0x8180, 1, true, rr_at_question(kTypeA, 300, {203, 0, 113, 6}));
        return std::vector<canned_reply>{{forged, true}, {make_reply(q, 0x8180, 1, true, good_tail)}};
    });
    ASSERT_TRUE(server.ok());
    const char *text = dns_resolve("www.example", "127.0.0.1", server.port());
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("192.0.2.1"), std::string::npos) << text;
    EXPECT_EQ(std::string(text).find("203.0.113.6"), std::string::npos) << text;
}

// A closed port on the loopback host ends the call at once with
// ECONNREFUSED (the ICMP error reaches the connected socket), well before
// the 3-second wait.
TEST_F(Resolve, ClosedPortIsRefusedAtOnce) {
    int port = 0;
    {
        // Starting a server and destroying it at the end of this block yields a port number that
        // was just free, with nothing listening on it any more.
        fake_dns_server gone([](const bytes &) { return std::vector<canned_reply>{}; });
        ASSERT_TRUE(gone.ok());
        port = gone.port();
    }
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(dns_resolve("www.example", "127.0.0.1", port), nullptr);
    EXPECT_EQ(errno, ECONNREFUSED);
    // The bound lies below the 3-second wait, so a call that merely timed out would fail here too.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(Resolve, NoReplyWithinTheWaitGivesNull) {
    fake_dns_server silent([](const bytes &) { return std::vector<canned_reply>{}; });
    ASSERT_TRUE(silent.ok());
    errno = 0;
    EXPECT_EQ(dns_resolve("www.example", "127.0.0.1", silent.port()), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The server did receive the query, so the null comes from the missing reply and not from a
    // failed send.
    EXPECT_EQ(silent.queries().size(), 1u);
}

// Bad arguments are refused before any datagram is sent.
TEST_F(Resolve, BadArgumentsGiveNullWithoutTraffic) {
    fake_dns_server server([](const bytes &query) {
        return std::vector<canned_reply>{{make_reply(query, 0x8180, 0, true, {})}};
    });
    ASSERT_TRUE(server.ok());
    std::string too_long;
    // 70 labels of 64 bytes with their dots make 4480 bytes. Each label is legal by itself, so the
    // total length has to be what is refused.
    for (int i = 0; i < 70; ++i) too_long += std::string(63, 'x') + ".";
    const std::string long_label = std::string(64, 'x') + ".example";
    std::string name590;  // ten labels of 58 bytes, 590 bytes with the final dot
    for (int i = 0; i < 10; ++i) name590 += std::string(58, 'n') + ".";
    // 63, 63, 63 and 61 bytes: 255 octets, the longest name there is.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    // One more byte turns the last label from 61 to 62. The encoded name grows from 3 * 64 + 62 +
    // 1 = 255 octets to 256, while every label stays within 63.
    const std::string over255 = longest + "d";
    const std::string over255_dot = over255 + ".";
    struct arg_case {
        const char *what;
        const char *name;
        const char *address;
        int port;
    };
    // All cases but the port one use the live server's port, so a query sent by mistake would be
    // recorded. The last adds 65536, which cut to 16 bits is that same port, so a missing range
    // check would show as traffic.
    const arg_case cases[] = {
        {"null name", nullptr, "127.0.0.1", server.port()},
        {"empty name", "", "127.0.0.1", server.port()},
        {"two dots in a row", "www..example", "127.0.0.1", server.port()},
        {"leading dot", ".example", "127.0.0.1", server.port()},
        {"label of 64 bytes", long_label.c_str(), "127.0.0.1",
         server.port()},
        {"encoded name over 4080 bytes", too_long.c_str(), "127.0.0.1", server.port()},
        {"a 590-byte name", name590.c_str(), "127.0.0.1", server.port()},
        {"a name of 256 octets", over255.c_str(), "127.0.0.1", server.port()},
        {"a name of 256 octets with a final dot", over255_dot.c_str(), "127.0.0.1",
         server.port()},
        {"server given as a host name", "www.example", "localhost", server.port()},
        {"server address out of range", "www.example", "127.0.0.256", server.port()},
        {"port above 65535 that would wrap onto the server's", "www.example", "127.0.0.1",
         server.port() + 65536},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(dns_resolve(c.name, c.address, c.port), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(server.queries().empty());
    // The same server answers good calls, so the empty list above means that nothing was sent. The
    // longest legal name passes with and without a final dot, which pins the limit from the other
    // side.
    EXPECT_NE(dns_resolve("www.example", "127.0.0.1", server.port()), nullptr);
    EXPECT_NE(dns_resolve(longest.c_str(), "127.0.0.1", server.port()), nullptr);
    EXPECT_NE(dns_resolve((longest + ".").c_str(), "127.0.0.1", server.port()), nullptr);
    EXPECT_EQ(server.queries().size(), 3u);
}

// This test does without the fixture, whose SetUp would already have called dns_init. Of the three
// calls one falls between init and shutdown, and the server sees just that query.
TEST(ResolveUninitialised, GivesNullBeforeInitAndAfterShutdown) {
    fake_dns_server server([](const bytes &query) {
        return std::vector<canned_reply>{{make_reply(query, 0x8180, 0, true, {})}};
    });
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(dns_resolve("www.example", "127.0.0.1", server.port()), nullptr);
    ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0);
    EXPECT_NE(dns_resolve("www.example", "127.0.0.1", server.port()), nullptr);
    dns_shutdown();
    EXPECT_EQ(dns_resolve("www.example", "127.0.0.1", server.port()), nullptr);
    EXPECT_EQ(server.queries().size(), 1u);
}

// A null server and a port of 0 or less mean 127.0.0.1 port 53, which a test
// can only listen on with the privilege to bind it.
TEST_F(Resolve, DefaultsToLoopbackPort53) {
    fake_dns_server server(
        [](const bytes &query) {
            return std::vector<canned_reply>{{make_reply(query, 0x8180, 0, true, {})}};
        },
        53);
    // A failed bind is no fault of the resolver, so the test is skipped instead of failed.
    if (!server.ok()) GTEST_SKIP() << "127.0.0.1 port 53 cannot be bound here";
    EXPECT_NE(dns_resolve("www.example", nullptr, 0), nullptr);
    EXPECT_NE(dns_resolve("www.example", "", -1), nullptr);
    EXPECT_EQ(server.queries().size(), 2u);
}

// Owner and CNAME target names made only of quotes escape to about a
// thousand bytes per object; two hundred such records in one datagram would
// overflow the result buffer. The text must stay inside it, hold only whole
// objects and end with "]}".
TEST_F(Resolve, TextStaysInsideItsBufferUnderAnOverflowingReply) {
    std::string quotes_name;
    // 63, 63, 63 and 61 bytes: 255 octets, the longest name a question holds.
    for (int i = 0; i < 4; ++i) quotes_name += (i ? "." : "") + std::string(i < 3 ? 63 : 61, '"');
    const uint16_t records = 200;
    wire body;
    // The body brings its own question, so the long name lands at offset 12, where the owner and
    // the target of every record point. A record then takes 2 + 10 + 2 = 14 bytes, and the 200 of
    // them fit in a message of 3071 bytes.
    body.name(quotes_name).u16(kTypeA).u16(1);
    for (int i = 0; i < records; ++i) body.pointer(12).rr_tail(kTypeCname, 1, {0xC0, 0x0C});
    ASSERT_LE(12 + body.b.size(), static_cast<size_t>(kMessageCap));

    fake_dns_server server([&](const bytes &query) {
        return std::vector<canned_reply>{{make_reply(query, 0x8180, records, false, body.b)}};
    });
    ASSERT_TRUE(server.ok());
    const char *text = dns_resolve("www.example", "127.0.0.1", server.port());
    ASSERT_NE(text, nullptr);
    const size_t len = std::strlen(text);
    // Strictly less, because the terminating zero needs a place in the buffer too.
    ASSERT_LT(len, kJsonResolveCap);

    std::string escaped;
    // The name consists of quotes and dots alone, so these two cases cover all of its characters.
    for (char ch : quotes_name) escaped += ch == '"' ? "\\\"" : ".";
    const std::string object = "{\"name\":\"" + escaped + "\",\"type\":\"CNAME\",\"value\":\"" +
                               escaped + "\",\"ttl\":1}";
    const std::string prefix = "{\"status\":\"NOERROR\",\"answers\":[";
    // n objects take n * size bytes and n - 1 commas, so adding 1 and dividing by size + 1 gives
    // n. With objects of 1051 bytes, three take 3155 with their commas, and 3156 / 1052 = 3. The
    // exact comparison below then fails if an object was cut or the ending is missing.
    const size_t objects = (len - prefix.size() - 2 + 1) / (object.size() + 1);
    std::string expected = prefix;
    for (size_t i = 0; i < objects; ++i) expected += (i ? "," : "") + object;
    expected += "]}";
    EXPECT_EQ(std::string(text), expected);
    // Fewer objects than records shows that the buffer's end was really reached.
    EXPECT_LT(objects, static_cast<size_t>(records));
    // The walk ends only when the next object no longer fits.
    EXPECT_LT(kJsonResolveCap - len, object.size() + 1 + 256);
}

}  // namespace
