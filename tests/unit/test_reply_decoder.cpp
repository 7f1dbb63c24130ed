// test_reply_decoder.cpp - the tests' own reader of replies: what it reads
// from a message that uses compression everywhere it may, and that it
// refuses every message a fault of the code under test could produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_decoder.h"
#include "test_util.h"

namespace {

using qv_test::bytes;
using qv_test::put_u16;
using qv_test::put_u32;
using qv_test::wire_name;

void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// A compression pointer is two bytes whose top two bits are set, with a 14-bit offset from the
// start of the message in the rest. pointer(16) gives C0 10. Offsets must stay below 0x4000, or
// their high bits would run into the two marker bits.
bytes pointer(uint16_t offset) {
    return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

// owner TYPE CLASS TTL RDLENGTH RDATA; rdlen -1 takes the data's length.
bytes rr(const bytes &owner, uint16_t type, uint16_t rclass, uint32_t ttl, const bytes &rdata,
         int rdlen = -1) {
    // The owner is already in wire form, so it can be a whole name, a pointer or the lone zero
    // byte of the root. An rdlen given by the caller goes out unchecked, which lets a case claim 4
    // bytes of RDATA and carry 3.
    bytes out = owner;
    put_u16(out, type);
    put_u16(out, rclass);
    put_u32(out, ttl);
    put_u16(out, static_cast<uint16_t>(rdlen < 0 ? static_cast<int>(rdata.size()) : rdlen));
    append(out, rdata);
    return out;
}

// An OPT reuses the fixed fields of a record: the class holds the UDP payload size, here 1232, and
// bit 0x8000 of the TTL is the DO flag. The single zero byte is the root name as owner.
bytes opt_rr(const bytes &options = {}) { return rr({0}, 41, 1232, 0x00008000, options); }

// A message of the given counts: the header, then the parts as given.
bytes message(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, const std::vector<bytes> &parts) {
    // The counts are not derived from the parts, so a case can announce two answers and supply
    // one. Flags 0x8400 are QR and AA with RCODE 0.
    bytes out = qv_test::header_bytes(0x1234, 0x8400, qd, an, ns, ar);
    for (const bytes &p : parts) append(out, p);
    return out;
}

bytes question(const std::string &name, uint16_t qtype = 1) {
    bytes out = wire_name(name);
    put_u16(out, qtype);
    put_u16(out, 1);
    return out;
}

// Www.Home.Arpa A: a CNAME to host.Home.Arpa whose address follows, the
// SOA in the authority, a record of another type and an OPT with a cookie.
// Every name after the question points back into it.
bytes full_reply() {
    const bytes q = question("Www.Home.Arpa");  // the name at 12, "Home" at 16
    // The label "host" followed by a pointer to offset 16 spells host.Home.Arpa in 7 bytes, taking
    // the tail of the question name with its letter case.
    bytes target = {4, 'h', 'o', 's', 't'};
    append(target, pointer(16));
    bytes soa;
    append(soa, {3, 'n', 's', '1'});
    append(soa, pointer(16));
    append(soa, {2, 'h', 'm'});
    append(soa, pointer(16));
    for (uint32_t v : {7u, 3600u, 900u, 1209600u, 60u}) put_u32(soa, v);
    // The header is 12 bytes, the question 19, and the CNAME's pointer owner plus fixed fields
    // another 2 + 10, so its RDATA starts at 43. The next record's owner points there, and reading
    // it takes a second jump from 43 to 16.
    const size_t target_at = 12 + q.size() + 12;  // the CNAME's RDATA
    bytes cookie;
    put_u16(cookie, 10);
    put_u16(cookie, 8);
    append(cookie, {1, 2, 3, 4, 5, 6, 7, 8});
    // The counts must match the parts below: one question, two answers, one authority record, and
    // two additional records, of which the OPT is the second.
    return message(1, 2, 1, 2,
                   {q, rr(pointer(12), 5, 1, 300, target),
                    rr(pointer(static_cast<uint16_t>(target_at)), 1, 1, 60, {192, 0, 2, 1}),
                    rr(pointer(16), 6, 1, 60, soa), rr(pointer(12), 16, 1, 5, {3, 'a', 'b', 'c'}),
                    opt_rr(cookie)});
}

TEST(ReplyDecoder, ReadsEverySectionWithNamesDecompressed) {
    const bytes msg = full_reply();
    const qv_test::decoded_reply r = qv_test::decode_message(msg.data(), msg.size());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.hdr.id, 0x1234);
    EXPECT_TRUE(r.hdr.qr() && r.hdr.aa() && !r.hdr.tc() && !r.hdr.rd());
    EXPECT_EQ(r.rcode(), 0);
    EXPECT_EQ(r.question.name, "Www.Home.Arpa") << "letter case as carried";
    // The end is an offset from the start of the message: 12 header bytes, 15 of name and 4 of
    // type and class give 31.
    EXPECT_EQ(r.question.end, 12 + 19);

    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[0].owner, "Www.Home.Arpa");
    // The owner on the wire was two pointer bytes; owner_wire holds the name written out in full,
    // so it can be compared with an uncompressed encoding.
    EXPECT_EQ(r.answers[0].owner_wire, wire_name("Www.Home.Arpa"));
    EXPECT_EQ(r.answers[0].target, "host.Home.Arpa");
    EXPECT_EQ(r.answers[0].ttl, 300u);
    EXPECT_EQ(r.answers[1].owner, "host.Home.Arpa");
    EXPECT_EQ(r.answers[1].address, "192.0.2.1");
    EXPECT_EQ(r.answers[1].rdata, (bytes{192, 0, 2, 1}));

