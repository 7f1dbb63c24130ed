// test_forwarded_queries.cpp - queries the zone cannot answer, through the
// forwarder against fake upstreams on loopback: replies rebuilt for each
// client and cached, failures passed on, wrong datagrams dropped, silent
// and refusing upstreams, the fixed deadline under a drip of wrong
// datagrams, identical questions sharing one query, truncated replies asked
// again over TCP, the in-flight bound, shares and stop.
#include "front_end.h"
#include "fake_upstream.h"
#include "forward_policy.h"
#include "options.h"
#include "quorvane_dns.h"
#include "reply_decoder.h"
#include "zone_builder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace qv_fake;
using clock_type = std::chrono::steady_clock;

constexpr const char *kUpstreamAddress = "127.0.0.2";
constexpr const char *kForeignAddress = "127.0.0.3";  // the upstream's port, another address
constexpr const char *kRefusingAddress = "127.0.0.4";
constexpr const char *kSilentAddress = "127.0.0.5";
constexpr const char *kClientAddress = "127.0.0.1";
// Replies are rebuilt with every name in full: the expected form.
constexpr answer_shape kFull{.compressed = false};

// The two ends of a UDP query: the client that asked and the serving socket
// that the forwarder answers through.
struct udp_ends {
    unique_fd serving;
    unique_fd client;
    sockaddr_in client_addr{};
    sockaddr_in serving_addr{};

    explicit udp_ends(const char *client_address = kClientAddress)
        : serving(bound_udp_socket(kClientAddress, 0)), client(bound_udp_socket(client_address, 0)) {
        socklen_t len = sizeof client_addr;
        getsockname(client.get(), reinterpret_cast<sockaddr *>(&client_addr), &len);
        len = sizeof serving_addr;
        getsockname(serving.get(), reinterpret_cast<sockaddr *>(&serving_addr), &len);
    }

    forward_origin origin() const {
        forward_origin o;
        o.udp_fd = serving.get();
        o.client = client_addr;
        o.client_len = sizeof client_addr;
        return o;
    }

    // The next datagram for the client within timeout_ms, checked to come
    // from the serving socket.
    std::optional<bytes> receive(int timeout_ms) const {
        pollfd p{client.get(), POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        uint8_t buf[kMessageCap];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(client.get(), buf, sizeof buf, 0,
                                   reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) return std::nullopt;
        EXPECT_EQ(from.sin_port, serving_addr.sin_port) << "the reply comes from the serving socket";
        return bytes(buf, buf + n);
    }
};

bool submit(const bytes &query, const forward_origin &origin) {
    dns_question q{};
    EXPECT_EQ(dns_parse_question(query.data(), static_cast<int32_t>(query.size()), &q), 0);
    return forwarder_submit(query.data(), static_cast<int32_t>(query.size()), q, origin);
}

// A query from ends' client as a UDP worker serves it: answer_query gives
// a local reply or a cache hit at once, and a query that must go upstream
// is handed to the forwarder, whose reply comes on the client's socket.
// Nothing when no reply came within 5 s.
std::optional<bytes> ask(const bytes &query, const udp_ends &ends) {
    uint8_t reply[kMessageCap];
    dns_question q{};
    const auto len = static_cast<int32_t>(query.size());
    const query_result r = answer_query(query.data(), len, reply, kMessageCap, &ends.client_addr, q);
    if (r.action == query_action::send) {
        account_query(r.account, query_transport::udp);  // as the worker counts it
        return bytes(reply, reply + r.reply_len);
    }
    if (r.action != query_action::forward ||
        !forwarder_submit(query.data(), len, q, ends.origin(), &r, reply)) {
        return std::nullopt;
    }
    return ends.receive(5000);
}

uint16_t rcode_of(const bytes &reply) { return get_u16(reply, 2) & 0x000F; }

// Query-log entries as the forwarder writes them, seen through the hook.
std::mutex g_logged_mutex;
std::vector<qlog_entry> g_logged;
void record_entry(const qlog_entry &entry) {
    std::lock_guard lock(g_logged_mutex);
    g_logged.push_back(entry);
}
std::vector<qlog_entry> logged() {
    std::lock_guard lock(g_logged_mutex);
    return g_logged;
}

// An upstream that answers nothing right but, once asked, sends a datagram
// with the wrong ID every 50 ms: each one reaches the forwarder's socket and
// must be dropped without moving the deadline.
class dripping_upstream {
public:
    dripping_upstream() : fd_(bound_udp_socket(kUpstreamAddress, 0)) {
        thread_ = std::thread([this] { drip(); });
    }
    ~dripping_upstream() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t port() const { return local_port(fd_.get()); }
    int sent() const { return sent_.load(); }

private:
    void drip() {
        uint8_t buf[kMessageCap];
        sockaddr_in asker{};
        socklen_t asker_len = 0;
        bytes junk;
        while (!stop_.load()) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) == 1) {
                asker_len = sizeof asker;
                const ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0,
                                           reinterpret_cast<sockaddr *>(&asker), &asker_len);
                if (n > 0) {
                    const bytes query(buf, buf + n);
                    junk = with_id(make_reply(query), static_cast<uint16_t>(get_u16(query, 0) ^ 0x5555));
                }
            }
            if (!junk.empty()) {
                sendto(fd_.get(), junk.data(), junk.size(), 0,
                       reinterpret_cast<sockaddr *>(&asker), asker_len);
                ++sent_;
            }
        }
    }

    unique_fd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

