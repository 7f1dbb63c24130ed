// test_notify.cpp - the NOTIFY sender against a fake secondary on loopback:
// the message (RFC 1996 section 3.7), the retries, what ends them (a
// matching reply, NOTIMP, REFUSED or NOTAUTH, ICMP port unreachable that
// quotes the NOTIFY in flight), forged replies and ICMP errors that must
// not, the newest serial replacing a pending one, signing, server stop
// ending it, dns_server_notify, and the source address.
#include "notify.h"
#include "options.h"
#include "server_util.h"
#include "zone_serial.h"
#include "quorvane_dns.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <netinet/ip_icmp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace {

using qv_test::bytes;
using clock_type = std::chrono::steady_clock;

constexpr const char *kKey = "notify-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct notify_seen {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint32_t serial = 0;
    bytes wire;
};

// A secondary that only listens: each NOTIFY it gets, parsed.
class fake_secondary {
public:
    fake_secondary() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a = qv_test::loopback(0);
        bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    int port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    // The next NOTIFY within ms, or nothing.
    std::optional<notify_seen> next(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t buf[kMessageCap];
        socklen_t len = sizeof from_;
        const ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, 0,
                                   reinterpret_cast<sockaddr *>(&from_), &len);
        if (n < 12) return std::nullopt;
        notify_seen s;
        s.wire.assign(buf, buf + n);
        s.id = read_u16(buf);
        s.flags = read_u16(buf + 2);
        // Question: the zone's name, SOA, IN; then the SOA, serial 20 bytes
        // before its end.
        dns_question q;
        if (dns_parse_question(buf, static_cast<int32_t>(n), &q) == 0 && read_u16(buf + 6) == 1) {
            int32_t pos = q.end;
            while (pos < n && buf[pos] != 0 && (buf[pos] & 0xC0) == 0) pos += buf[pos] + 1;
            pos += (pos < n && buf[pos] != 0) ? 2 : 1;  // a pointer, or the root byte
            pos += 8;                                   // type, class, TTL
            const int32_t rdlen = pos + 2 <= n ? read_u16(buf + pos) : 0;
            if (rdlen >= 20 && pos + 2 + rdlen <= n) s.serial = read_u32(buf + pos + 2 + rdlen - 20);
        }
        return s;
    }
    // Where the last NOTIFY came from: the sender's socket.
    const sockaddr_in &sender() const { return from_; }
    void send_raw(const uint8_t *msg, size_t len) {
        sendto(fd_.get(), msg, len, 0, reinterpret_cast<sockaddr *>(&from_), sizeof from_);
    }
    void reply(const notify_seen &to, uint16_t rcode, uint16_t id_delta = 0) {
        uint8_t msg[12] = {};
        write_u16(msg, static_cast<uint16_t>(to.id + id_delta));
        write_u16(msg + 2, static_cast<uint16_t>(kFlagQr | (4 << 11) | kFlagAa | rcode));
        sendto(fd_.get(), msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&from_), sizeof from_);
    }

private:
    unique_fd fd_;
    int port_ = 0;
    sockaddr_in from_{};
};

// The reply to n with rcode, signed under signer over the request's MAC as
// key checks it (key and signer differ for a forged signature).
bytes signed_reply(const notify_seen &n, uint16_t rcode, const tsig_key &key,
                   const tsig_key &signer) {
    const uint64_t now = static_cast<uint64_t>(time(nullptr));
    const tsig_check c = tsig_verify_request(n.wire.data(), static_cast<int32_t>(n.wire.size()),
                                             key, now, 0);
    EXPECT_EQ(c.verdict, tsig_verdict::ok);
    uint8_t reply[kMessageCap] = {};
    write_u16(reply, n.id);
    write_u16(reply + 2, static_cast<uint16_t>(kFlagQr | (4 << 11) | kFlagAa | rcode));
    const int32_t len = tsig_sign_reply(reply, 12, sizeof reply, signer, c, now);
    EXPECT_GT(len, 12);
    return bytes(reply, reply + (len > 0 ? len : 0));
}

