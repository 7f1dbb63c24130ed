// test_dns_cookie.cpp - DNS Cookies: the server cookies of RFC 9018 against
// its appendix A, their age limits, the COOKIE option of a query (RFC 7873
// section 5.2.2), the reply's cookie through the query path, and the client
// side: our client cookie to an upstream and the check of its replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "dns_cookie.h"
#include "fake_upstream.h"
#include "front_end.h"
#include "loopback_port.h"
#include "reply_decoder.h"
#include "test_util.h"

namespace {

using qv_test::bytes;
using qv_test::put_u16;
using qv_test::put_u32;

bytes hex(const std::string &text) {
    bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

sip_key key_of(const std::string &text) {
    const bytes b = hex(text);
    sip_key k;
    for (int i = 0; i < 8; ++i) {
        k.k0 |= static_cast<uint64_t>(b[static_cast<size_t>(i)]) << (8 * i);
        k.k1 |= static_cast<uint64_t>(b[static_cast<size_t>(i + 8)]) << (8 * i);
    }
    return k;
}

bytes ip_of(const char *text) {
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        const auto *p = reinterpret_cast<const uint8_t *>(&v4);
        return bytes(p, p + 4);
    }
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6), 1);
    return bytes(v6.s6_addr, v6.s6_addr + 16);
}

// The COOKIE option data a query carries, settled as the query path does.
edns_info settled(const bytes &cookie, const sip_key &secret, const bytes &ip, uint32_t now) {
    edns_info e;
    e.present = true;
    std::copy(cookie.begin(), cookie.end(), e.cookie);
    e.cookie_len = static_cast<uint8_t>(cookie.size());
    settle_cookie_at(e, secret, ip.data(), static_cast<int32_t>(ip.size()), now);
    return e;
}

bytes reply_cookie(const edns_info &e) { return bytes(e.cookie, e.cookie + e.cookie_len); }

const char *const kSecret = "e5e973e5a6b2a43f48e7dc849e37bfcf";

