// test_zone_types.cpp - the record types beyond addresses and CNAMEs as a
// zone file holds them and as replies carry them: the line forms, the
// additional addresses of MX and SRV targets and of the apex NS names, and
// wildcards (RFC 4592).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <string>
#include <vector>

#include "front_end.h"
#include "record_types.h"
#include "reply_decoder.h"
#include "test_util.h"
#include "zone_builder.h"
#include "zone_line.h"

namespace {

using qv_test::bytes;
using qv_test::make_query;

constexpr uint32_t kTtl = 60;

// The data of a record as text, read apart from the library's codecs: names
// in the data are never compressed here (the view holds them whole).
class rdata_text {
public:
    explicit rdata_text(const std::vector<uint8_t> &d) : d_(d) {}

    std::string of(uint16_t type) {
        switch (type) {
        // Each part read in turn: the operands of + have no order.
        case kTypeMx: {
            const std::string preference = number();
            return preference + " " + name();
        }
        case kTypeSrv: {
            const std::string priority = number();
            const std::string weight = number();
            const std::string port = number();
            return priority + " " + weight + " " + port + " " + name();
        }
        case kTypePtr: return name();
        case kTypeTxt: {
            std::string out;
            while (at_ < d_.size()) {
                const size_t n = d_[at_++];
                out += (out.empty() ? "" : " ") + quoted(n);
            }
            return out;
        }
        case kTypeCaa: {
            const std::string flags = std::to_string(byte());
            const size_t tag_len = byte();  // after the flags
            std::string tag(d_.begin() + static_cast<long>(at_),
                            d_.begin() + static_cast<long>(std::min(d_.size(), at_ + tag_len)));
            at_ += tag_len;
            return flags + " " + tag + " " + quoted(d_.size() - std::min(d_.size(), at_));
        }
        }
        return "?";
    }
    bool whole() const { return at_ == d_.size(); }

private:
    size_t byte() { return at_ < d_.size() ? d_[at_++] : 0; }
    std::string number() {
        const size_t hi = byte();
        return std::to_string(hi << 8 | byte());
    }
    std::string name() {
        std::string out;
        for (size_t n = byte(); n != 0; n = byte()) {
            if (n > 63 || at_ + n > d_.size()) return "<bad name>";
            if (!out.empty()) out += '.';
            out.append(d_.begin() + static_cast<long>(at_), d_.begin() + static_cast<long>(at_ + n));
            at_ += n;
        }
        return out.empty() ? "." : out;
    }
    std::string quoted(size_t n) {
        std::string out = "\"";
        for (size_t i = 0; i < n && at_ < d_.size(); ++i) {
            const uint8_t c = d_[at_++];
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c >= 0x7f) {
                char esc[5];
                std::snprintf(esc, sizeof esc, "\\%03u", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }
    const std::vector<uint8_t> &d_;
    size_t at_ = 0;
};

// A record as text: "owner TYPE value".
std::string text_of(const qv_test::decoded_record &rr) {
    switch (rr.type) {
    case kTypeA: return rr.owner + " A " + rr.address;
    case kTypeAaaa: return rr.owner + " AAAA " + rr.address;
    case kTypeCname: return rr.owner + " CNAME " + rr.target;
    case kTypeMx:
    case kTypeSrv:
    case kTypePtr:
    case kTypeTxt:
    case kTypeCaa: {
        rdata_text data(rr.rdata);
        const std::string value = data.of(rr.type);
        EXPECT_TRUE(data.whole()) << rr.owner;
        return rr.owner + " " + record_type_name(rr.type) + " " + value;
    }
    }
    return rr.owner + " type " + std::to_string(rr.type);
}

struct reply_text {
    int rcode = -1;
    std::vector<std::string> answer, authority, additional;  // additional without the OPT
};

class ZoneTypes : public ::testing::Test {
protected:
    void SetUp() override {
        qv_test::reset_zone("zone.test");
        g_upstream_count = 0;
    }
    void TearDown() override { qv_test::reset_zone(); }

    // Each line read as the zone file reads it.
    static void load(const std::vector<std::string> &lines) {
        const zone_io::read_context ctx{"zone.test", kTtl};
        std::vector<qv_test::zone_line> table;
        for (const std::string &line : lines) {
            const zone_io::parsed_line parsed = zone_io::parse_zone_piece(line.c_str(), ctx);
            ASSERT_EQ(parsed.kind, zone_io::line_kind::record) << line;
            const zone_record &rec = parsed.record;
            table.push_back({rec.name, rec.type, rec.value, rec.internal, rec.ttl});
        }
        qv_test::set_zone(table);
    }

    static reply_text ask(const std::string &name, uint16_t qtype,
                          const char *client_ip = "198.51.100.1") {
        sockaddr_in client{};
        client.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, client_ip, &client.sin_addr), 1);
        const bytes query = make_query(name, qtype);
        uint8_t reply[kMessageCap];
        const int32_t len = handle_query(query.data(), static_cast<int32_t>(query.size()), reply,
                                         sizeof reply, &client);
        reply_text out;
        if (len <= 0) return out;
        const qv_test::decoded_reply r = qv_test::decode_reply(reply, len);
        EXPECT_TRUE(r.ok) << r.error;
        out.rcode = r.hdr.rcode();
        for (const auto &rr : r.answers) out.answer.push_back(text_of(rr));
        for (const auto &rr : r.authority) out.authority.push_back(text_of(rr));
        for (const auto &rr : r.additional) {
            if (rr.type != kTypeOpt) out.additional.push_back(text_of(rr));
        }
        return out;
    }
};

using lines = std::vector<std::string>;

TEST_F(ZoneTypes, LinesHoldValuesOfSeveralWordsBeforeTheTtl) {
    struct line_case {
        const char *line;
        uint16_t type;
        const char *value;
        uint32_t ttl;
        bool lossy;
    };
    const line_case cases[] = {
        {"@ MX 10 mail", kTypeMx, "10 mail", kTtl, false},
        {"@ mx 10 mail 300\n", kTypeMx, "10 mail", 300, false},
        {"_sip._udp SRV 10 60 5060 sip 300", kTypeSrv, "10 60 5060 sip", 300, false},
        {"t TXT \"v=spf1 a -all\"  \"x\" 300\r\n", kTypeTxt, "\"v=spf1 a -all\"  \"x\"", 300, false},
        {"t TXT \"# not a comment\"", kTypeTxt, "\"# not a comment\"", kTtl, false},
        {"t TXT bare 300", kTypeTxt, "bare", 300, false},
        // Values that would take the TTL the writer adds are kept as read.
        {"t TXT \"left open\n", kTypeTxt, "\"left open", kTtl, true},
        {"@ MX 10", kTypeMx, "10", kTtl, true},
        {"t TXT \"a\" bare", kTypeTxt, "\"a\"", kTtl, true},
        {"c CAA 0 issue \"ca.example\" 300", kTypeCaa, "0 issue \"ca.example\"", 300, false},
        {"p PTR host.example. 300", kTypePtr, "host.example.", 300, false},
        {"p PTR a234567890123456789012345678901234567890123456789012345678901234.example.",
         kTypePtr, "a234567890123456789012345678901234567890123456789012345678901234.example.",
         kTtl, false},
        {"@ MX 10 mail 300 extra", kTypeMx, "10 mail", 300, true},
        // An A line is read as ever.
        {"www A 192.0.2.1 300 internal:10.0.0.1", kTypeA, "192.0.2.1", 300, false},
    };
    const zone_io::read_context ctx{"zone.test", kTtl};
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        const zone_io::parsed_line p = zone_io::parse_zone_piece(c.line, ctx);
        ASSERT_EQ(p.kind, zone_io::line_kind::record);
        EXPECT_EQ(p.record.type, c.type);
        EXPECT_STREQ(p.record.value, c.value);
        EXPECT_EQ(p.record.ttl, c.ttl);
        EXPECT_EQ(p.lossy, c.lossy);
    }
    // A value longer than a record holds is not loaded, rather than cut.
    const std::string long_txt = "t TXT \"" + std::string(kRecordValueCap, 'x') + "\"";
    EXPECT_EQ(zone_io::parse_zone_piece(long_txt.c_str(), ctx).kind,
              zone_io::line_kind::long_value);
}