class Forwarder : public ::testing::Test {
protected:
    void SetUp() override {
        qv_test::reset_forwarding_state();
        qv_test::reset_zone("home.arpa");  // every name asked is outside
        g_qlog_enabled.store(true);
        g_qlog_hook.store(record_entry);
        ASSERT_TRUE(forwarder_start());
    }
    void TearDown() override {
        forwarder_stop();
        g_qlog_hook.store(nullptr);
        g_upstream_count.store(0);
        std::lock_guard lock(g_logged_mutex);
        g_logged.clear();
    }
    void answering_upstream() {
        answer_with_fn([](const bytes &q) { return make_reply(q); });
    }
    // One upstream that answers every query with fn's reply.
    void answer_with_fn(std::function<bytes(const bytes &)> fn) {
        upstream_.reset();
        upstream_ = std::make_unique<fake_upstream>(
            kUpstreamAddress, 0, [fn](const bytes &q) { return answer_with(fn(q)); });
        use_upstreams({kUpstreamAddress}, upstream_->port());
    }
    // The two ends of a client's query. They outlive the test body: the
    // forwarder may answer through the serving socket until TearDown stops
    // it, as the server closes its sockets only after that stop.
    const udp_ends &new_ends(const char *client_address = kClientAddress) {
        ends_.push_back(std::make_unique<udp_ends>(client_address));
        return *ends_.back();
    }
    std::unique_ptr<fake_upstream> upstream_;
    std::vector<std::unique_ptr<udp_ends>> ends_;
};

// The upstream sees its own ID and name case; the client gets its own back
// through the serving socket, and the forward is counted and logged. A
// second client in yet another case is served from the cache in its own;
// another QTYPE or QCLASS is another question.
TEST_F(Forwarder, RebuildsTheReplyForEachClientThenLogsAndCaches) {
    answering_upstream();
    const udp_ends &ends = new_ends();
    const bytes query = make_query(0xCAFE, "WWW.Outside.EXAMPLE");
    const std::optional<bytes> reply = ask(query, ends);
    ASSERT_TRUE(reply.has_value());

    const std::vector<received_query> got = upstream_->received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].source_port, 1024);
    EXPECT_EQ(*reply, with_id(make_reply(query, kFull), 0xCAFE))
        << "rebuilt for the client: its ID and question case, names in full";
    EXPECT_EQ(g_stats.forwarded.load(), 1u);
    EXPECT_EQ(g_stats.failures.load(), 0u);

    const std::vector<qlog_entry> log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_STREQ(log[0].client, kClientAddress);
    EXPECT_STREQ(log[0].name, "www.outside.example");
    EXPECT_STREQ(log[0].result, "forwarded");

    const bytes again = make_query(0xD00D, "www.OUTSIDE.example");
    EXPECT_EQ(ask(again, ends), with_id(make_reply(again, kFull), 0xD00D));
    EXPECT_EQ(g_stats.cache_hits.load(), 1u);
    EXPECT_EQ(g_stats.forwarded.load(), 1u);
    EXPECT_EQ(upstream_->received().size(), 1u) << "served from the cache";

    EXPECT_TRUE(ask(make_query(0x3333, "www.outside.example", kTypeTxt), ends).has_value());
    EXPECT_TRUE(ask(make_query(0x4444, "www.outside.example", kTypeA, kClassAny), ends).has_value());
    EXPECT_EQ(upstream_->received().size(), 3u);
}

TEST_F(Forwarder, PassesFailuresOnOnceAndNeverReplaysThem) {
    const udp_ends &ends = new_ends();
    for (const uint16_t rcode : {kRcodeServFail, kRcodeRefused, kRcodeNotImp}) {
        SCOPED_TRACE(rcode);
        cache_clear();
        answer_with_fn([rcode](const bytes &q) { return make_answer(q, rcode, {}); });
        for (uint16_t id : {1, 2}) {
            const std::optional<bytes> r = ask(make_query(id, "fail.example"), ends);
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(rcode_of(*r), rcode);
            EXPECT_EQ(get_u16(*r, 0), id);
        }
        EXPECT_EQ(upstream_->received().size(), 2u) << "each asked again";
        EXPECT_EQ(cache_entries(), 0);
    }
}

// Every datagram that is not the answer is dropped, and the answer that
// follows it in the same attempt is taken.
TEST_F(Forwarder, DropsUnacceptableDatagramsAndTakesTheGoodReplyAfterThem) {
    struct Case {
        const char *what;
        std::function<datagram(const bytes &query)> bad;
    };
    const answer_shape wrong{.last_octet = 66};
    const auto flipped_case = [](bytes q) {
        for (size_t i = 13; i < q.size(); ++i) {
            if ((q[i] | 0x20) >= 'a' && (q[i] | 0x20) <= 'z') {
                q[i] ^= 0x20;
                break;
            }
        }
        return q;
    };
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
        {"with another ID",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(q, wrong), static_cast<uint16_t>(get_u16(q, 0) + 1))};
         }},
        {"with the name in another case",
         [&](const bytes &q) { return datagram{sender::upstream, make_reply(flipped_case(q), wrong)}; }},
        {"for another name",
         [&](const bytes &q) {
             return datagram{sender::upstream,
                             with_id(make_reply(make_query(0, "evil.example"), wrong), get_u16(q, 0))};
         }},
        {"with records that do not decode",
         [&](const bytes &q) {
             bytes r = make_reply(q, wrong);
             r[7] = 3;
             return datagram{sender::upstream, r};
         }},
    };
    const udp_ends &ends = new_ends();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cache_clear();
        upstream_.reset();
        upstream_ = std::make_unique<fake_upstream>(
            kUpstreamAddress, 0,
            [&](const bytes &q) {
                return std::vector<datagram>{c.bad(q), {sender::upstream, make_reply(q)}};
            },
            kForeignAddress);
        use_upstreams({kUpstreamAddress}, upstream_->port());

        const bytes query = make_query(0x4242, "good.example");
        const std::optional<bytes> r = ask(query, ends);
        ASSERT_EQ(upstream_->received().size(), 1u);
        EXPECT_EQ(r, with_id(make_reply(query, kFull), 0x4242));
    }
}

