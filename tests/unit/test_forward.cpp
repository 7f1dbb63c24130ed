// test_forward.cpp - the answer cache and forwarding path against a fake upstream resolver on loopback.
#include "dns_core.h"
#include "fake_upstream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

using namespace qv_fake;

constexpr const char *kUpstreamAddress = "127.0.0.2";
constexpr const char *kForeignAddress = "127.0.0.3";  // same port, another address
constexpr const char *kSilentAddress = "127.0.0.4";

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

uint64_t count_of(const sharded_counter &counter) { return counter.load(); }

// Fresh counters and an empty cache, also when all tests share a process.
class ForwardState : public ::testing::Test {
protected:
    void SetUp() override {
        clear_cache();
        for (sharded_counter *c : {&g_stats.forwarded, &g_stats.cache_hits, &g_stats.failures}) {
            c->store(0);
        }
        g_default_ttl.store(60);
        g_upstream_count.store(0);
    }
};

using ForwardingWithoutUpstreams = ForwardState;
using BuiltReplies = ForwardState;
using ForwardingToSilentUpstreams = ForwardState;
using AnswerCache = ForwardState;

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

// Two clients asking one name before it is cached are both forwarded; the
// second answer takes the first one's entry rather than a second slot.
TEST_F(AnswerCache, AnswerForACachedQuestionReplacesItsEntry) {
    const bytes query = make_query(1, "twice.example");
    wire_question q{};
    ASSERT_EQ(dns_parse_wire_question(query.data(), static_cast<int32_t>(query.size()), &q), 0);
    const bytes older = make_reply(query, {.ttl = 300, .last_octet = 1});
    const bytes newer = make_reply(query, {.ttl = 300, .last_octet = 2});
    cache_store(q, older.data(), static_cast<int32_t>(older.size()), 300);
    cache_store(q, newer.data(), static_cast<int32_t>(newer.size()), 300);
    std::lock_guard lock(g_cache_lock);
    ASSERT_EQ(g_cache_count, 1);
    EXPECT_EQ(bytes(g_cache[0].reply, g_cache[0].reply + g_cache[0].reply_len), newer);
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

// "www.bank.com\0.attacker.net": the label "com\0" read as text ends the name
// early, at "www.bank.com".
const std::string kNulName("www.bank.com\0.attacker.net", 26);

bytes wire(const std::string &name) {
    bytes out;
    put_name(out, name);
    return out;
}

TEST(WireQuestion, IsTheNameAsLabelsInLowerCaseOrNothing) {
    struct Case {
        const char *what;
        bytes message;
        bytes name;  // empty: the question is refused
    };
    bytes pointed = make_query(1, "x");  // the name is a pointer to "Ab.Cd" after it
    pointed.resize(12);
    pointed.insert(pointed.end(), {0xC0, 18, 0, 1, 0, 1, 2, 'A', 'b', 2, 'C', 'd', 0});
    bytes looped = make_query(1, "x");
    looped.resize(12);
    looped.insert(looped.end(), {0xC0, 12, 0, 1, 0, 1});
    // Three labels of 63 and one of 61 with their length bytes and the root
    // byte: 255 octets.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    bytes long_name = make_query(1, longest);
    bytes too_long = make_query(1, longest + "d");
    bytes no_root = make_query(1, "cut");
    no_root.resize(no_root.size() - 5);  // the root byte, QTYPE and QCLASS
    bytes no_class = make_query(1, "cut");
    no_class.resize(no_class.size() - 1);
    const Case cases[] = {
        {"letters folded", make_query(1, "WWW.Example.COM"), wire("www.example.com")},
        {"the root", make_query(1, ""), bytes{0}},
        {"a compression pointer", pointed, {}},
        {"a NUL inside a label kept", make_query(1, kNulName), wire(kNulName)},
        {"255 octets", long_name, wire(longest)},
        {"256 octets", too_long, {}},
        {"a pointer loop", looped, {}},
        {"a name without its root byte", no_root, {}},
        {"QCLASS cut short", no_class, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wire_question q{};
        const int32_t rc = dns_parse_wire_question(c.message.data(),
                                                   static_cast<int32_t>(c.message.size()), &q);
        if (c.name.empty()) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(bytes(q.name, q.name + q.name_len), c.name);
        EXPECT_EQ(q.qtype, kTypeA);
        EXPECT_EQ(q.qclass, kClassIn);
    }
    EXPECT_EQ(wire(kNulName).size(), 28u) << "the test's own name is what it says";
}

TEST(UpstreamReply, IsAcceptedOnlyForTheIdAndTheQuestionSent) {
    const bytes query = make_query(0x7777, "Host.Example");
    wire_question sent{};
    ASSERT_EQ(dns_parse_wire_question(query.data(), static_cast<int32_t>(query.size()), &sent), 0);
    const auto reply_to = [](const std::string &name, uint16_t qtype = kTypeA,
                             uint16_t qclass = kClassIn) {
        return make_reply(make_query(0x7777, name, qtype, qclass));
    };
    bytes without_qr = reply_to("host.example");
    without_qr[2] &= 0x7F;
    bytes no_question = reply_to("host.example");
    no_question[5] = 0;
    const struct {
        const char *what;
        bytes reply;
        bool accepted;
    } cases[] = {
        {"the answer", reply_to("host.example"), true},
        {"the question in another letter case", reply_to("HOST.example"), true},
        {"another ID", with_id(reply_to("host.example"), 0x7778), false},
        {"QR clear", without_qr, false},
        {"QDCOUNT 0", no_question, false},
        {"shorter than a header", bytes(11, 0x81), false},
        {"another name", reply_to("other.example"), false},
        {"the name with a NUL label after it", reply_to(std::string("host.example\0.evil", 18)), false},
        {"one label holding a dot", [] {
             bytes r = make_reply(make_query(0x7777, "x"));
             r.resize(12);
             const bytes rest = {12, 'h', 'o', 's', 't', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                 0, 0, 1, 0, 1};
             r.insert(r.end(), rest.begin(), rest.end());
             return r;
         }(), false},
        {"another QTYPE", reply_to("host.example", kTypeAaaa), false},
        {"another QCLASS", reply_to("host.example", kTypeA, kClassCh), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upstream_reply_acceptable(c.reply.data(), static_cast<int32_t>(c.reply.size()),
                                            0x7777, sent.name, sent.name_len, sent.qtype,
                                            sent.qclass),
                  c.accepted);
    }
}

// The attacker's upstream answers for the name it was asked: with a key in
// text form that answer would then serve www.bank.com.
TEST_F(Forwarding, NameWithANulLabelNeverSharesAnEntry) {
    upstream_.reset();
    upstream_ = std::make_unique<fake_upstream>(kUpstreamAddress, 0, [](const bytes &q) {
        return answer_with(make_reply(q, {.last_octet = 66}));
    });
    use_upstreams({kUpstreamAddress}, upstream_->port());
    ASSERT_GT(forward(make_query(1, kNulName)).len, 0);
    ASSERT_EQ(cache_count(), 1);

    const forward_result bank = forward(make_query(2, "www.bank.com"));
    ASSERT_GT(bank.len, 0);
    EXPECT_EQ(count_of(g_stats.cache_hits), 0u);
    EXPECT_EQ(upstream_->received().size(), 2u) << "www.bank.com is asked for itself";
    EXPECT_EQ(cache_count(), 2);
    // And each is then served from its own entry.
    EXPECT_EQ(forward(make_query(3, kNulName)).reply, with_id(make_reply(make_query(0, kNulName), {.last_octet = 66}), 3));
    EXPECT_EQ(count_of(g_stats.cache_hits), 1u);
}

TEST_F(Forwarding, CacheHitCarriesTheRdBitOfItsOwnQuery) {
    const auto query_with_rd = [](uint16_t id, bool rd) {
        bytes q = make_query(id, "rd.example");
        q[2] = rd ? 0x01 : 0x00;
        return q;
    };
    ASSERT_GT(forward(query_with_rd(1, true)).len, 0);
    for (const bool rd : {false, true, false}) {
        SCOPED_TRACE(rd);
        const forward_result hit = forward(query_with_rd(7, rd));
        ASSERT_GT(hit.len, 3);
        EXPECT_EQ((hit.reply[2] & 0x01) != 0, rd);
        EXPECT_EQ(hit.reply[2] & 0xFE, 0x80) << "the other flags as the upstream set them";
        EXPECT_EQ(hit.reply[3], 0x80);
    }
    EXPECT_EQ(count_of(g_stats.cache_hits), 3u);
    EXPECT_EQ(upstream_->received().size(), 1u);
}

// Nothing listens on the first upstream's port: the kernel's ICMP port
// unreachable ends that attempt at once instead of after 3 seconds.
TEST_F(Forwarding, RefusedUpstreamIsLeftAtOnceForTheNext) {
    const int closed = bound_udp_socket(kSilentAddress, upstream_->port());
    close(closed);  // the port is free again: datagrams to it are refused
    use_upstreams({kSilentAddress, kUpstreamAddress}, upstream_->port());
    const auto start = std::chrono::steady_clock::now();
    const forward_result r = forward(make_query(0x5252, "refused.example"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(r.outcome, query_outcome::forwarded);
    EXPECT_EQ(upstream_->received().size(), 1u);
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