TEST_F(ZoneTypes, CheckTellsOfValuesThatAreNoneOfTheirType) {
    qv_test::temp_dir dir;
    const std::string path = dir.path() + "/zone.conf";
    qv_test::write_file(path, "@ MX 10 mail\n"
                              "@ MX ten mail\n"
                              "@ MX 10 mail.other\n"
                              "_sip._udp SRV 10 60 5060 sip.zone.test 300\n"
                              "_sip._udp SRV 10 60 sip\n"
                              "t TXT \"open\n"
                              "c CAA 0 issue ca.example\n"
                              "p PTR host.example.\n"
                              "long TXT \"" + std::string(kRecordValueCap, 'x') + "\"\n"
                              "h HINFO pc unix\n");
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    const int32_t found = check_zone_file(path.c_str(), out);
    std::fclose(out);
    const std::string report(text, size);
    std::free(text);
    EXPECT_EQ(found, 6);
    EXPECT_EQ(report,
              path + ":2: MX value 'ten mail' is not a preference and a domain name (10 mail)\n" +
              path + ":3: MX target 'mail.other' has no final dot and is read as the absolute "
                     "name 'mail.other.', outside the zone zone.test; for the name in the zone "
                     "write 'mail.other.zone.test.'\n" +
              path + ":5: SRV value '10 60 sip' is not a priority, weight, port and domain name "
                     "(10 60 5060 sip)\n" +
              path + ":6: TXT value '\"open' is not one or more quoted strings (\"text\" "
                     "\"more\")\n" +
              path + ":9: TXT value longer than 700 characters: the line is not loaded\n" +
              path + ":10: unsupported record type 'HINFO' (only A, AAAA, CNAME, TXT, MX, SRV, "
                     "PTR and CAA are served)\n");
}