// Waits out the first attempt time-out of a silent upstream.
TEST_F(Forwarder, SilentUpstreamIsGivenUpAndTheNextOneAsked) {
    answering_upstream();
    fake_upstream silent(kSilentAddress, upstream_->port(),
                         [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kSilentAddress, kUpstreamAddress}, upstream_->port());
    const udp_ends &ends = new_ends();
    const std::optional<bytes> r = ask(make_query(0x5151, "slow.example"), ends);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(get_u16(*r, 0), 0x5151);
    EXPECT_EQ(rcode_of(*r), kRcodeNoError);
    EXPECT_EQ(silent.received().size(), 1u);
    EXPECT_EQ(upstream_->received().size(), 1u);
    EXPECT_EQ(g_stats.forwarded.load(), 1u);
    EXPECT_EQ(g_stats.failures.load(), 0u);
    const std::vector<qlog_entry> log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_STREQ(log[0].result, "forwarded");
}

// Nothing listens where the first upstream is asked: the ICMP port
// unreachable on the connected socket moves on at once, not after 3 s.
TEST_F(Forwarder, RefusedUpstreamIsLeftAtOnceForTheNext) {
    answering_upstream();
    close(bound_udp_socket(kRefusingAddress, upstream_->port()));  // free again: refused
    use_upstreams({kRefusingAddress, kUpstreamAddress}, upstream_->port());
    const udp_ends &ends = new_ends();
    const auto start = clock_type::now();
    const std::optional<bytes> reply = ask(make_query(0x0101, "refused.example"), ends);
    ASSERT_TRUE(reply.has_value());
    EXPECT_LT(clock_type::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(rcode_of(*reply), kRcodeNoError);
    EXPECT_EQ(upstream_->received().size(), 1u);
    EXPECT_EQ(g_stats.failures.load(), 0u);
}

// The forward's time runs from the first send: a steady drip of wrong-ID
// datagrams neither ends an attempt nor extends the forward's budget. With
// the budget spent the client gets SERVFAIL with RA, and nothing is cached.
TEST_F(Forwarder, DeadlineHoldsUnderADripOfWrongDatagramsThenServfail) {
    const dripping_upstream drip;
    use_upstreams({kUpstreamAddress}, drip.port());
    const udp_ends &ends = new_ends();
    const bytes query = make_query(0x0202, "drip.example");
    const auto start = clock_type::now();
    ASSERT_TRUE(submit(query, ends.origin()));
    const std::optional<bytes> reply = ends.receive(10000);
    const auto waited = clock_type::now() - start;
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), query.size());
    EXPECT_EQ(get_u16(*reply, 0), 0x0202) << "the SERVFAIL is built for the client's own query";
    EXPECT_EQ(get_u16(*reply, 2), 0x8182) << "QR, RD, RA, SERVFAIL";
    EXPECT_EQ(bytes(reply->begin() + 4, reply->end()), bytes(query.begin() + 4, query.end()));
    EXPECT_EQ(cache_entries(), 0);
    EXPECT_GE(waited, std::chrono::milliseconds(kForwardBudgetMs - 50));
    EXPECT_LT(waited, std::chrono::milliseconds(kForwardBudgetMs + 1500));
    EXPECT_GT(drip.sent(), 10) << "the drip went on for the whole wait";
    EXPECT_EQ(g_stats.failures.load(), 1u);
    EXPECT_EQ(g_stats.forwarded.load(), 0u);
    const std::vector<qlog_entry> log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_STREQ(log[0].result, "servfail");
}

// Sets the soft descriptor limit for the life of the object; false when
// the hard limit does not allow it.
class descriptor_limit {
public:
    explicit descriptor_limit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit wanted = saved_;
        wanted.rlim_cur = soft;
        ok_ = soft <= saved_.rlim_max && setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    }
    ~descriptor_limit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

// The pool holds 1024 forwards, or a quarter of the descriptors the process
// may open when that is fewer: each forward in flight holds up to two
// sockets, and the pool takes at most half.
TEST_F(Forwarder, BoundRefusesTheNextAndStopEndsTheRestSilently) {
    const fake_upstream silent(kUpstreamAddress, 0, [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kUpstreamAddress}, silent.port());
    const udp_ends &ends = new_ends();
    const struct {
        rlim_t soft_limit;
        int bound;
    } cases[] = {{512, 128}, {4 * kMaxForwardsInFlight + 256, kMaxForwardsInFlight}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.soft_limit);
        forwarder_stop();
        const descriptor_limit limit(c.soft_limit);
        if (!limit.ok()) {
            // Lowering is always allowed; only a low hard limit stops a raise.
            std::printf("hard descriptor limit below %llu: case left out\n",
                        static_cast<unsigned long long>(c.soft_limit));
            continue;
        }
        ASSERT_TRUE(forwarder_start());
        for (int i = 0; i < c.bound; ++i) {
            // Each from a network of its own: one network holds only a share.
            forward_origin from = ends.origin();
            from.client.sin_addr.s_addr = htonl(0x7F000001u | static_cast<uint32_t>(i) << 8);
            ASSERT_TRUE(submit(make_query(static_cast<uint16_t>(i), "n" + std::to_string(i) + ".example"),
                               from))
                << i;
        }
        EXPECT_FALSE(submit(make_query(1, "one-too-many.example"), ends.origin()));

        const auto start = clock_type::now();
        forwarder_stop();
        EXPECT_LT(clock_type::now() - start, std::chrono::seconds(1));
        EXPECT_FALSE(ends.receive(300).has_value()) << "nothing is sent for a forward ended by stop";
        EXPECT_EQ(g_stats.failures.load(), 0u);
        EXPECT_TRUE(logged().empty());
        EXPECT_FALSE(submit(make_query(2, "after-stop.example"), ends.origin()));
    }

    // A new start has every slot free again.
    ASSERT_TRUE(forwarder_start());
    answering_upstream();
    ASSERT_TRUE(submit(make_query(3, "restarted.example"), ends.origin()));
    const std::optional<bytes> reply = ends.receive(5000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(get_u16(*reply, 0), 3);
}