    ASSERT_EQ(r.authority.size(), 1u);
    const qv_test::decoded_soa &soa = r.authority[0].soa;
    EXPECT_EQ(soa.mname, "ns1.Home.Arpa");
    EXPECT_EQ(soa.rname, "hm.Home.Arpa");
    EXPECT_EQ(soa.serial, 7u);
    EXPECT_EQ(soa.minimum, 60u);

    ASSERT_EQ(r.additional.size(), 2u) << "the OPT is a record of the section too";
    EXPECT_EQ(r.additional[0].rdata, (bytes{3, 'a', 'b', 'c'})) << "other types as bytes";
    // The text fields stay empty for a type the decoder does not interpret, here 16, so a test can
    // tell them from a decoded name or address.
    EXPECT_TRUE(r.additional[0].target.empty() && r.additional[0].address.empty());
    ASSERT_TRUE(r.opt.has_value());
    EXPECT_EQ(r.opt->udp_size, 1232);
    EXPECT_TRUE(r.opt->dnssec_ok);
    ASSERT_EQ(r.opt->options.size(), 1u);
    EXPECT_EQ(r.opt->options[0].code, 10);
    EXPECT_EQ(r.opt->options[0].data.size(), 8u);
}

TEST(ReplyDecoder, NamesAsTextEscapeWhatADottedNameCannotShow) {
    // The first label holds a dot of its own and the second a backslash and a control byte. In the
    // text a dot inside a label gets a backslash, a backslash is doubled, and byte 7 becomes a
    // backslash with three digits, so a plain dot is left to mean a label boundary.
    bytes name = {3, 'a', '.', 'b', 2, '\\', 0x07, 0};
    bytes msg = message(1, 0, 0, 0, {name, {0, 1, 0, 1}});
    const qv_test::decoded_reply r = qv_test::decode_message(msg.data(), msg.size());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.question.name, "a\\.b.\\\\\\007");
    msg = message(1, 0, 0, 0, {{0, 0, 2, 0, 1}});
    EXPECT_EQ(qv_test::decode_message(msg.data(), msg.size()).question.name, "") << "the root";
}