TEST_F(ZoneTypes, MxAndSrvAnswersCarryTheTargetsAddresses) {
    load({"@ MX 10 mail", "@ MX 20 mx.elsewhere.test.", "@ MX 30 mail.zone.test.",
          "mail A 192.0.2.25 internal:10.0.0.25", "mail AAAA 2001:db8::25",
          "_sip._udp SRV 10 60 5060 sip", "_sip._udp SRV 20 0 5061 sip", "sip A 192.0.2.50",
          "lonely MX 10 nothing"});
    reply_text r = ask("zone.test", kTypeMx);
    EXPECT_EQ(r.rcode, kRcodeNoError);
    EXPECT_EQ(r.answer, (lines{"zone.test MX 10 mail.zone.test",
                               "zone.test MX 20 mx.elsewhere.test",
                               "zone.test MX 30 mail.zone.test"}));
    // Each name once; a target outside the zone has none here.
    EXPECT_EQ(r.additional,
              (lines{"mail.zone.test A 192.0.2.25", "mail.zone.test AAAA 2001:db8::25"}));
    // The split horizon applies to the additional section too.
    r = ask("zone.test", kTypeMx, "10.1.2.3");
    EXPECT_EQ(r.additional,
              (lines{"mail.zone.test A 10.0.0.25", "mail.zone.test AAAA 2001:db8::25"}));
    r = ask("_sip._udp.zone.test", kTypeSrv);
    EXPECT_EQ(r.answer, (lines{"_sip._udp.zone.test SRV 10 60 5060 sip.zone.test",
                               "_sip._udp.zone.test SRV 20 0 5061 sip.zone.test"}));
    EXPECT_EQ(r.additional, (lines{"sip.zone.test A 192.0.2.50"}));
    r = ask("lonely.zone.test", kTypeMx);
    EXPECT_EQ(r.answer, (lines{"lonely.zone.test MX 10 nothing.zone.test"}));
    EXPECT_TRUE(r.additional.empty());
}