TEST_F(Forwarder, StartAndStopMayBeRepeated) {
    EXPECT_TRUE(forwarder_start());
    forwarder_stop();
    forwarder_stop();
    const udp_ends &ends = new_ends();
    EXPECT_FALSE(submit(make_query(1, "stopped.example"), ends.origin()));
    EXPECT_TRUE(forwarder_start());
    EXPECT_TRUE(forwarder_start());
}

// Serving threads ask at once, half of them for five shared names: every
// client gets a whole reply under its own ID, each one either a cache hit
// or a forward (counted and logged), and nothing fails.
TEST_F(Forwarder, ConcurrentQueriesAreEachAnsweredAndShareTheCache) {
    answering_upstream();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        const udp_ends &ends = new_ends();
        threads.emplace_back([t, &ends, &answered] {
            for (int i = 0; i < kPerThread; ++i) {
                const auto id = static_cast<uint16_t>(t * 1000 + i);
                const std::string name = i % 2 == 0 ? "shared" + std::to_string(i % 5) + ".example"
                                                    : "c" + std::to_string(id) + ".example";
                const bytes query = make_query(id, name);
                const std::optional<bytes> reply = ask(query, ends);
                if (reply.has_value() && reply->size() == 2 * query.size() - 12 + 10 &&
                    get_u16(*reply, 0) == id && rcode_of(*reply) == 0) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(answered.load(), kThreads * kPerThread);
    EXPECT_EQ(g_stats.forwarded.load() + g_stats.cache_hits.load(),
              static_cast<uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(logged().size(), g_stats.forwarded.load());
    EXPECT_EQ(g_stats.failures.load(), 0u);
}

forward_origin from_network(const udp_ends &ends, uint32_t network) {
    forward_origin o = ends.origin();
    o.client.sin_addr.s_addr = htonl(0x7F000001u | network << 8);  // 127.n.n.1
    return o;
}

// Identical questions in flight share one upstream query, whatever their
// letter case; each asker gets its own reply (ID, question case) when it
// ends, and each is counted and logged. A reply whose name does not echo the
// case sent is no answer.
TEST_F(Forwarder, IdenticalQuestionsShareOneUpstreamQuery) {
    upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [](const bytes &q) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bytes lower = q;
        for (size_t i = 12; i < lower.size(); ++i) {
            if (lower[i] >= 'A' && lower[i] <= 'Z') lower[i] = static_cast<uint8_t>(lower[i] + 32);
        }
        return std::vector<datagram>{{sender::upstream, make_reply(lower, {.last_octet = 66})},
                                     {sender::upstream, make_reply(q)}};
    });
    use_upstreams({kUpstreamAddress}, upstream_->port());
    constexpr int kAskers = 200;
    std::vector<const udp_ends *> ends;
    for (int i = 0; i < kAskers; ++i) {
        // From four networks: one network alone holds only a share of the slots.
        const std::string address = "127.0." + std::to_string(i % 4) + ".1";
        ends.push_back(&new_ends(address.c_str()));
        const std::string name = i % 2 ? "Shared.Example" : "sHARED.example";
        ASSERT_TRUE(submit(make_query(static_cast<uint16_t>(i), name), ends.back()->origin())) << i;
    }
    int answered = 0;
    for (int i = 0; i < kAskers; ++i) {
        const std::optional<bytes> reply = ends[static_cast<size_t>(i)]->receive(5000);
        ASSERT_TRUE(reply.has_value()) << i;
        const bytes asked = make_query(static_cast<uint16_t>(i), i % 2 ? "Shared.Example" : "sHARED.example");
        EXPECT_EQ(*reply, make_reply(asked, {.compressed = false})) << i;
        ++answered;
    }
    EXPECT_EQ(answered, kAskers);
    EXPECT_EQ(upstream_->received().size(), 1u);
    EXPECT_EQ(g_stats.forwarded.load(), static_cast<uint64_t>(kAskers));
    EXPECT_EQ(logged().size(), static_cast<size_t>(kAskers));
}

// An upstream that sends every query back to this forwarder, as a
// forwarding loop between two servers does: the query that comes back
// joins the forward in flight, so one client query costs only the
// forward's own attempts (a lone upstream is asked up to three times).
TEST_F(Forwarder, ForwardingLoopCostsOneUpstreamQuery) {
    const udp_ends &looped = new_ends();
    upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [&looped](const bytes &q) {
        submit(q, from_network(looped, 7));
        return std::vector<datagram>{};
    });
    use_upstreams({kUpstreamAddress}, upstream_->port());
    const udp_ends &ends = new_ends();
    ASSERT_TRUE(submit(make_query(0x0A0A, "loop.example"), ends.origin()));
    const std::optional<bytes> reply = ends.receive(5000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(rcode_of(*reply), kRcodeServFail);
    EXPECT_LE(upstream_->received().size(), 3u);
}

// One client network may hold an eighth of the slots; others still get in,
// and a slot given back can be taken again.
TEST_F(Forwarder, OneNetworkHoldsOnlyItsShare) {
    const fake_upstream silent(kUpstreamAddress, 0, [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kUpstreamAddress}, silent.port());
    const udp_ends &ends = new_ends();
    const int share = kMaxForwardsInFlight / kClientShareDivisor;
    for (int i = 0; i < share; ++i) {
        forward_origin o = from_network(ends, 1);
        o.client.sin_addr.s_addr = htonl(0x7F000100u | static_cast<uint32_t>(i % 250 + 1));
        ASSERT_TRUE(submit(make_query(static_cast<uint16_t>(i), "j" + std::to_string(i) + ".example"), o)) << i;
    }
    EXPECT_FALSE(submit(make_query(1, "one-more.example"), from_network(ends, 1)));
    EXPECT_TRUE(submit(make_query(2, "other.example"), from_network(ends, 2)));
    forward_origin tcp;
    tcp.tcp = true;
    tcp.tcp_slot = ~0u;  // no address: not counted
    EXPECT_TRUE(submit(make_query(3, "tcp.example"), tcp));
}

// "www.bank.com\0.attacker.net": the label "com\0" read as text ends the
// name early. The serving path refuses such a name (FORMERR) before it
// could be forwarded; the forwarder and the cache key it in its wire form
// all the same, so the attacker's answer for it never serves www.bank.com.
TEST_F(Forwarder, NameWithANulLabelNeverSharesAnEntry) {
    answer_with_fn([](const bytes &q) { return make_reply(q, {.last_octet = 66}); });
    const udp_ends &ends = new_ends();
    const bytes nul_query = make_query(1, std::string("www.bank.com\0.attacker.net", 26));
    ASSERT_TRUE(forwarder_submit(nul_query.data(), static_cast<int32_t>(nul_query.size()),
                                 dns_question{}, ends.origin()));
    ASSERT_TRUE(ends.receive(5000).has_value());
    ASSERT_EQ(cache_entries(), 1);
    const std::optional<bytes> bank = ask(make_query(2, "www.bank.com"), ends);
    ASSERT_TRUE(bank.has_value());
    EXPECT_EQ(g_stats.cache_hits.load(), 0u);
    EXPECT_EQ(upstream_->received().size(), 2u) << "www.bank.com is asked for itself";
    EXPECT_EQ(cache_entries(), 2);
}

// An upstream that answers over UDP with TC and no records, and over TCP on
// the same address and port with the whole answer (60 A records, far over
// 512 bytes), or closes the connection when told to.
class truncating_upstream {
public:
    explicit truncating_upstream(bool tcp_answers)
        : udp_(kUpstreamAddress, 0, [](const bytes &q) {
              bytes tc = make_answer(q, kRcodeNoError, {});
              tc[2] |= kFlagTc >> 8;
              return answer_with(tc);
          }),
          tcp_answers_(tcp_answers) {
        listener_ = unique_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(udp_.port());
        inet_pton(AF_INET, kUpstreamAddress, &sa.sin_addr);
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(listener_.get(), 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~truncating_upstream() {
        shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    uint16_t port() const { return udp_.port(); }
    int tcp_queries() const { return tcp_queries_.load(); }
    size_t udp_queries() { return udp_.received().size(); }

private:
    void serve() {
        for (;;) {
            const unique_fd conn(accept(listener_.get(), nullptr, nullptr));
            if (!conn.valid()) return;
            uint8_t buf[2 + kMessageCap];
            size_t have = 0;
            while (have < 2 || have < 2u + get_u16(bytes(buf, buf + 2), 0)) {
                const ssize_t n = recv(conn.get(), buf + have, sizeof buf - have, 0);
                if (n <= 0) break;
                have += static_cast<size_t>(n);
            }
            ++tcp_queries_;
            if (!tcp_answers_ || have < 2) continue;
            const bytes query(buf + 2, buf + have);
            std::vector<rr> many;
            wire_question q{};
            dns_parse_wire_question(query.data(), static_cast<int32_t>(query.size()), &q);
            const std::string owner = "big.example";
            for (uint8_t i = 0; i < 60; ++i) many.push_back({owner, kTypeA, 300, a_rdata(i)});
            const bytes reply = make_answer(query, kRcodeNoError, many);
            bytes framed;
            put_u16(framed, static_cast<uint16_t>(reply.size()));
            framed.insert(framed.end(), reply.begin(), reply.end());
            (void)!send(conn.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
        }
    }
    fake_upstream udp_;
    bool tcp_answers_;
    unique_fd listener_;
    std::atomic<int> tcp_queries_{0};
    std::thread thread_;
};

bytes with_edns(bytes q, uint16_t payload) {
    q[11] = 1;
    q.insert(q.end(), {0, 0, 41, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload),
                       0, 0, 0, 0, 0, 0});
    return q;
}

// A TC reply is fetched again over TCP from the same upstream; each UDP
// client gets whole records within its size with TC, and the whole answer
// is cached. When TCP fails, the client gets the TC reply and nothing is
// cached.
TEST_F(Forwarder, TruncatedReplyIsFetchedOverTcp) {
    {
        truncating_upstream upstream(true);
        use_upstreams({kUpstreamAddress}, upstream.port());
        const udp_ends &ends = new_ends();
        const struct {
            bytes query;
            size_t limit;
        } cases[] = {{make_query(1, "big.example"), 512},
                     {with_edns(make_query(2, "BIG.example"), 1232), 1232}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.limit);
            ASSERT_TRUE(submit(c.query, ends.origin()));
            const std::optional<bytes> reply = ends.receive(5000);
            ASSERT_TRUE(reply.has_value());
            EXPECT_LE(reply->size(), c.limit);
            EXPECT_GT(reply->size(), c.limit - 28) << "as many whole records as fit";
            EXPECT_NE(get_u16(*reply, 2) & kFlagTc, 0);
            const uint16_t an = get_u16(*reply, 6);
            const size_t question = 12 + 13 + 4;
            const size_t opt = c.limit > 512 ? 11 : 0;
            EXPECT_EQ(reply->size(), question + an * (13 + 10 + 4) + opt) << "counts match the records";
        }
        EXPECT_EQ(upstream.tcp_queries(), 2) << "each went to the forwarder, which asked over TCP";
        const std::optional<bytes> again = ask(make_query(3, "big.example"), ends);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(get_u16(*again, 6), 60) << "the whole answer is cached";
        EXPECT_EQ(get_u16(*again, 2) & kFlagTc, 0);
        EXPECT_EQ(upstream.udp_queries(), 2u) << "the third came from the cache";
    }
    cache_clear();
    truncating_upstream closing(false);
    use_upstreams({kUpstreamAddress}, closing.port());
    const udp_ends &ends = new_ends();
    ASSERT_TRUE(submit(make_query(4, "big.example"), ends.origin()));
    const std::optional<bytes> reply = ends.receive(5000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(rcode_of(*reply) == kRcodeServFail || (get_u16(*reply, 2) & kFlagTc) != 0);
    EXPECT_EQ(cache_entries(), 0) << "never cached truncated";
}

// A CNAME chain of the zone that leaves it, asked with RD by a client that
// may recurse: the target goes through the forwarder (then the cache), and
// the reply is the chain's records, their TTLs as the zone has them,
// followed by the upstream's answer for the target, with its RCODE. With RD
// clear, or from a client outside recursion-allow, the zone's answer alone.
TEST_F(Forwarder, ChainLeavingTheZoneIsFollowedForClientsThatMayRecurse) {
    answer_with_fn([](const bytes &q) {
        wire_question w{};
        dns_parse_wire_question(q.data(), static_cast<int32_t>(q.size()), &w);
        const bool nx = w.name[1] == 'n' && w.name[2] == 'x';
        bytes r = make_reply(q, {.ttl = 120});
        if (nx) {
            r.resize(12 + static_cast<size_t>(w.name_len) + 4);
            r[3] = static_cast<uint8_t>(0x80 | kRcodeNxDomain);
            r[7] = 0;
        }
        return r;
    });
    const auto add = [](const char *name, const char *target) {
        zone_record &z = g_zones[g_zone_count++];
        copy_text(z.name, sizeof z.name, name);
        z.type = kTypeCname;
        copy_text(z.value, sizeof z.value, target);
        z.internal[0] = '\0';
        z.ttl = 600;
    };
    add("alias", "mid.home.arpa");
    add("mid", "www.example.org.");
    add("gone", "nx.example.org.");
    // Settings change only while no server thread runs, the forwarder's included.
    forwarder_stop();
    ASSERT_EQ(dns_set_option("recursion-allow", "127.0.0.1/32"), 0);
    options_begin_serving();
    options_end_serving();
    ASSERT_TRUE(forwarder_start());
    const udp_ends &ends = new_ends();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "through the forwarder" : "from the cache");
        const bytes query = make_query(static_cast<uint16_t>(7 + round), "Alias.home.arpa");
        const std::optional<bytes> r = ask(query, ends);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(get_u16(*r, 0), 7 + round);
        EXPECT_EQ(rcode_of(*r), kRcodeNoError);
        EXPECT_NE(get_u16(*r, 2) & kFlagRa, 0);
        EXPECT_EQ(get_u16(*r, 2) & kFlagAa, 0) << "not all of it is the zone's";
        const qv_test::decoded_reply parsed = qv_test::decode_reply(*r);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        ASSERT_EQ(parsed.answers.size(), 3u);
        EXPECT_EQ(parsed.answers[0].owner, "alias.home.arpa");
        EXPECT_EQ(parsed.answers[0].type, kTypeCname);
        EXPECT_EQ(parsed.answers[0].ttl, 600u);
        EXPECT_EQ(parsed.answers[1].owner, "mid.home.arpa");
        EXPECT_EQ(parsed.answers[2].owner, "www.example.org");
        EXPECT_EQ(parsed.answers[2].type, kTypeA);
        EXPECT_EQ(parsed.answers[2].rdata, (bytes{192, 0, 2, 1}));
        EXPECT_LE(parsed.answers[2].ttl, 120u);
        EXPECT_EQ(bytes(r->begin() + 12, r->begin() + 12 + 17), bytes(query.begin() + 12, query.begin() + 12 + 17))
            << "the question as the client wrote it";
    }
    EXPECT_EQ(upstream_->received().size(), 1u) << "the target asked once, then cached";

    const std::optional<bytes> nx = ask(make_query(9, "gone.home.arpa"), ends);
    ASSERT_TRUE(nx.has_value());
    EXPECT_EQ(rcode_of(*nx), kRcodeNxDomain) << "the RCODE of the target";
    EXPECT_EQ(get_u16(*nx, 6), 1) << "the CNAME kept";

    const std::optional<bytes> rd_clear =
        ask(qv_test::make_query("alias.home.arpa", kTypeA, {.id = 10, .flags = 0}), ends);
    ASSERT_TRUE(rd_clear.has_value());
    EXPECT_EQ(get_u16(*rd_clear, 6), 2) << "the zone's chain alone";
    EXPECT_NE(get_u16(*rd_clear, 2) & kFlagAa, 0);
    const udp_ends &outside = new_ends("127.0.0.3");
    const std::optional<bytes> other = ask(make_query(11, "alias.home.arpa"), outside);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(get_u16(*other, 6), 2) << "not followed for a client outside recursion-allow";
    EXPECT_EQ(get_u16(*other, 2) & kFlagRa, 0);
    EXPECT_EQ(upstream_->received().size(), 2u);
    forwarder_stop();
    options_reset_all();
}

// Best first by smoothed round trip (an upstream not yet measured counts as
// kUnmeasuredRttMs); one that timed out without answering anything since is
// down, asked last until its probe is answered; probes of a silent one
// space out.
TEST(UpstreamSelection, BestFirstDownLastUntilAProbeIsAnswered) {
    upstream_selection s;
    s.reset();
    std::array<int8_t, kMaxUpstreams> order{};
    const auto order_of = [&](int32_t count) {
        const int32_t n = s.order(count, &order);
        return std::vector<int>(order.begin(), order.begin() + n);
    };
    EXPECT_EQ(order_of(3), (std::vector<int>{0, 1, 2})) << "as configured while unmeasured";
    s.answered(2, 0, 5);
    s.answered(1, 0, 900);
    EXPECT_EQ(order_of(3), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(s.wait_ms(0), kFirstAttemptFloorMs);
    EXPECT_EQ(s.wait_ms(2), kFirstAttemptFloorMs) << "a fast upstream: the floor";
    EXPECT_EQ(s.wait_ms(1), 900 + 4 * 450);
    s.answered(1, 0, 10'000);
    EXPECT_EQ(s.wait_ms(1), kUpstreamTimeoutMs) << "capped";

    s.timed_out(2, 10, 1010);  // nothing from it since 5
    EXPECT_TRUE(s.down(2));
    EXPECT_EQ(order_of(3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.wait_ms(2), kFirstAttemptFloorMs) << "its wait is not doubled";
    EXPECT_EQ(s.probe_due(3, 1010 + kFirstProbeIntervalMs - 1), -1);
    EXPECT_EQ(s.probe_due(3, 1010 + kFirstProbeIntervalMs), 2);
    EXPECT_EQ(s.probe_due(3, 1010 + kFirstProbeIntervalMs), -1) << "one probe at a time";
    s.probe_unanswered(2, 3000);
    EXPECT_EQ(s.probe_due(3, 3000 + 2 * kFirstProbeIntervalMs - 1), -1) << "twice as long";
    EXPECT_EQ(s.probe_due(3, 3000 + 2 * kFirstProbeIntervalMs), 2);
    s.answered(2, 5000, 5003);
    EXPECT_FALSE(s.down(2));
    EXPECT_EQ(order_of(3).front(), 2) << "back, and still the fastest";
}

// A time-out of a name the upstream cannot resolve says nothing of an
// upstream that answered other queries since that attempt went out.
TEST(UpstreamSelection, ATimeOutAfterOtherAnswersLeavesTheUpstreamUp) {
    upstream_selection s;
    s.reset();
    s.answered(0, 90, 100);
    s.timed_out(0, 50, 1050);
    EXPECT_FALSE(s.down(0));
    s.timed_out(0, 150, 1150);
    EXPECT_TRUE(s.down(0));
}

// A name that failed is held (SERVFAIL at once) for 1 s, doubled by each
// further failure up to kMaxNameHoldMs, and its attempts then wait twice as
// long per failure; an answer forgets it; other names are untouched.
TEST(NameBackoff, AFailedNameBacksOffOnItsOwn) {
    name_backoff b;
    b.reset();
    constexpr uint32_t kName = 0x12345678u;
    constexpr uint32_t kOther = kName + kNameBackoffBuckets;  // the same bucket
    EXPECT_FALSE(b.held(kName, 0));
    EXPECT_EQ(b.wait_ms(kName), 0);
    b.failed(kName, 0);
    EXPECT_TRUE(b.held(kName, kFirstNameHoldMs - 1));
    EXPECT_FALSE(b.held(kName, kFirstNameHoldMs));
    EXPECT_EQ(b.wait_ms(kName), 2 * kFirstAttemptFloorMs);
    EXPECT_FALSE(b.held(kOther, 1)) << "a name of its own";
    b.failed(kName, 5000);
    EXPECT_TRUE(b.held(kName, 5000 + 2 * kFirstNameHoldMs - 1));
    EXPECT_EQ(b.wait_ms(kName), kUpstreamTimeoutMs) << "capped";
    for (int i = 0; i < 20; ++i) b.failed(kName, 10'000);
    EXPECT_FALSE(b.held(kName, 10'000 + kMaxNameHoldMs));
    b.answered(kName);
    EXPECT_FALSE(b.held(kName, 10'001));
    EXPECT_EQ(b.wait_ms(kName), 0);
}

forward_origin network_origin(uint32_t network) {
    forward_origin o;
    o.client.sin_family = AF_INET;
    o.client.sin_addr.s_addr = htonl(0x0A000001u | network << 8);  // 10.n.n.1
    return o;
}

// A network's share shrinks as more networks hold slots, so one that took
// much early takes no more; the last eighth of the free slots goes only to
// networks that hold none.
TEST(ClientShares, ShrinkAsNetworksWaitAndKeepTheLastEighth) {
    constexpr int32_t kSlots = 1024;
    client_shares shares;
    shares.reset(kSlots);
    int32_t free_slots = kSlots;
    const auto take = [&](uint32_t network) {
        const int32_t bucket = shares.charge(network_origin(network), free_slots);
        if (bucket >= 0) --free_slots;
        return bucket;
    };
    EXPECT_EQ(shares.share(0), kSlots / kClientShareDivisor);
    int32_t first = 0;
    int32_t first_bucket = client_shares::kNoBucket;
    for (int32_t bucket = 0; (bucket = take(1)) >= 0; ++first) first_bucket = bucket;
    EXPECT_EQ(first, kSlots / kClientShareDivisor) << "alone: an eighth";
    for (uint32_t n = 2; n <= 16; ++n) ASSERT_GE(take(n), 0) << n;
    EXPECT_EQ(shares.networks_holding(), 16);
    EXPECT_EQ(shares.share(16), (kSlots - kSlots / 8) / 17);
    shares.release(first_bucket);
    ++free_slots;
    EXPECT_EQ(take(1), client_shares::kOverShare) << "over the smaller share";
    int32_t second = 1;
    while (take(2) >= 0) ++second;
    EXPECT_EQ(second, shares.share(16)) << "a later network up to the share of now";

    // Only the reserve free: one slot for each network that holds none.
    free_slots = kSlots / kClientShareDivisor;
    EXPECT_EQ(take(3), client_shares::kOverShare);
    const int32_t newcomer = take(100);
    EXPECT_GE(newcomer, 0);
    EXPECT_EQ(take(100), client_shares::kOverShare);
    shares.release(newcomer);
    EXPECT_GE(take(100), 0) << "given back, taken again";
    forward_origin tcp;
    tcp.tcp = true;
    EXPECT_EQ(shares.charge(tcp, 0), client_shares::kNoBucket) << "no address: not counted";
}

// One name the upstream never answers: the forward fails at the end of its
// budget, the upstream stays up for the names it answers meanwhile, and the
// name is then held: SERVFAIL at once, no query sent.
TEST_F(Forwarder, NameThatNeverGetsAnAnswerBacksOffItself) {
    upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [](const bytes &q) {
        std::string name(q.begin() + 13, q.begin() + 18);
        for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (name == "never") return std::vector<datagram>{};
        return answer_with(make_reply(q));
    });
    use_upstreams({kUpstreamAddress}, upstream_->port());
    const udp_ends &never_ends = new_ends();
    const auto start = clock_type::now();
    ASSERT_TRUE(submit(make_query(1, "never.example"), never_ends.origin()));
    const udp_ends &other_ends = new_ends();
    for (int i = 0; i < 3; ++i) {
        const std::optional<bytes> ok = ask(make_query(static_cast<uint16_t>(10 + i),
                                                       "ok" + std::to_string(i) + ".example"),
                                            other_ends);
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(rcode_of(*ok), kRcodeNoError);
    }
    const std::optional<bytes> failed = never_ends.receive(10000);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(rcode_of(*failed), kRcodeServFail);
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(kForwardBudgetMs - 50));
    const size_t sent = upstream_->received().size();
    EXPECT_GE(sent, 4u + 1u) << "the name asked again within its budget";

    const std::optional<bytes> held = ask(make_query(2, "never.example"), never_ends);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(rcode_of(*held), kRcodeServFail);
    EXPECT_EQ(upstream_->received().size(), sent) << "held: nothing sent";
    const std::optional<bytes> ok = ask(make_query(3, "ok9.example"), other_ends);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(rcode_of(*ok), kRcodeNoError) << "the upstream is still up";
}

// A dead first upstream costs the first query one attempt's wait; after
// that it is asked last, and the next queries go to the live one at once.
TEST_F(Forwarder, DeadUpstreamGoesLastAfterItsFirstTimeOut) {
    answering_upstream();
    fake_upstream silent(kSilentAddress, upstream_->port(),
                         [](const bytes &) { return std::vector<datagram>{}; });
    use_upstreams({kSilentAddress, kUpstreamAddress}, upstream_->port());
    const udp_ends &ends = new_ends();
    const auto first_start = clock_type::now();
    ASSERT_TRUE(ask(make_query(1, "first.example"), ends).has_value());
    EXPECT_GE(clock_type::now() - first_start, std::chrono::milliseconds(kFirstAttemptFloorMs - 50));
    for (int i = 0; i < 5; ++i) {
        const std::optional<bytes> r =
            ask(make_query(static_cast<uint16_t>(2 + i), "n" + std::to_string(i) + ".example"), ends);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(rcode_of(*r), kRcodeNoError);
    }
    // The first query, and at most a probe since.
    EXPECT_LE(silent.received().size(), 2u);
    EXPECT_EQ(upstream_->received().size(), 6u);
}

// The first attempt's reply is taken to the end of the budget, after the
// next upstream was asked, and after a lone upstream was asked again twice.
TEST_F(Forwarder, LateReplyOfTheFirstAttemptIsTaken) {
    const struct {
        const char *what;
        int delay_ms;
        bool lone;
    } cases[] = {{"the next upstream asked meanwhile", kFirstAttemptFloorMs + 300, false},
                 {"a lone upstream asked again meanwhile", 2 * kFirstAttemptFloorMs + 300, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cache_clear();
        const int delay_ms = c.delay_ms;
        upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [delay_ms](const bytes &q) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            return answer_with(make_reply(q, {.last_octet = 77}));
        });
        fake_upstream silent(kSilentAddress, upstream_->port(),
                             [](const bytes &) { return std::vector<datagram>{}; });
        if (c.lone) {
            use_upstreams({kUpstreamAddress}, upstream_->port());
        } else {
            use_upstreams({kUpstreamAddress, kSilentAddress}, upstream_->port());
        }
        const udp_ends &ends = new_ends();
        const auto start = clock_type::now();
        const std::optional<bytes> r = ask(make_query(1, "cold.example"), ends);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(rcode_of(*r), kRcodeNoError);
        EXPECT_EQ(r->back(), 77) << "the slow upstream's answer";
        EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds(delay_ms - 50));
        if (!c.lone) {
            EXPECT_EQ(silent.received().size(), 1u) << "the next one was asked meanwhile";
        }
    }
}

}  // namespace
