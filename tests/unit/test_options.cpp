// test_options.cpp - dns_set_option: each option's good and bad values, a
// refused value leaving every setting as it was, null resets, EBUSY while
// the server runs, the settings becoming active at server start, the
// runtime settings the serving threads read, and the SOA fields.
#include "options.h"
#include "xfr_policy.h"
#include "quorvane_dns.h"
#include "server_util.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Feeds text values to dns_set_option and checks them through two copies of the settings. A set
// call changes the pending copy; options_begin_serving makes it the active one that
// active_options() reads, and options_end_serving wipes the key from the active copy but leaves
// the other settings readable. So key checks have to sit between begin and end, while other checks
// may come later. Most tests use that pair in place of a running server; only the busy test starts
// a real one. The settings outlive a single test, so the fixture resets them on both sides.
class Options : public ::testing::Test {
protected:
    void SetUp() override { options_reset_all(); }
    // Runs even when a failed ASSERT leaves a test body early, before its own options_end_serving
    // or dns_server_stop. The reset is needed as well as the shutdown, because dns_shutdown drops
    // the pending key but keeps settings such as ns.
    void TearDown() override {
        dns_shutdown();
        options_reset_all();
    }
    // The pending settings as a server start would take them.
    const server_options &activated() {
        // Begin and end back to back publish the pending values without leaving the options busy.
        // A caller that needs the key can't use this helper, since the key is gone by the time it
        // returns.
        options_begin_serving();
        options_end_serving();
        return active_options();
    }
};

struct option_case {
    const char *name;
    const char *value;
    bool accepted;
};