TEST_F(ZoneTypes, TxtCaaAndPtrAreServedAsWritten) {
    load({"txt TXT \"v=spf1 -all\" \"two \\\"quoted\\\" \\009\"", "@ CAA 0 issue \"ca.example\"",
          "@ CAA 128 iodef \"mailto:sec@zone.test\"", "1.2 PTR host.example.", "rel PTR host",
          "dup TXT \"a\"", "dup TXT \"A\"", "dup TXT \"a\""});
    EXPECT_EQ(ask("txt.zone.test", kTypeTxt).answer,
              (lines{"txt.zone.test TXT \"v=spf1 -all\" \"two \\\"quoted\\\" \\009\""}));
    EXPECT_EQ(ask("zone.test", kTypeCaa).answer,
              (lines{"zone.test CAA 0 issue \"ca.example\"",
                     "zone.test CAA 128 iodef \"mailto:sec@zone.test\""}));
    EXPECT_EQ(ask("1.2.zone.test", kTypePtr).answer, (lines{"1.2.zone.test PTR host.example"}));
    EXPECT_EQ(ask("rel.zone.test", kTypePtr).answer, (lines{"rel.zone.test PTR host.zone.test"}));
    // TXT strings are case-sensitive: "a" and "A" are two records, "a" twice one.
    EXPECT_EQ(ask("dup.zone.test", kTypeTxt).answer,
              (lines{"dup.zone.test TXT \"a\"", "dup.zone.test TXT \"A\""}));
    // ANY holds every type of the name.
    EXPECT_EQ(ask("txt.zone.test", kTypeAny).answer.size(), 1u);
}

// A TXT RRset of about 3.4 KB: whole in a 4096-byte reply (TCP), cut to
// whole records with TC at the UDP size.
TEST_F(ZoneTypes, ATxtRRsetOfKilobytesFitsAReplyWholeAndIsCutForUdp) {
    const std::string half(250, 'k');
    std::vector<std::string> zone;
    for (int i = 0; i < 5; ++i) {
        zone.push_back("big TXT \"" + half + "\" \"" + half + "\" \"" + std::to_string(i) +
                       std::string(180, 'x') + "\"");
        ASSERT_LE(zone.back().size() - 8, static_cast<size_t>(kRecordValueCap - 1));
    }
    load(zone);
    const bytes query = make_query("big.zone.test", kTypeTxt);
    uint8_t reply[kMessageCap];
    const int32_t len = handle_query(query.data(), static_cast<int32_t>(query.size()), reply,
                                     sizeof reply, nullptr);
    const qv_test::decoded_reply whole = qv_test::decode_reply(reply, len);
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_GT(len, 3000);
    EXPECT_EQ(whole.answers.size(), 5u);
    EXPECT_FALSE(whole.hdr.tc());
    const int32_t cut = dns_truncate_for_udp(reply, len, kEdnsPayload);
    const qv_test::decoded_reply udp = qv_test::decode_reply(reply, cut);
    ASSERT_TRUE(udp.ok) << udp.error;
    EXPECT_LE(cut, kEdnsPayload);
    EXPECT_EQ(udp.answers.size(), 1u);
    EXPECT_TRUE(udp.hdr.tc());
}

TEST_F(ZoneTypes, ApexNsAnswersCarryTheGlueOfTheZone) {
    load({"ns1 A 192.0.2.53", "ns1 AAAA 2001:db8::53"});
    const reply_text r = ask("zone.test", kTypeNs);
    EXPECT_EQ(r.answer, (lines{"zone.test type 2"}));
    EXPECT_EQ(r.additional,
              (lines{"ns1.zone.test A 192.0.2.53", "ns1.zone.test AAAA 2001:db8::53"}));
}