TEST(ReplyDecoder, RefusesEveryMalformedMessage) {
    const bytes q = question("www.home.arpa");  // name at 12, 19 bytes with type and class
    const bytes a = rr(pointer(12), 1, 1, 60, {192, 0, 2, 1});
    bytes name_256;  // labels of 63, 63, 63, 62 and the root: 256 octets
    for (int i = 0; i < 3; ++i) {
        name_256.push_back(63);
        name_256.insert(name_256.end(), 63, 'x');
    }
    // Three labels take 3 * 64 = 192 octets, this one 63 and the root 1, which makes 256, one over
    // the DNS limit of 255. Each label is within 63, so the total alone is at fault.
    name_256.push_back(62);
    name_256.insert(name_256.end(), 62, 'y');
    name_256.push_back(0);
    bytes long_question = name_256;
    append(long_question, {0, 1, 0, 1});
    bytes soa_short = wire_name("ns1");
    append(soa_short, wire_name("hm"));
    // The five 32-bit numbers of an SOA need 20 bytes; the resize adds 19 zero bytes after the two
    // names.
    soa_short.resize(soa_short.size() + 19);
    bytes option_past;
    // The option claims 9 bytes and carries 8, while the OPT's own RDLENGTH is right at 12. The
    // fault shows up only when the option list is walked.
    put_u16(option_past, 10);
    put_u16(option_past, 9);
    append(option_past, {1, 2, 3, 4, 5, 6, 7, 8});
    bytes trailing = full_reply();
    trailing.push_back(0);

    struct bad_case {
        const char *what;
        bytes msg;
    };
    // The offsets decide what the pointer cases test. The record after the question starts at 31,
    // so pointer(40) aims ahead of itself. In the name 1 a 1 b at 12, the pointer sits at 16 and
    // aims back at 14, inside the same name, so following it would loop. The CNAME with RDLENGTH 2
    // has all 3 bytes of its name in the message, so a bound taken from the message's end would
    // miss the fault.
    const bad_case cases[] = {
        {"a byte after the last record", trailing},
        {"a header of 11 bytes", bytes(q.begin(), q.begin() + 11)},
        {"a record fewer than ANCOUNT", message(1, 2, 0, 0, {q, a})},
        {"a question cut short", message(1, 0, 0, 0, {bytes(q.begin(), q.end() - 1)})},
        {"a pointer to itself", message(1, 0, 0, 0, {pointer(12), {0, 1, 0, 1}})},
        {"a pointer forward", message(1, 1, 0, 0, {q, rr(pointer(40), 1, 1, 0, {1, 2, 3, 4})})},
        {"a pointer into its own name",
         message(1, 0, 0, 0, {{1, 'a', 1, 'b'}, pointer(14), {0, 1, 0, 1}})},
        {"a label of type 0x40", message(1, 0, 0, 0, {{0x41, 'a', 0}, {0, 1, 0, 1}})},
        {"a label of type 0x80", message(1, 0, 0, 0, {{0x81, 'a', 0}, {0, 1, 0, 1}})},
        {"a name of 256 octets", message(1, 0, 0, 0, {long_question})},
        {"RDATA past the end", message(1, 1, 0, 0, {q, rr(pointer(12), 1, 1, 0, {1, 2, 3}, 4)})},
        {"an A record of 5 bytes", message(1, 1, 0, 0, {q, rr(pointer(12), 1, 1, 0, {1, 2, 3, 4, 5})})},
        {"an AAAA record of 4 bytes", message(1, 1, 0, 0, {q, rr(pointer(12), 28, 1, 0, {1, 2, 3, 4})})},
        {"a CNAME with a byte after its name",
         message(1, 1, 0, 0, {q, rr(pointer(12), 5, 1, 0, {1, 'x', 0, 0})})},
        {"a CNAME whose name runs past RDLENGTH",
         message(1, 1, 0, 0, {q, rr(pointer(12), 5, 1, 0, {1, 'x', 0}, 2), {0}})},
        {"an SOA with 19 bytes of numbers",
         message(1, 0, 1, 0, {q, rr(pointer(12), 6, 1, 0, soa_short)})},
        {"an OPT in the answer section", message(1, 1, 0, 0, {q, opt_rr()})},
        {"an OPT not owned by the root", message(1, 0, 0, 1, {q, rr(pointer(12), 41, 512, 0, {})})},
        {"two OPT records", message(1, 0, 0, 2, {q, opt_rr(), opt_rr()})},
        {"an EDNS option past the OPT", message(1, 0, 0, 1, {q, opt_rr(option_past)})},
        {"a record after the TSIG",
         message(1, 0, 0, 2, {q, rr(pointer(12), 250, 255, 0, {1, 2}), opt_rr()})},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.what);
        const qv_test::decoded_reply r = qv_test::decode_message(c.msg.data(), c.msg.size());
        EXPECT_FALSE(r.ok);
        // A refusal has to carry a reason too, since other tests print the error when a decode
        // fails.
        EXPECT_NE(r.error, "");
    }
}

}  // namespace