TEST_F(Options, ValuesAcceptedAndRefused) {
    const option_case cases[] = {
        {"transfer-allow", "none", true},
        {"transfer-allow", "NONE", true},
        {"transfer-allow", "127.0.0.1", true},
        {"transfer-allow", "127.0.0.1, 10.0.0.0/8,192.0.2.0/24", true},
        {"transfer-allow", "0.0.0.0/0", true},
        {"transfer-allow", "", false},
        {"transfer-allow", ",", false},
        {"transfer-allow", "127.0.0.1/33", false},
        {"transfer-allow", "127.0.0.1/", false},
        {"transfer-allow", "localhost", false},
        {"transfer-allow", "::1", false},
        {"transfer-allow", "127.0.0.1,none", false},
        {"notify", "127.0.0.2", true},
        {"notify", "127.0.0.2:5301,127.0.0.3", true},
        {"notify", "none", true},
        {"notify", "127.0.0.2:0", false},
        {"notify", "127.0.0.2:65536", false},
        {"notify", "127.0.0.2:", false},
        {"notify", "host.example:53", false},
        {"tsig-key", "xfr-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
        {"tsig-key", "hmac-sha256:xfr-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", true},
        {"tsig-key", "HMAC-SHA256:Xfr.Key.:AAECAw", true},
        {"tsig-key", "hmac-md5:xfr-key:AAECAw==", false},
        {"tsig-key", "xfr-key:", false},
        {"tsig-key", "xfr-key:not base64!", false},
        {"tsig-key", ":AAECAw==", false},
        {"tsig-key", "AAECAw==", false},
        {"tsig-key", "a:b:c:AAECAw==", false},
        {"ns", "ns1.example.net", true},
        {"ns", "ns1.example.net., NS2.example.org", true},
        {"ns", "ns1", false},
        {"ns", "ns1..example.net", false},
        {"ns", "bad name.example", false},
        {"ns", "", false},
        {"tcp-threads", "1", true},
        {"tcp-threads", "64", true},
        {"tcp-threads", "auto", true},
        {"tcp-threads", "0", false},
        {"tcp-threads", "65", false},
        {"tcp-threads", "two", false},
        {"tcp-threads", "", false},
        {"state-dir", "/", true},
        {"state-dir", "/no/such/directory", false},
        {"state-dir", "/dev/null", false},  // no directory
        {"state-dir", "", false},
        {"serial-scheme", "counter", true},
        {"serial-scheme", "DATE", true},
        {"serial-scheme", "weekly", false},
        {"serial-scheme", "", false},
        {"query-log", "on", true},
        {"query-log", " OFF ", true},
        {"query-log", "no", false},
        {"query-log", "", false},
        {"recursion-allow", "none", true},
        {"recursion-allow", "Any", true},
        {"recursion-allow", "127.0.0.0/8, 10.1.0.0/16,::1", true},
        {"recursion-allow", "fc00::/7,fe80::/10", true},
        {"recursion-allow", "", false},
        {"recursion-allow", "10.0.0.0/33", false},
        {"recursion-allow", "::1/129", false},
        {"recursion-allow", "any,127.0.0.1", false},
        {"recursion-allow", "localhost", false},
        {"upstream", "127.0.0.2", true},
        {"upstream", " 127.0.0.2 ,,127.0.0.3, ", true},
        {"upstream", "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8", true},
        {"upstream", "none", true},
        {"upstream", "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,1.1.1.9",
         false},
        {"upstream", "127.0.0.2,not-an-ip", false},
        {"upstream", "127.1", false},
        {"upstream", "127.0.0.2:53", false},
        {"upstream", "", false},
        {"forward", "off", true},
        {"forward", "On", true},
        {"forward", "yes", false},
        {"udp-threads", "1", true},
        {"udp-threads", "auto", true},
        {"udp-threads", "64", true},
        {"udp-threads", "0", false},
        {"udp-threads", "65", false},
        {"freebind", "on", true},
        {"freebind", "1", false},
        {"log-level", "info", true},
        {"log-level", "WARNING", true},
        {"log-level", "debug", false},
        {"notify-source", "127.0.0.3", true},
        {"notify-source", "none", true},
        {"notify-source", "127.0.0.3:53", false},
        {"notify-source", "localhost", false},
        {"soa-refresh", "300", true},
        {"soa-retry", "1", true},
        {"soa-expire", "2147483647", true},
        {"soa-minimum", "30", true},
        {"soa-refresh", "0", false},
        {"soa-retry", "2147483648", false},
        {"soa-expire", "1w", false},
        {"soa-minimum", "-5", false},
        {"soa-mname", "primary.example.net.", true},
        {"soa-mname", "primary", false},
        {"soa-rname", "dns-admin.example.net", true},
        {"soa-rname", "dns-admin@example.net", true},
        {"soa-rname", "dns.admin@example.net", false},  // the dot would need an escape
        {"soa-rname", "@example.net", false},
        {"soa-rname", "a@b@example.net", false},
        {"identity", "ns1.example.net", true},
        {"identity", "Anycast node 7, Frankfurt", true},
        {"identity", "", false},
        {"identity", "two\nlines", false},
        {"nsid", "ns1", true},
        {"nsid", "0x6e7331", true},
        {"nsid", "0X00FF", true},
        {"nsid", "0x", true},  // too short for hex: the text "0x"
        {"nsid", "0x6e7", false},
        {"nsid", "0x6g", false},
        {"nsid", "", false},
        {"nsid", "tab\there", false},
        {"no-such-option", "1", false},
    };
    for (const option_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        errno = 0;
        const int rc = dns_set_option(c.name, c.value);
        if (c.accepted) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
        }
    }
    // A directory whose path leaves no room for the state file's.
    std::string long_dir = "/";
    while (long_dir.size() < kStateDirCap) long_dir += "./";
    errno = 0;
    EXPECT_EQ(dns_set_option("state-dir", long_dir.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(dns_set_option(nullptr, "x"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dns_set_option("no-such-option", nullptr), -1);
}

TEST_F(Options, ParsedValuesAndRefusalsChangeNothing) {
    ASSERT_EQ(dns_set_option("transfer-allow", "192.0.2.9/24,127.0.0.1"), 0);
    ASSERT_EQ(dns_set_option("notify", "127.0.0.2:5301,127.0.0.3"), 0);
    ASSERT_EQ(dns_set_option("ns", "NS1.Example.NET.,ns2.example.org"), 0);
    ASSERT_EQ(dns_set_option("tsig-key", "Xfr-Key.:AAECAw=="), 0);
    ASSERT_EQ(dns_set_option("tcp-threads", "3"), 0);
    ASSERT_EQ(dns_set_option("state-dir", "/tmp"), 0);
    ASSERT_EQ(dns_set_option("serial-scheme", "date"), 0);
    // Refused values of each option: the earlier settings stay.
    EXPECT_EQ(dns_set_option("transfer-allow", "127.0.0.1,bad"), -1);
    EXPECT_EQ(dns_set_option("notify", "127.0.0.9,127.0.0.1:x"), -1);
    EXPECT_EQ(dns_set_option("ns", "ns9.example.net,ns1"), -1);
    EXPECT_EQ(dns_set_option("tsig-key", "other:!!"), -1);
    EXPECT_EQ(dns_set_option("tcp-threads", "0"), -1);
    EXPECT_EQ(dns_set_option("state-dir", "/no/such/directory"), -1);
    EXPECT_EQ(dns_set_option("serial-scheme", "weekly"), -1);

    const server_options &o = activated();
    EXPECT_EQ(o.tcp_threads, 3);
    EXPECT_STREQ(o.state_dir.data(), "/tmp");
    EXPECT_EQ(o.scheme, serial_scheme::date);
    // Server start hands both to the serial's keeper.
    EXPECT_STREQ(xfr_settings().state_dir.data(), "/tmp");
    EXPECT_EQ(xfr_settings().scheme, serial_scheme::date);
    ASSERT_EQ(o.transfer_allow_count, 2);
    EXPECT_EQ(o.transfer_allow[0].network, 0xC0000200u);  // host bits dropped
    EXPECT_EQ(o.transfer_allow[0].mask, 0xFFFFFF00u);
    EXPECT_EQ(o.transfer_allow[1].mask, 0xFFFFFFFFu);
    ASSERT_EQ(o.notify_count, 2);
    EXPECT_EQ(ntohs(o.notify[0].sin_port), 5301);
    EXPECT_EQ(ntohs(o.notify[1].sin_port), 53);
    EXPECT_EQ(ntohl(o.notify[1].sin_addr.s_addr), 0x7F000003u);
    ASSERT_EQ(o.ns_count, 2);
    EXPECT_STREQ(o.ns[0].data(), "ns1.example.net");
    // The key was wiped from the active copy by the stop in activated().
    options_begin_serving();
    char name[64];
    tsig_key_name_text(active_options().key, name, sizeof name);
    EXPECT_STREQ(name, "xfr-key");
    EXPECT_EQ(active_options().key.secret_len, 4);  // 00 01 02 03
    options_end_serving();
    EXPECT_EQ(active_options().key.name_len, 0);
}

TEST_F(Options, NullResetsToTheDefault) {
    ASSERT_EQ(dns_set_option("transfer-allow", "127.0.0.1"), 0);
    ASSERT_EQ(dns_set_option("notify", "127.0.0.2"), 0);
    ASSERT_EQ(dns_set_option("ns", "ns1.example.net"), 0);
    ASSERT_EQ(dns_set_option("tsig-key", "k:AAECAw=="), 0);
    ASSERT_EQ(dns_set_option("tcp-threads", "auto"), 0);
    ASSERT_EQ(dns_set_option("state-dir", "/tmp"), 0);
    ASSERT_EQ(dns_set_option("serial-scheme", "date"), 0);
    ASSERT_EQ(dns_set_option("query-log", "off"), 0);
    ASSERT_EQ(dns_set_option("upstream", "127.0.0.2"), 0);
    ASSERT_EQ(dns_set_option("forward", "off"), 0);
    ASSERT_EQ(dns_set_option("notify-source", "127.0.0.3"), 0);
    for (const char *name : {"soa-refresh", "soa-retry", "soa-expire", "soa-minimum"})
        ASSERT_EQ(dns_set_option(name, "7"), 0) << name;
    ASSERT_EQ(dns_set_option("soa-mname", "a.example.net"), 0);
    ASSERT_EQ(dns_set_option("soa-rname", "b.example.net"), 0);
    ASSERT_EQ(dns_set_option("identity", "ns1"), 0);
    ASSERT_EQ(dns_set_option("nsid", "ns1"), 0);
    for (const char *name : {"transfer-allow", "notify", "ns", "tsig-key-file", "tcp-threads",
                             "state-dir", "serial-scheme", "query-log", "upstream", "forward",
                             "notify-source", "soa-refresh", "soa-retry", "soa-expire",
                             "soa-minimum", "soa-mname", "soa-rname", "identity", "nsid"})
        EXPECT_EQ(dns_set_option(name, nullptr), 0) << name;
    options_begin_serving();
    const server_options &o = active_options();
    EXPECT_EQ(o.transfer_allow_count, 0);
    EXPECT_EQ(o.notify_count, 0);
    EXPECT_EQ(o.ns_count, 0);
    EXPECT_EQ(o.tcp_threads, 1);
    EXPECT_EQ(o.state_dir[0], '\0');
    EXPECT_EQ(o.scheme, serial_scheme::counter);
    EXPECT_TRUE(o.query_log);
    EXPECT_FALSE(tsig_key_set(o.key));  // either key option forgets the key
    EXPECT_EQ(o.upstream_count, 0);
    EXPECT_TRUE(o.forward);
    EXPECT_FALSE(o.notify_source_set);
    EXPECT_EQ(o.soa_refresh, kSoaDefaultRefresh);
    EXPECT_EQ(o.soa_retry, kSoaDefaultRetry);
    EXPECT_EQ(o.soa_expire, kSoaDefaultExpire);
    EXPECT_EQ(o.soa_minimum, 0u);
    EXPECT_EQ(o.soa_mname[0], '\0');
    EXPECT_EQ(o.soa_rname[0], '\0');
    EXPECT_EQ(o.identity_len, 0);
    EXPECT_EQ(o.nsid_len, 0);
    options_end_serving();
}

// identity keeps its text; nsid its bytes, from hex after 0x or as the
// text's own; the longest of each fits, one byte more does not.
TEST_F(Options, IdentityAndNsidValues) {
    const struct {
        const char *name;
        std::string value;
        bool accepted;
        std::string stored;
    } cases[] = {
        {"identity", "ns1.example.net", true, "ns1.example.net"},
        {"identity", std::string(255, 'i'), true, std::string(255, 'i')},
        {"identity", std::string(256, 'i'), false, ""},
        {"nsid", "0x6E7300ff", true, std::string("ns\0\xff", 4)},
        {"nsid", "edge-7", true, "edge-7"},
        {"nsid", "0x" + std::string(256, 'a'), true, std::string(128, '\xaa')},
        {"nsid", "0x" + std::string(258, 'a'), false, ""},
        {"nsid", std::string(128, 'n'), true, std::string(128, 'n')},
        {"nsid", std::string(129, 'n'), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.substr(0, 20));
        ASSERT_EQ(dns_set_option(c.name, nullptr), 0);
        ASSERT_EQ(dns_set_option(c.name, c.value.c_str()), c.accepted ? 0 : -1);
        const server_options &o = activated();
        const bool identity = std::string(c.name) == "identity";
        const std::string stored =
            identity ? std::string(reinterpret_cast<const char *>(o.identity), o.identity_len)
                     : std::string(reinterpret_cast<const char *>(o.nsid), o.nsid_len);
        EXPECT_EQ(stored, c.stored);
    }
}

TEST_F(Options, SixtyFourNotifyTargets) {
    std::string targets;
    for (int i = 1; i <= kMaxNotifyTargets; ++i)
        targets += (i > 1 ? "," : "") + std::string("127.0.2.") + std::to_string(i);
    ASSERT_EQ(dns_set_option("notify", targets.c_str()), 0);
    EXPECT_EQ(activated().notify_count, 64);
    errno = 0;
    EXPECT_EQ(dns_set_option("notify", (targets + ",127.0.3.1").c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(activated().notify_count, 64);
}

// The options the serving threads read from globals of their own reach
// them at the call, and a refused value or a reset leaves them right.
TEST_F(Options, UpstreamForwardThreadsAndFreebindReachTheRuntime) {
    auto upstreams = [] {
        std::vector<uint32_t> list;
        for (int32_t i = 0; i < g_upstream_count.load(); ++i)
            list.push_back(ntohl(g_upstreams[static_cast<size_t>(i)].load()));
        return list;
    };
    EXPECT_TRUE(upstreams().empty()) << "a host has no upstream unless it sets one";
    ASSERT_EQ(dns_set_option("upstream", "127.0.0.2, 127.0.0.3"), 0);
    EXPECT_EQ(upstreams(), (std::vector<uint32_t>{0x7F000002u, 0x7F000003u}));
    EXPECT_EQ(dns_set_option("upstream", "127.0.0.9,bad"), -1);
    EXPECT_EQ(upstreams().size(), 2u) << "a refused list changes nothing";
    ASSERT_EQ(dns_set_option("forward", "off"), 0);
    EXPECT_TRUE(upstreams().empty());
    ASSERT_EQ(dns_set_option("forward", "on"), 0);
    EXPECT_EQ(upstreams().size(), 2u) << "the list is kept while forwarding is off";
    ASSERT_EQ(dns_set_option("upstream", "none"), 0);
    EXPECT_TRUE(upstreams().empty());

    ASSERT_EQ(dns_set_option("udp-threads", "5"), 0);
    EXPECT_EQ(g_udp_threads.load(), 5);
    ASSERT_EQ(dns_set_option("freebind", "on"), 0);
    EXPECT_TRUE(g_bind_freebind.load());
    ASSERT_EQ(dns_set_option("log-level", "info"), 0);
    EXPECT_TRUE(info_lines_on());
    for (const char *name : {"udp-threads", "freebind", "log-level"})
        ASSERT_EQ(dns_set_option(name, nullptr), 0) << name;
    EXPECT_EQ(g_udp_threads.load(), 1);
    EXPECT_FALSE(g_bind_freebind.load());
    EXPECT_FALSE(info_lines_on());
}

// The SOA of answers and transfers: today's values by default, the soa-*
// options from the next start, MINIMUM following the TTL unless set.
TEST_F(Options, SoaFieldsDefaultAndSet) {
    ASSERT_EQ(dns_init(nullptr, "example.test", 120), 0);
    soa_fields f;
    {
        std::shared_lock zone(g_zone_lock);
        ASSERT_TRUE(zone_soa_fields(&f));
    }
    EXPECT_STREQ(f.mname.data(), "ns1.example.test");
    EXPECT_STREQ(f.rname.data(), "hostmaster.example.test");
    EXPECT_EQ(f.refresh, 3600u);
    EXPECT_EQ(f.retry, 900u);
    EXPECT_EQ(f.expire, 1209600u);
    EXPECT_EQ(f.minimum, 0u);

    ASSERT_EQ(dns_set_option("soa-refresh", "300"), 0);
    ASSERT_EQ(dns_set_option("soa-retry", "60"), 0);
    ASSERT_EQ(dns_set_option("soa-expire", "86400"), 0);
    ASSERT_EQ(dns_set_option("soa-minimum", "30"), 0);
    ASSERT_EQ(dns_set_option("soa-mname", "Primary.Example.NET."), 0);
    ASSERT_EQ(dns_set_option("soa-rname", "dns-admin@example.net"), 0);
    options_begin_serving();
    {
        std::shared_lock zone(g_zone_lock);
        ASSERT_TRUE(zone_soa_fields(&f));
        apex_ns_list names;
        ASSERT_EQ(apex_ns_names(names), 1);
        EXPECT_STREQ(names[0].data(), "primary.example.net") << "the NS default follows MNAME";
    }
    options_end_serving();
    EXPECT_STREQ(f.mname.data(), "primary.example.net");
    EXPECT_STREQ(f.rname.data(), "dns-admin.example.net");
    EXPECT_EQ(f.refresh, 300u);
    EXPECT_EQ(f.retry, 60u);
    EXPECT_EQ(f.expire, 86400u);
    EXPECT_EQ(f.minimum, 30u);

    // The record itself: the five numbers that end the RDATA.
    uint8_t rr[kMessageCap];
    int32_t len = 0;
    {
        std::shared_lock zone(g_zone_lock);
        len = dns_append_zone_soa(rr, sizeof rr, 0);
    }
    ASSERT_GT(len, 20);
    EXPECT_EQ(read_u32(rr + len - 16), 300u);
    EXPECT_EQ(read_u32(rr + len - 12), 60u);
    EXPECT_EQ(read_u32(rr + len - 8), 86400u);
    EXPECT_EQ(read_u32(rr + len - 4), 30u);
    ASSERT_EQ(dns_set_option("soa-minimum", nullptr), 0);
    options_begin_serving();
    options_end_serving();
    {
        std::shared_lock zone(g_zone_lock);
        len = dns_append_zone_soa(rr, sizeof rr, 0);
    }
    EXPECT_EQ(read_u32(rr + len - 4), 120u) << "MINIMUM is the default TTL again";
}

TEST_F(Options, TransferAllowMatchesBlocks) {
    ASSERT_EQ(dns_set_option("transfer-allow", "10.0.0.0/8,127.0.0.5"), 0);
    options_begin_serving();
    // What the transfer path asks of the settings server start filled in.
    auto transfer_allowed = [](const char *text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        // inet_pton writes network byte order, while the blocks are compared in host order, hence
        // the ntohl.
        return transfer_source_allowed(xfr_settings(), ntohl(a.s_addr));
    };
    EXPECT_TRUE(transfer_allowed("10.200.1.1"));
    EXPECT_TRUE(transfer_allowed("127.0.0.5"));
    EXPECT_FALSE(transfer_allowed("127.0.0.6"));
    EXPECT_FALSE(transfer_allowed("11.0.0.1"));
    options_end_serving();
    options_reset_all();
    options_begin_serving();
    EXPECT_FALSE(transfer_allowed("127.0.0.1"));  // default none
    options_end_serving();
}

sockaddr_storage address_of(const char *text) {
    sockaddr_storage s{};
    auto *in = reinterpret_cast<sockaddr_in *>(&s);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
    if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
        in6->sin6_family = AF_INET6;
    }
    return s;
}

bool may_recurse(const char *text) {
    const sockaddr_storage s = address_of(text);
    return recursion_allowed(reinterpret_cast<const sockaddr *>(&s));
}

// The default recursion-allow, at the edges of its blocks: loopback and the
// private and link-local ranges of both families, an IPv4 client on a
// dual-stack socket as its IPv4 address.
TEST_F(Options, RecursionAllowDefaultsToLoopbackPrivateAndLinkLocal) {
    const struct {
        const char *client;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},        {"127.255.255.254", true}, {"128.0.0.1", false},
        {"10.0.0.1", true},         {"11.0.0.1", false},       {"172.16.0.1", true},
        {"172.31.255.255", true},   {"172.32.0.1", false},     {"172.15.255.255", false},
        {"192.168.200.1", true},    {"192.169.0.1", false},    {"169.254.3.4", true},
        {"198.51.100.7", false},    {"::1", true},             {"::2", false},
        {"fd12:3456::1", true},     {"fc00::1", true},         {"fe80::1", true},
        {"febf::1", true},          {"fec0::1", false},        {"2001:db8::1", false},
        {"::ffff:10.9.8.7", true},  {"::ffff:198.51.100.7", false},
    };
    activated();
    for (const auto &c : cases) EXPECT_EQ(may_recurse(c.client), c.allowed) << c.client;
    EXPECT_TRUE(recursion_allowed(static_cast<const sockaddr *>(nullptr))) << "the host's own call";
}

TEST_F(Options, RecursionAllowListNoneAndAny) {
    ASSERT_EQ(dns_set_option("recursion-allow", "127.0.0.1/32, 2001:db8:1::/48"), 0);
    activated();
    EXPECT_TRUE(may_recurse("127.0.0.1"));
    EXPECT_FALSE(may_recurse("127.0.0.2"));
    EXPECT_TRUE(may_recurse("2001:db8:1:ffff::9"));
    EXPECT_FALSE(may_recurse("2001:db8:2::1"));
    EXPECT_FALSE(may_recurse("10.0.0.1")) << "the list replaces the default";
    const sockaddr_storage listed = address_of("127.0.0.1");
    EXPECT_TRUE(in_recursion_networks(reinterpret_cast<const sockaddr *>(&listed)));
    ASSERT_EQ(dns_set_option("recursion-allow", "none"), 0);
    activated();
    EXPECT_FALSE(may_recurse("127.0.0.1"));
    EXPECT_FALSE(in_recursion_networks(reinterpret_cast<const sockaddr *>(&listed)));
    ASSERT_EQ(dns_set_option("recursion-allow", "ANY"), 0);
    activated();
    EXPECT_TRUE(may_recurse("198.51.100.7"));
    EXPECT_TRUE(may_recurse("2001:db8::1"));
    EXPECT_FALSE(in_recursion_networks(reinterpret_cast<const sockaddr *>(&listed)))
        << "any lists no network";
    ASSERT_EQ(dns_set_option("recursion-allow", nullptr), 0);
    activated();
    EXPECT_FALSE(may_recurse("198.51.100.7")) << "null: the default again";
    EXPECT_TRUE(may_recurse("192.168.1.1"));
}

TEST_F(Options, ApexNsDefaultsToNs1OfTheDomain) {
    ASSERT_EQ(dns_init(nullptr, "example.test", 60), 0);
    apex_ns_list names;
    {
        std::shared_lock zone(g_zone_lock);
        ASSERT_EQ(apex_ns_names(names), 1);
        EXPECT_STREQ(names[0].data(), "ns1.example.test");
    }
    ASSERT_EQ(dns_set_option("ns", "a.example.net,b.example.net"), 0);
    options_begin_serving();
    ASSERT_EQ(apex_ns_names(names), 2);
    EXPECT_STREQ(names[1].data(), "b.example.net");
    options_end_serving();
}

TEST_F(Options, KeyFileAsTsigKeygenWritesIt) {
    qv_test::temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string good = dir.file("good.key");
    qv_test::write_file(good,
                        "# made by tsig-keygen\nkey \"xfr-key\" {\n\talgorithm hmac-sha256;\n"
                        "\tsecret \"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\";\n};\n");
    const std::string md5 = dir.file("md5.key");
    qv_test::write_file(md5, "key \"k\" { algorithm hmac-md5; secret \"AAECAw==\"; };\n");
    const std::string cut = dir.file("cut.key");
    // The algorithm and secret are acceptable here; only the closing "};" is absent.
    qv_test::write_file(cut, "key \"k\" { algorithm hmac-sha256; secret \"AAECAw==\";");
    EXPECT_EQ(dns_set_option("tsig-key-file", good.c_str()), 0);
    // An unsupported algorithm, a truncated file, a missing file and a directory all report
    // EINVAL, so a caller can't tell from errno whether opening or parsing failed.
    for (const std::string &bad : {md5, cut, dir.file("missing.key"), dir.path()}) {
        SCOPED_TRACE(bad);
        errno = 0;
        EXPECT_EQ(dns_set_option("tsig-key-file", bad.c_str()), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    options_begin_serving();
    char name[64];
    tsig_key_name_text(active_options().key, name, sizeof name);
    EXPECT_STREQ(name, "xfr-key");  // the good file's key survived the refusals
    // 44 base64 characters with one pad give 33 - 1 = 32 bytes; the refused files hold a 4-byte
    // secret under the name "k", so a leak from them would show here.
    EXPECT_EQ(active_options().key.secret_len, 32);
    options_end_serving();
}

TEST_F(Options, BusyWhileTheServerRunsAndActiveFromTheNextStart) {
    ASSERT_EQ(dns_init(nullptr, "home.arpa", 60), 0);
    ASSERT_EQ(dns_set_option("ns", "ns1.example.net"), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", qv_test::free_port()), 0) << errno;
    errno = 0;
    EXPECT_EQ(dns_set_option("ns", "ns2.example.net"), -1);
    EXPECT_EQ(errno, EBUSY);
    // A reset counts as a change too, so null is refused while serving.
    EXPECT_EQ(dns_set_option("ns", nullptr), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_STREQ(active_options().ns[0].data(), "ns1.example.net");
    dns_server_stop();
    // Accepted again after the stop, but it reaches only the pending copy.
    EXPECT_EQ(dns_set_option("ns", "ns2.example.net"), 0);
    EXPECT_STREQ(active_options().ns[0].data(), "ns1.example.net");  // until the next start
}

TEST_F(Options, ShutdownWipesThePendingKey) {
    ASSERT_EQ(dns_init(nullptr, "home.arpa", 60), 0);
    ASSERT_EQ(dns_set_option("tsig-key", "k:AAECAw=="), 0);
    ASSERT_EQ(dns_set_option("ns", "ns1.example.net"), 0);
    dns_shutdown();
    options_begin_serving();
    // Checked before options_end_serving, which would empty the active key anyway and hide a
    // pending key that had survived the shutdown.
    EXPECT_FALSE(tsig_key_set(active_options().key));
    EXPECT_EQ(active_options().ns_count, 1);  // other settings are kept
    options_end_serving();
}

}  // namespace