// The examples of RFC 4592 section 2.2.1, under w.zone.test, and a wildcard
// CNAME and a split-horizon wildcard. (A target with a dot and no final dot
// is absolute: see cname_target.cpp.)
TEST_F(ZoneTypes, WildcardsMatchNamesThatDoNotExistBelowTheirParent) {
    load({"*.w TXT \"this is a wildcard\"", "*.w MX 10 host1.w.zone.test.", "sub.*.w TXT \"this is not a wildcard\"",
          "host1.w A 192.0.2.1", "_ssh._tcp.host1.w SRV 0 0 22 host1.w",
          "_ssh._tcp.host2.w SRV 0 0 22 host2.w", "*.c CNAME host1.w.zone.test.",
          "*.h A 192.0.2.7 internal:10.0.0.7", "intowild CNAME x.w.zone.test."});
    const std::string soa_owner = "zone.test";
    struct wild_case {
        const char *name;
        uint16_t qtype;
        uint16_t rcode;
        lines answer;
        lines additional;
    };
    const wild_case cases[] = {
        {"host3.w", kTypeMx, kRcodeNoError, {"host3.w.zone.test MX 10 host1.w.zone.test"},
         {"host1.w.zone.test A 192.0.2.1"}},
        {"HOST3.w", kTypeTxt, kRcodeNoError, {"host3.w.zone.test TXT \"this is a wildcard\""}, {}},
        {"host3.w", kTypeA, kRcodeNoError, {}, {}},  // NODATA: the wildcard has no A
        {"foo.bar.w", kTypeTxt, kRcodeNoError, {"foo.bar.w.zone.test TXT \"this is a wildcard\""}, {}},
        {"host1.w", kTypeMx, kRcodeNoError, {}, {}},  // the name exists
        {"sub.*.w", kTypeMx, kRcodeNoError, {}, {}},
        {"*.w", kTypeTxt, kRcodeNoError, {"*.w.zone.test TXT \"this is a wildcard\""}, {}},
        {"_telnet._tcp.host1.w", kTypeSrv, kRcodeNxDomain, {}, {}},  // _tcp.host1.w is an ENT
        {"ghost.*.w", kTypeMx, kRcodeNxDomain, {}, {}},  // *.w exists: no *.*.w
        {"below.host1.w", kTypeA, kRcodeNxDomain, {}, {}},
        {"w", kTypeTxt, kRcodeNoError, {}, {}},  // an ENT matches no wildcard below it
        {"nope", kTypeTxt, kRcodeNxDomain, {}, {}},
        {"a.c", kTypeA, kRcodeNoError,
         {"a.c.zone.test CNAME host1.w.zone.test", "host1.w.zone.test A 192.0.2.1"}, {}},
        {"x.h", kTypeA, kRcodeNoError, {"x.h.zone.test A 192.0.2.7"}, {}},
        // A chain into a name that a wildcard covers goes on with its records.
        {"intowild", kTypeTxt, kRcodeNoError,
         {"intowild.zone.test CNAME x.w.zone.test", "x.w.zone.test TXT \"this is a wildcard\""},
         {}},
    };
    for (const wild_case &c : cases) {
        SCOPED_TRACE(c.name);
        const reply_text r = ask(std::string(c.name) + ".zone.test", c.qtype);
        EXPECT_EQ(r.rcode, c.rcode);
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_EQ(r.additional, c.additional);
        if (c.answer.empty()) {
            ASSERT_EQ(r.authority.size(), 1u);
            EXPECT_EQ(r.authority[0], soa_owner + " type 6");
        }
    }
    EXPECT_EQ(ask("x.h.zone.test", kTypeA, "10.9.9.9").answer, (lines{"x.h.zone.test A 10.0.0.7"}));
}

}  // namespace