uint16_t internet_checksum(const uint8_t *p, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (len % 2 != 0) sum += static_cast<uint32_t>(p[len - 1] << 8);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// An IPv4 header of a datagram of total bytes.
void write_ip_header(uint8_t *p, size_t total, uint8_t protocol, in_addr_t from, in_addr_t to) {
    std::memset(p, 0, 20);
    p[0] = 0x45;  // version 4, 5 words
    write_u16(p + 2, static_cast<uint16_t>(total));
    p[8] = 64;  // TTL
    p[9] = protocol;
    std::memcpy(p + 12, &from, 4);
    std::memcpy(p + 16, &to, 4);
    write_u16(p + 10, internet_checksum(p, 20));
}

// An ICMP port unreachable from offender to the NOTIFY sender at sender,
// quoting a UDP datagram from the sender to quoted_to that began with
// quoted, sent through the raw socket raw (as anyone on the path, or anyone
// who may forge a source address, could).
void forge_port_unreachable(int raw, in_addr_t offender, const sockaddr_in &sender,
                            const sockaddr_in &quoted_to, const bytes &quoted) {
    constexpr size_t kIp = 20, kIcmp = 8, kUdp = 8;
    bytes packet(kIp + kIcmp + kIp + kUdp + quoted.size());
    uint8_t *icmp = packet.data() + kIp;
    uint8_t *inner = icmp + kIcmp;
    write_ip_header(inner, kIp + kUdp + quoted.size(), IPPROTO_UDP, sender.sin_addr.s_addr,
                    quoted_to.sin_addr.s_addr);
    uint8_t *udp = inner + kIp;
    std::memcpy(udp, &sender.sin_port, 2);
    std::memcpy(udp + 2, &quoted_to.sin_port, 2);
    write_u16(udp + 4, static_cast<uint16_t>(kUdp + quoted.size()));
    std::copy(quoted.begin(), quoted.end(), udp + kUdp);
    icmp[0] = ICMP_DEST_UNREACH;
    icmp[1] = ICMP_PORT_UNREACH;
    write_u16(icmp + 2, internet_checksum(icmp, packet.size() - kIp));
    write_ip_header(packet.data(), packet.size(), IPPROTO_ICMP, offender, sender.sin_addr.s_addr);
    ASSERT_EQ(sendto(raw, packet.data(), packet.size(), 0,
                     reinterpret_cast<const sockaddr *>(&sender), sizeof sender),
              static_cast<ssize_t>(packet.size()));
}

class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        options_reset_all();
        g_notify_retry_ms.store(100);  // attempts 100, 200, 400 and 800 ms apart
        ASSERT_EQ(dns_init(nullptr, qv_test::kDomain, 60), 0);
    }
    void TearDown() override {
        dns_shutdown();
        options_reset_all();
    }
    void start(const std::string &targets) {
        ASSERT_EQ(dns_set_option("notify", targets.c_str()), 0);
        ASSERT_EQ(dns_server_start("127.0.0.1", qv_test::free_port()), 0);
    }
    bool nothing_pending() {
        return qv_test::await([] { return notify_pending_targets() == 0; });
    }
};