// RFC 9018 appendix A, each exchange as the server sees it: the query's
// COOKIE, the client's address and the time, and the reply's COOKIE.
TEST(ServerCookie, MatchesTheExamplesOfRfc9018) {
    const struct {
        const char *what;
        const char *secret;
        const char *ip;
        const char *query;
        uint32_t now;
        bool valid;
        const char *reply;
    } cases[] = {
        {"A.1, a new client", kSecret, "198.51.100.100", "2464c4abcf10c957", 1559731985, false,
         "2464c4abcf10c957010000005cf79f111f8130c3eee29480"},
        {"A.2, the same client 40 minutes on: valid, renewed", kSecret, "198.51.100.100",
         "2464c4abcf10c957010000005cf79f111f8130c3eee29480", 1559734385, true,
         "2464c4abcf10c957010000005cf7a871d4a564a1442aca77"},
        // The example's cookie is 1 h 52 min old: past the hour we accept,
        // so it is not valid, and the fresh one is the example's.
        {"A.3, another client, reserved bytes set", kSecret, "203.0.113.203",
         "fc93fc62807ddb8601abcdef5cf78f71a314227b6679ebf5", 1559734700, false,
         "fc93fc62807ddb86010000005cf7a9acf73a7810aca2381e"},
        {"A.4, IPv6 after the secret rolled over", "445536bcd2513298075a5d379663c962",
         "2001:db8:220:1:59de:d0f4:8769:82b8", "22681ab97d52c298010000005cf7c57926556bd0934c72f8",
         1559741961, false, "22681ab97d52c298010000005cf7c609a6bb79d16625507a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const edns_info e = settled(hex(c.query), key_of(c.secret), ip_of(c.ip), c.now);
        EXPECT_EQ(e.server_cookie_valid, c.valid);
        EXPECT_TRUE(e.cookie_answer);
        EXPECT_EQ(reply_cookie(e), hex(c.reply));
    }
    // The hash covers the reserved bytes as they came (A.3), and A.4's
    // cookie is the old secret's, for that address only.
    const bytes a3 = hex("fc93fc62807ddb8601abcdef5cf78f71a314227b6679ebf5");
    const bytes a3_ip = ip_of("203.0.113.203");
    EXPECT_TRUE(server_cookie_matches(key_of(kSecret), a3.data(), a3.data() + 8, 16, a3_ip.data(), 4));
    const bytes other_ip = ip_of("203.0.113.204");
    EXPECT_FALSE(server_cookie_matches(key_of(kSecret), a3.data(), a3.data() + 8, 16, other_ip.data(), 4));
    const bytes a4 = hex("22681ab97d52c298010000005cf7c57926556bd0934c72f8");
    const bytes a4_ip = ip_of("2001:db8:220:1:59de:d0f4:8769:82b8");
    EXPECT_TRUE(server_cookie_matches(key_of("dd3bdf9344b678b185a6f5cb60fca715"), a4.data(),
                                      a4.data() + 8, 16, a4_ip.data(), 16));
    EXPECT_FALSE(server_cookie_matches(key_of("445536bcd2513298075a5d379663c962"), a4.data(),
                                       a4.data() + 8, 16, a4_ip.data(), 16));
}

// RFC 9018 section 4.3: up to an hour old and 5 minutes ahead; handed back
// as it is for half an hour, renewed after.
TEST(ServerCookie, IsTakenForAnHourAndRenewedAfterHalfOfIt) {
    const sip_key secret = key_of(kSecret);
    const bytes ip = ip_of("192.0.2.1");
    const uint32_t made = 1700000000;
    const bytes client = hex("0102030405060708");
    const edns_info first = settled(client, secret, ip, made);
    ASSERT_TRUE(first.cookie_answer);
    const bytes cookie = reply_cookie(first);
    const struct {
        const char *what;
        int64_t offset;  // from when the cookie was made
        bool valid;
        bool same_back;
    } cases[] = {
        {"at once", 0, true, true},
        {"half an hour on", kCookieRenewAge, true, true},
        {"a second past half an hour", kCookieRenewAge + 1, true, false},
        {"an hour on", kCookieMaxAge, true, false},
        {"a second past the hour", kCookieMaxAge + 1, false, false},
        {"5 minutes before it was made", -static_cast<int64_t>(kCookieMaxAhead), true, true},
        {"a second more before", -static_cast<int64_t>(kCookieMaxAhead) - 1, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto now = static_cast<uint32_t>(made + c.offset);
        const edns_info e = settled(cookie, secret, ip, now);
        EXPECT_EQ(e.server_cookie_valid, c.valid);
        EXPECT_EQ(reply_cookie(e) == cookie, c.same_back);
        // Whatever came, a fresh cookie of ours goes back for this client.
        EXPECT_EQ(settled(reply_cookie(e), secret, ip, now).server_cookie_valid, true);
    }
    // Serial arithmetic: a cookie made 256 s before the 32-bit clock wraps
    // is 2,304 s old at 0x800, not 4 billion.
    const edns_info before_wrap = settled(client, secret, ip, 0xFFFFFF00u);
    EXPECT_TRUE(settled(reply_cookie(before_wrap), secret, ip, 0x800u).server_cookie_valid);
    EXPECT_EQ(age_of_cookie(0xFFFFFF00u, 0x800u), cookie_age::worn);
    EXPECT_EQ(age_of_cookie(0xFFFFFF00u, 0x100u), cookie_age::fresh);

    const struct {
        const char *what;
        bytes cookie;
    } not_ours[] = {
        {"another client's address", reply_cookie(settled(client, secret, ip_of("192.0.2.2"), made))},
        {"another secret", reply_cookie(settled(client, key_of("00112233445566778899aabbccddeeff"), ip, made))},
        {"another client cookie", [&] {
             bytes b = cookie;
             b[0] ^= 1;
             return b;
         }()},
        {"version 2", [&] {
             bytes b = cookie;
             b[8] = 2;
             return b;
         }()},
        {"a server cookie of 8 bytes", bytes(cookie.begin(), cookie.begin() + 16)},
    };
    for (const auto &c : not_ours) {
        SCOPED_TRACE(c.what);
        const edns_info e = settled(c.cookie, secret, ip, made);
        EXPECT_FALSE(e.server_cookie_valid);
        ASSERT_EQ(e.cookie_len, 24);
        EXPECT_TRUE(settled(reply_cookie(e), secret, ip, made).server_cookie_valid)
            << "replaced by a fresh one";
    }
}

// An OPT with these options, in a query for www.home.arpa A.
bytes query_with_options(const bytes &options) {
    bytes q = qv_test::make_query("www.home.arpa", kTypeA, {.flags = kFlagRd});
    q.push_back(0);
    put_u16(q, kTypeOpt);
    put_u16(q, 1232);
    put_u32(q, 0);
    put_u16(q, static_cast<uint16_t>(options.size()));
    q.insert(q.end(), options.begin(), options.end());
    write_u16(q.data() + 10, 1);
    return q;
}

// Sized at once: GCC 12 at -O3 warns wrongly of an overflow when the data
// is inserted after the header's push_backs.
bytes cookie_option(size_t len, uint8_t fill = 0xA5) {
    bytes out(4 + len, fill);
    write_u16(out.data(), kOptionCookie);
    write_u16(out.data() + 2, static_cast<uint16_t>(len));
    return out;
}

// RFC 7873 section 5.2.2: the lengths a COOKIE may have, the rest FORMERR.
TEST(CookieOption, LengthsOtherThanAClientCookieWithA8To32ByteServerCookieAreFormerr) {
    bytes other;
    put_u16(other, 0xFEED);
    put_u16(other, 2);
    other.insert(other.end(), {1, 2});
    const struct {
        const char *what;
        bytes options;
        edns_verdict verdict;
        uint8_t cookie_len;
    } cases[] = {
        {"no option", {}, edns_verdict::ok, 0},
        {"a client cookie alone", cookie_option(8), edns_verdict::ok, 8},
        {"with a server cookie of 8", cookie_option(16), edns_verdict::ok, 16},
        {"with one of 16", cookie_option(24), edns_verdict::ok, 24},
        {"with one of 32", cookie_option(40), edns_verdict::ok, 40},
        {"behind another option", [&] {
             bytes b = other;
             const bytes c = cookie_option(8);
             b.insert(b.end(), c.begin(), c.end());
             return b;
         }(),
         edns_verdict::ok, 8},
        {"empty", cookie_option(0), edns_verdict::formerr, 0},
        {"7 bytes", cookie_option(7), edns_verdict::formerr, 0},
        {"9 bytes", cookie_option(9), edns_verdict::formerr, 0},
        {"15 bytes", cookie_option(15), edns_verdict::formerr, 0},
        {"41 bytes", cookie_option(41), edns_verdict::formerr, 0},
        {"a COOKIE longer than its RDATA is not read", [] {
             bytes b = cookie_option(8);
             b.resize(10);
             return b;
         }(),
         edns_verdict::ok, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes q = query_with_options(c.options);
        dns_header hdr{};
        dns_question question{};
        ASSERT_EQ(dns_parse_header(q.data(), static_cast<int32_t>(q.size()), &hdr), 0);
        ASSERT_EQ(dns_parse_question(q.data(), static_cast<int32_t>(q.size()), &question), 0);
        edns_info e;
        EXPECT_EQ(dns_parse_edns(q.data(), static_cast<int32_t>(q.size()), question.end, hdr, &e),
                  c.verdict);
        EXPECT_EQ(e.cookie_len, c.cookie_len);
        // The query path answers a malformed one with FORMERR.
        uint8_t reply[kMessageCap];
        const sockaddr_in client = qv_test::loopback(5353);
        const int32_t n = handle_query(q.data(), static_cast<int32_t>(q.size()), reply,
                                       sizeof reply, &client);
        ASSERT_GE(n, 12);
        EXPECT_EQ((read_u16(reply + 2) & 0xF) == kRcodeFormErr, c.verdict == edns_verdict::formerr);
    }
}

// The COOKIE option of a reply's OPT record, or empty.
bytes cookie_in(const uint8_t *msg, int32_t len) {
    const qv_test::decoded_reply r = qv_test::decode_reply(msg, len);
    if (!r.opt) return {};
    for (const qv_test::decoded_option &o : r.opt->options) {
        if (o.code == kOptionCookie) return o.data;
    }
    return {};
}

// Through the query path: a client cookie alone or a bad server cookie is
// answered as usual with a fresh cookie; the cookie handed out is valid the
// next time, from that address only; no COOKIE, no cookie back.
TEST(ServerCookie, RoundTripsThroughTheQueryPath) {
    const sockaddr_in client = qv_test::loopback(5353);
    sockaddr_in elsewhere = client;
    elsewhere.sin_addr.s_addr = htonl(0x7F000002);
    uint8_t reply[kMessageCap];
    const auto ask = [&](const bytes &options, const sockaddr_in &from, bool *valid) {
        const bytes q = query_with_options(options);
        dns_question question;
        const query_result r = answer_query(q.data(), static_cast<int32_t>(q.size()), reply,
                                            sizeof reply, &from, question);
        *valid = r.edns.server_cookie_valid;
        EXPECT_EQ(r.action, query_action::send);
        return cookie_in(reply, r.reply_len);
    };
    bool valid = true;
    EXPECT_TRUE(ask({}, client, &valid).empty());
    const bytes first = ask(cookie_option(8, 0x11), client, &valid);
    EXPECT_FALSE(valid);
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(bytes(first.begin(), first.begin() + 8), bytes(8, 0x11)) << "our client cookie back";
    bytes option;
    put_u16(option, kOptionCookie);
    put_u16(option, 24);
    option.insert(option.end(), first.begin(), first.end());
    EXPECT_EQ(ask(option, client, &valid), first) << "a fresh cookie comes back as it is";
    EXPECT_TRUE(valid);
    const bytes moved = ask(option, elsewhere, &valid);
    EXPECT_FALSE(valid) << "a cookie made for another address";
    EXPECT_NE(moved, first);
    EXPECT_EQ(ask(cookie_option(24, 0x11), client, &valid).size(), 24u);
    EXPECT_FALSE(valid) << "a server cookie that is not ours";
}

// --- the client side ---------------------------------------------------------

struct upstream_exchange {
    bytes sent;
    uint32_t address;
};

upstream_exchange ask_upstream(uint32_t address, const std::string &name = "www.example") {
    const bytes client_query = qv_fake::make_query(0x1111, name);
    wire_question key{};
    EXPECT_EQ(dns_parse_wire_question(client_query.data(), static_cast<int32_t>(client_query.size()), &key), 0);
    uint8_t out[kUpstreamQueryCap];
    const int32_t n = build_upstream_query(key, 0x4242, address, out, sizeof out);
    EXPECT_GT(n, 0);
    return {bytes(out, out + n), address};
}

// The COOKIE option data of a message built by build_upstream_query.
bytes sent_cookie(const bytes &sent) { return cookie_in(sent.data(), static_cast<int32_t>(sent.size())); }

// The upstream's reply to `sent`: its header and question, QR and RA set,
// no record but an OPT with this COOKIE data (none when empty) and these
// extended RCODE bits.
bytes reply_with_cookie(const bytes &sent, const bytes &cookie, uint8_t ext_rcode = 0,
                        uint16_t rcode = 0) {
    wire_question q{};
    EXPECT_EQ(dns_parse_wire_question(sent.data(), static_cast<int32_t>(sent.size()), &q), 0);
    bytes out(sent.begin(), sent.begin() + 12 + q.name_len + 4);
    write_u16(out.data() + 2, static_cast<uint16_t>(kFlagQr | kFlagRd | kFlagRa | rcode));
    write_u16(out.data() + 10, 1);
    out.push_back(0);
    put_u16(out, kTypeOpt);
    put_u16(out, 1232);
    put_u32(out, static_cast<uint32_t>(ext_rcode) << 24);
    if (cookie.empty()) {
        put_u16(out, 0);
    } else {
        put_u16(out, static_cast<uint16_t>(4 + cookie.size()));
        put_u16(out, kOptionCookie);
        put_u16(out, static_cast<uint16_t>(cookie.size()));
        out.insert(out.end(), cookie.begin(), cookie.end());
    }
    return out;
}

upstream_verdict check(const upstream_exchange &x, const bytes &reply) {
    return check_upstream_reply(x.address, reply.data(), static_cast<int32_t>(reply.size()),
                                x.sent.data(), static_cast<int32_t>(x.sent.size()));
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// RFC 7873 sections 5.1 and 5.3: a client cookie per upstream, the server
// cookie an upstream gives sent back to it, and once it has given one only
// replies that echo our client cookie are taken.
TEST(UpstreamCookie, IsSentRememberedAndRequiredOnceGiven) {
    forget_upstream_cookies();
    const uint32_t upstream = htonl(0x7F000035);
    const upstream_exchange first = ask_upstream(upstream);
    const bytes ours = sent_cookie(first.sent);
    ASSERT_EQ(ours.size(), 8u) << "a client cookie alone at first";
    EXPECT_EQ(sent_cookie(ask_upstream(upstream, "other.example").sent), ours) << "the same for this upstream";
    EXPECT_NE(sent_cookie(ask_upstream(htonl(0x7F000036)).sent), ours) << "another for another upstream";

    // Before the upstream gave a cookie, a reply without one is taken.
    EXPECT_EQ(check(first, reply_with_cookie(first.sent, {})), upstream_verdict::answer);
    const bytes server = hex("0100000065a1b2c3d4e5f60718293a4b");
    const bytes forged_client = hex("0000000000000000");
    EXPECT_EQ(check(first, reply_with_cookie(first.sent, cat(forged_client, server))),
              upstream_verdict::ignore) << "another client cookie";
    EXPECT_EQ(check(first, reply_with_cookie(first.sent, bytes(ours.begin(), ours.begin() + 7))),
              upstream_verdict::ignore) << "a malformed cookie";
    const uint64_t drops = upstream_cookie_drops();
    EXPECT_EQ(check(first, reply_with_cookie(first.sent, cat(ours, server))), upstream_verdict::answer);
    EXPECT_EQ(upstream_cookie_drops(), drops);

    // Its server cookie goes with every query to it from now on ...
    const upstream_exchange next = ask_upstream(upstream);
    EXPECT_EQ(sent_cookie(next.sent), cat(ours, server));
    // ... and a reply must echo our client cookie.
    const struct {
        const char *what;
        bytes cookie;
        upstream_verdict verdict;
    } cases[] = {
        {"our client cookie and its server cookie", cat(ours, server), upstream_verdict::answer},
        {"our client cookie and a new server cookie", cat(ours, hex("0100000065a1b2c4ffffffffffffffff")),
         upstream_verdict::answer},
        {"no cookie: a forgery", {}, upstream_verdict::ignore},
        {"another client cookie", cat(forged_client, server), upstream_verdict::ignore},
        {"our client cookie alone", ours, upstream_verdict::answer},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(next, reply_with_cookie(next.sent, c.cookie)), c.verdict);
    }
    EXPECT_EQ(upstream_cookie_drops(), drops + 2);
    EXPECT_EQ(sent_cookie(ask_upstream(upstream).sent), cat(ours, hex("0100000065a1b2c4ffffffffffffffff")))
        << "the newest server cookie is kept";

    // BADCOOKIE (23: 1 in the OPT, 7 in the header) with a new cookie: kept,
    // and the reply is no answer.
    const upstream_exchange refused = ask_upstream(upstream);
    const bytes renewed = hex("0100000065a1b2c5eeeeeeeeeeeeeeee");
    EXPECT_EQ(check(refused, reply_with_cookie(refused.sent, cat(ours, renewed), 1, 7)),
              upstream_verdict::badcookie);
    EXPECT_EQ(sent_cookie(ask_upstream(upstream).sent), cat(ours, renewed));

    forget_upstream_cookies();
    EXPECT_EQ(sent_cookie(ask_upstream(upstream).sent), ours);
}

}  // namespace