TEST_F(Notify, MessageRetriesAndStopsOnAMatchingReply) {
    fake_secondary sec;
    start(sec.target());
    const auto first = sec.next(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->flags, (4 << 11) | kFlagAa);  // a NOTIFY request, AA
    EXPECT_EQ(first->serial, g_zone_serial.load());
    dns_question q;
    ASSERT_EQ(dns_parse_question(first->wire.data(), static_cast<int32_t>(first->wire.size()), &q), 0);
    EXPECT_STREQ(q.name, qv_test::kDomain);
    EXPECT_EQ(q.qtype, kTypeSoa);
    // No answer: the same NOTIFY again.
    const auto second = sec.next(5000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    // A reply under another ID does not match; the right one ends it.
    sec.reply(*second, kRcodeNoError, 1);
    const auto third = sec.next(5000);
    ASSERT_TRUE(third);
    sec.reply(*third, kRcodeNoError);
    EXPECT_TRUE(nothing_pending());
    EXPECT_FALSE(sec.next(1600)) << "a NOTIFY after the reply";
}

TEST_F(Notify, GivesUpAfterFiveAttempts) {
    fake_secondary sec;
    start(sec.target());
    int got = 0;
    while (sec.next(2000)) ++got;
    EXPECT_EQ(got, 5);
    EXPECT_EQ(notify_pending_targets(), 0);
}

TEST_F(Notify, RcodesThatEndIt) {
    struct rcode_case {
        uint16_t rcode;
        bool ends;
    } cases[] = {{kRcodeNotImp, true}, {kRcodeRefused, true}, {kRcodeNotAuth, true},
                 {kRcodeServFail, false}, {kRcodeFormErr, false}};
    fake_secondary sec;
    start(sec.target());
    // The NOTIFY of the start, answered, so each case below has its own.
    const auto at_start = sec.next(5000);
    ASSERT_TRUE(at_start);
    sec.reply(*at_start, kRcodeNoError);
    ASSERT_TRUE(nothing_pending());
    uint16_t previous_id = at_start->id;
    for (const rcode_case &c : cases) {
        SCOPED_TRACE(c.rcode);
        notify_zone_changed(g_zone_serial.load());  // a fresh NOTIFY, new ID, for each case
        auto n = sec.next(5000);
        // Skip retries of the previous round still on the way.
        while (n && n->id == previous_id) n = sec.next(5000);
        ASSERT_TRUE(n);
        const uint16_t id = n->id;
        previous_id = id;
        sec.reply(*n, c.rcode);
        if (c.ends) {
            EXPECT_TRUE(nothing_pending());
        } else {
            auto again = sec.next(5000);
            while (again && again->id != id) again = sec.next(5000);
            EXPECT_TRUE(again) << "the retries went on";
        }
    }
}

TEST_F(Notify, PortUnreachableEndsThatTargetOnly) {
    int port = 0;
    {
        fake_secondary gone;  // a port with nothing bound once it closes
        port = gone.port();
    }
    fake_secondary live;  // listens, never answers
    start("127.0.0.1:" + std::to_string(port) + "," + live.target());
    // Both targets keep the same schedule, so without the closed port's
    // ICMP error both would stay pending until they give up together.
    EXPECT_TRUE(qv_test::await([] { return notify_pending_targets() == 1; }));
    // That error neither ended the target that listens nor cost it the
    // attempt sent right after the one to the closed port.
    const auto first = live.next(2000);
    ASSERT_TRUE(first);
    int got = 1;
    while (const auto n = live.next(2000)) {
        EXPECT_EQ(n->id, first->id);
        ++got;
    }
    EXPECT_EQ(got, 5);
    EXPECT_EQ(notify_pending_targets(), 0);
}

TEST_F(Notify, ForgedPortUnreachablesDoNotEndItOneQuotingTheNotifyDoes) {
    unique_fd raw(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
    if (!raw.valid()) GTEST_SKIP() << "no raw socket here to forge ICMP with";
    fake_secondary sec;
    int closed_port = 0;
    {
        fake_secondary gone;
        closed_port = gone.port();
    }
    g_notify_retry_ms.store(200);  // attempts 200, 400, 800 and 1600 ms apart
    start(sec.target());
    const auto first = sec.next(5000);
    ASSERT_TRUE(first);
    const sockaddr_in sender = sec.sender();
    const sockaddr_in target = qv_test::loopback(sec.port());
    const sockaddr_in elsewhere = qv_test::loopback(closed_port);
    const in_addr_t target_host = target.sin_addr.s_addr;
    bytes other_id = first->wire;
    write_u16(other_id.data(), static_cast<uint16_t>(first->id + 1));
    struct forged_case {
        const char *what;
        in_addr_t offender;
        const sockaddr_in *quoted_to;
        bytes quoted;
    } cases[] = {
        {"quotes another ID", target_host, &target, other_id},
        {"quotes a datagram to another port", target_host, &elsewhere, first->wire},
        {"comes from another host", htonl(0x7F000009), &target, first->wire},
        {"quotes too little to show the ID", target_host, &target, bytes(first->wire.begin(), first->wire.begin() + 1)},
    };
    for (const forged_case &c : cases) {
        SCOPED_TRACE(c.what);
        forge_port_unreachable(raw.get(), c.offender, sender, *c.quoted_to, c.quoted);
        const auto again = sec.next(5000);
        ASSERT_TRUE(again) << "the retries went on";
        EXPECT_EQ(again->id, first->id);
    }
    EXPECT_EQ(notify_pending_targets(), 1);
    // From the target, quoting the NOTIFY in flight: the error of a closed port.
    forge_port_unreachable(raw.get(), target_host, sender, target, first->wire);
    EXPECT_TRUE(nothing_pending());
}

TEST_F(Notify, NewestSerialReplacesThePendingOneAndEachTargetGetsIt) {
    fake_secondary a, b;
    start(a.target() + "," + b.target());
    const auto first_a = a.next(5000);
    ASSERT_TRUE(first_a);
    ASSERT_TRUE(b.next(5000));
    notify_zone_changed(first_a->serial + 7);
    notify_zone_changed(first_a->serial + 9);
    for (fake_secondary *sec : {&a, &b}) {
        auto n = sec->next(5000);
        while (n && n->serial != first_a->serial + 9) n = sec->next(5000);
        ASSERT_TRUE(n);
        EXPECT_NE(n->id, first_a->id);
        sec->reply(*n, kRcodeNoError);
    }
    EXPECT_TRUE(nothing_pending());
}

TEST_F(Notify, SignedWhenAKeyIsSetAndTheSignedReplyEndsIt) {
    ASSERT_EQ(dns_set_option("tsig-key", kKey), 0);
    fake_secondary sec;
    start(sec.target());
    const auto n = sec.next(5000);
    ASSERT_TRUE(n);
    tsig_key key;
    ASSERT_TRUE(tsig_key_from_text(kKey, &key));
    const tsig_check c = tsig_verify_request(n->wire.data(), static_cast<int32_t>(n->wire.size()),
                                             key, static_cast<uint64_t>(time(nullptr)), 0);
    ASSERT_EQ(c.verdict, tsig_verdict::ok);
    // An unsigned NOERROR does not count when a key is set; a signed one does.
    sec.reply(*n, kRcodeNoError);
    auto again = sec.next(5000);
    ASSERT_TRUE(again);
    const tsig_check c2 = tsig_verify_request(again->wire.data(),
                                              static_cast<int32_t>(again->wire.size()), key,
                                              static_cast<uint64_t>(time(nullptr)), 0);
    ASSERT_EQ(c2.verdict, tsig_verdict::ok);
    uint8_t reply[kMessageCap] = {};
    write_u16(reply, again->id);
    write_u16(reply + 2, static_cast<uint16_t>(kFlagQr | (4 << 11) | kFlagAa));
    const int32_t len = tsig_sign_reply(reply, 12, sizeof reply, key, c2,
                                        static_cast<uint64_t>(time(nullptr)));
    ASSERT_GT(len, 12);
    sec.send_raw(reply, static_cast<size_t>(len));
    EXPECT_TRUE(nothing_pending());
    tsig_key_wipe(key);
}

TEST_F(Notify, WhileAKeyIsSetUnsignedAndMisSignedRepliesAreIgnored) {
    ASSERT_EQ(dns_set_option("tsig-key", kKey), 0);
    tsig_key key, other;
    ASSERT_TRUE(tsig_key_from_text(kKey, &key));
    ASSERT_TRUE(tsig_key_from_text("notify-key:ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", &other));
    fake_secondary sec;
    start(sec.target());
    // Replies with the right ID that anyone could forge: each leaves the
    // NOTIFY running, and the next attempt comes as if there were no answer.
    struct forged_case {
        const char *what;
        uint16_t rcode;
        const tsig_key *signer;  // none: unsigned
    } cases[] = {
        {"unsigned REFUSED", kRcodeRefused, nullptr},
        {"unsigned NOTIMP", kRcodeNotImp, nullptr},
        {"unsigned NOTAUTH", kRcodeNotAuth, nullptr},
        {"REFUSED signed under another secret", kRcodeRefused, &other},
    };
    auto n = sec.next(5000);
    ASSERT_TRUE(n);
    const uint16_t id = n->id;
    for (const forged_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.signer == nullptr) {
            sec.reply(*n, c.rcode);
        } else {
            const bytes forged = signed_reply(*n, c.rcode, key, *c.signer);
            sec.send_raw(forged.data(), forged.size());
        }
        n = sec.next(5000);
        ASSERT_TRUE(n) << "the retries went on";
        EXPECT_EQ(n->id, id);
    }
    // The secondary's own signed refusal ends it, as without a key.
    const bytes answer = signed_reply(*n, kRcodeRefused, key, key);
    sec.send_raw(answer.data(), answer.size());
    EXPECT_TRUE(nothing_pending());
    tsig_key_wipe(key);
    tsig_key_wipe(other);
}

TEST_F(Notify, DnsServerNotifySendsTheCurrentSerialAgain) {
    errno = 0;
    EXPECT_EQ(dns_server_notify(), -1) << "no server";
    EXPECT_EQ(errno, ENOTCONN);
    fake_secondary sec;
    fake_secondary other;
    start(sec.target() + "," + other.target());
    const auto first = sec.next(5000);
    ASSERT_TRUE(first);
    sec.reply(*first, kRcodeNoError);
    const auto first_other = other.next(5000);
    ASSERT_TRUE(first_other);
    other.reply(*first_other, kRcodeNoError);
    ASSERT_TRUE(nothing_pending());
    const uint32_t serial = g_zone_serial.load();

    EXPECT_EQ(dns_server_notify(), 2);
    for (fake_secondary *s : {&sec, &other}) {
        const auto again = s->next(5000);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->serial, serial) << "the serial does not move";
        s->reply(*again, kRcodeNoError);
    }
    EXPECT_TRUE(nothing_pending());
    EXPECT_EQ(g_zone_serial.load(), serial);
    dns_server_stop();
    ASSERT_EQ(dns_set_option("notify", nullptr), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", qv_test::free_port()), 0);
    EXPECT_EQ(dns_server_notify(), 0) << "no target: nothing to send";
}

// Secondaries take a NOTIFY only from the primary's address: it leaves from
// notify-source, else the listen address, else (a wildcard listen) the
// address the kernel chooses; a source on no interface falls back to that.
TEST_F(Notify, SourceIsNotifySourceElseTheListenAddress) {
    const struct {
        const char *listen;
        const char *source;  // null: not set
        const char *expected;
    } rows[] = {
        {"127.0.0.3", nullptr, "127.0.0.3"},
        {"127.0.0.3", "127.0.0.4", "127.0.0.4"},
        {"0.0.0.0", nullptr, "127.0.0.1"},
        {"127.0.0.3", "192.0.2.1", "127.0.0.1"},  // on no interface
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.listen) + " " + (r.source ? r.source : "-"));
        fake_secondary sec;
        ASSERT_EQ(dns_set_option("notify", sec.target().c_str()), 0);
        ASSERT_EQ(dns_set_option("notify-source", r.source), 0);
        ASSERT_EQ(dns_server_start(r.listen, qv_test::free_port()), 0) << errno;
        const auto seen = sec.next(5000);
        ASSERT_TRUE(seen);
        char from[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sec.sender().sin_addr, from, sizeof from);
        EXPECT_STREQ(from, r.expected);
        sec.reply(*seen, kRcodeNoError);
        dns_server_stop();
    }
}

TEST_F(Notify, ServerStopEndsItAtOnce) {
    fake_secondary sec;
    g_notify_retry_ms.store(1000);
    start(sec.target());
    ASSERT_TRUE(sec.next(5000));
    const auto began = clock_type::now();
    dns_server_stop();
    EXPECT_LT(clock_type::now() - began, std::chrono::seconds(1));
    EXPECT_EQ(notify_pending_targets(), 0);
    EXPECT_FALSE(sec.next(1500));
}

}  // namespace
