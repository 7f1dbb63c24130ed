// test_tsig.cpp - TSIG checks and signatures against messages that dnspython
// 2.3 signed (RFC 8945, hmac-sha256, key "xfr-key." with the secret bytes
// 0..31, time 1766620000), the errors of the check, and the error replies.
#include "tsig.h"

#include "front_end.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint64_t kTime = 1766620000;
// The text form is name, colon, base64 secret. No algorithm is named here; TextFormsAndNames
// covers the form that puts one in front.
constexpr const char *kKeyText = "xfr-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Takes two digits at a time, so a leftover odd digit is dropped and an empty string gives no
// bytes. Writing the bound as i + 1 < size() avoids the unsigned wrap that size() - 1 would have
// on an empty string. std::stoi throws on a pair that does not start with a hex digit.
bytes unhex(const std::string &h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// A signed SOA query for home.arpa, ID 0x1234, RD.
const bytes kQuery = unhex(
    "12340100000100000000000104686f6d6504617270610000060001077866722d6b65790000fa00ff0000000000"
    "3d0b686d61632d736861323536000000694c7b60012c00202aaa48d96a729004a89ec2d80899a89c8ccb8dde5a"
    "4613435fc81fc7e6eb381d123400000000");
// The same 32 octets sit inside kQuery's TSIG record. They are kept apart because a reply's MAC
// also covers the MAC of the request, so checking a reply needs them as input.
const bytes kQueryMac =
    unhex("2aaa48d96a729004a89ec2d80899a89c8ccb8dde5a4613435fc81fc7e6eb381d");
// The SOA reply to it, unsigned and as dnspython signed it.
const bytes kReplyUnsigned = unhex(
    "12348500000100010000000004686f6d6504617270610000060001c00c000600010000003c0027036e7331c00c"
    "0a686f73746d6173746572c00c78c3b77100000e1000000384001275000000003c");
const bytes kReplySigned = unhex(
    "12348500000100010000000104686f6d6504617270610000060001c00c000600010000003c0027036e7331c00c"
    "0a686f73746d6173746572c00c78c3b77100000e1000000384001275000000003c077866722d6b65790000fa00"
    "ff00000000003d0b686d61632d736861323536000000694c7b60012c00203adc01a20c880426246dc9ed61725b"
    "9d98969e457e80bca8e5bcb8f188a8bf92123400000000");
// Three messages of one reply stream, unsigned and signed (RFC 8945 5.3.1).
const bytes kStreamUnsigned[3] = {
    unhex("12348100000100010000000004686f6d6504617270610000060001026130c00c000100010000003c0004"
          "c0000201"),
    unhex("12348100000000010000000002613104686f6d65046172706100000100010000003c0004c0000202"),
    unhex("12348100000000010000000002613204686f6d65046172706100000100010000003c0004c0000203"),
};
// Each differs from its unsigned form in ARCOUNT, 1 instead of 0, and in the 80-octet TSIG record
// at its end. The MACs form a chain, so an entry is only right after the ones before it.
const bytes kStreamSigned[3] = {
    unhex("12348100000100010000000104686f6d6504617270610000060001026130c00c000100010000003c0004"
          "c0000201077866722d6b65790000fa00ff00000000003d0b686d61632d736861323536000000694c7b60"
          "012c0020332677917d471041ed9e9294e31cceaec1895aceb84b7bb5d1171bfe27a1a4ad123400000000"),
    unhex("12348100000000010000000102613104686f6d65046172706100000100010000003c0004c0000202077866"
          "722d6b65790000fa00ff00000000003d0b686d61632d736861323536000000694c7b60012c0020a18d33"
          "3dd5b1a3bc306a39cd06c9ba6516fceb338e2ab753fb4652988ab76509123400000000"),
    unhex("12348100000000010000000102613204686f6d65046172706100000100010000003c0004c0000203077866"
          "722d6b65790000fa00ff00000000003d0b686d61632d736861323536000000694c7b60012c0020ed194d"
          "a4450f665c314c98f8490655147eec04101b8aa937403940681f1d45bf123400000000"),
};

// One bit of the MAC changed (its last bytes come 10 before the end).
bytes with_mac_flipped(bytes m) {
    // Six octets follow the MAC here: Original ID, Error and Other Len, two each. Counting 12 back
    // from the end therefore lands inside the 32-octet MAC, and the record still parses, so the
    // check fails on the signature and not on the format.
    m.at(m.size() - 12) ^= 1;
    return m;
}

// Gives each test a freshly parsed key and wipes it afterwards. The ASSERT in SetUp makes a key
// that fails to parse skip the test body, so no test runs on an empty key.
class Tsig : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tsig_key_from_text(kKeyText, &key)); }
    void TearDown() override { tsig_key_wipe(key); }
    // The defaults describe a request checked in the second it was signed, with no earlier request
    // seen: latest is the newest signing time already accepted, and 0 cannot be newer than
    // anything.
    tsig_check check(const bytes &m, uint64_t now = kTime, uint64_t latest = 0) {
        return tsig_verify_request(m.data(), static_cast<int32_t>(m.size()), key, now, latest);
    }
    tsig_key key;
};

TEST_F(Tsig, ChecksARequestDnspythonSigned) {
    const tsig_check c = check(kQuery);
    ASSERT_EQ(c.verdict, tsig_verdict::ok);
    // 12 octets of header, 11 of name (1+4+1+4+1) and 4 of QTYPE and QCLASS make 27. The later
    // tests build their offsets on this number.
    EXPECT_EQ(c.tsig_offset, 27);  // header and question
    EXPECT_EQ(c.original_id, 0x1234);
    EXPECT_EQ(c.time_signed, kTime);
    EXPECT_EQ(bytes(c.mac, c.mac + c.mac_len), kQueryMac);
}

TEST_F(Tsig, SignsTheReplyAsDnspythonDoes) {
    const tsig_check c = check(kQuery);
    uint8_t buf[kMessageCap];
    // Signing works in place: the record is appended behind the message and ARCOUNT is raised, so
    // the message must lie in a buffer with room to spare.
    std::copy(kReplyUnsigned.begin(), kReplyUnsigned.end(), buf);
    const int32_t n = tsig_sign_reply(buf, static_cast<int32_t>(kReplyUnsigned.size()),
                                      sizeof buf, key, c, kTime);
    ASSERT_GT(n, 0);
    EXPECT_EQ(bytes(buf, buf + n), kReplySigned);
    // tsig_record_size is an upper bound a caller can reserve. It counts six octets of Other Data
    // that only a BADTIME reply has, so this reply grows by 80 where the bound is 86.
    EXPECT_LE(n - static_cast<int32_t>(kReplyUnsigned.size()), tsig_record_size(key));
    // And the reply checks as a reply to that request.
    const tsig_check r = tsig_verify_reply(buf, n, key, kQueryMac.data(), 32, kTime);
    EXPECT_EQ(r.verdict, tsig_verdict::ok);
    // Any 32 octets other than the request's MAC will do here. The reply itself is intact, so
    // badsig shows that the signature ties it to one request.
    const tsig_check wrong_request = tsig_verify_reply(buf, n, key, kReplyUnsigned.data(), 32, kTime);
    EXPECT_EQ(wrong_request.verdict, tsig_verdict::badsig);
}

TEST_F(Tsig, SignsEveryMessageOfAStreamOverThePriorMac) {
    const tsig_check c = check(kQuery);
    // The signer starts from the checked request, whose MAC goes into the first signature; each
    // later one takes in the MAC before it. The messages must therefore be signed in sending order
    // with one signer.
    tsig_stream_signer signer(key, c);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        uint8_t buf[kMessageCap];
        std::copy(kStreamUnsigned[i].begin(), kStreamUnsigned[i].end(), buf);
        // No room: refused, and the stream state is kept for the retry.
        EXPECT_EQ(signer.sign_next(buf, static_cast<int32_t>(kStreamUnsigned[i].size()),
                                   static_cast<int32_t>(kStreamUnsigned[i].size()) + 10, kTime),
                  -1);
        // Ten spare octets could not hold the 80-octet record. Had the refused call moved the
        // chain on, this retry would yield another MAC and miss the expected bytes.
        const int32_t n = signer.sign_next(buf, static_cast<int32_t>(kStreamUnsigned[i].size()),
                                           sizeof buf, kTime);
        ASSERT_GT(n, 0);
        EXPECT_EQ(bytes(buf, buf + n), kStreamSigned[i]);
    }
}

TEST_F(Tsig, CheckErrorsInTheRfcOrder) {
    tsig_key other;
    // Same secret under another name: the MAC would match, so badkey can only come from comparing
    // names.
    ASSERT_TRUE(tsig_key_from_text("other-key:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", &other));
    tsig_key wrong_secret;
    // Only the first octet of the secret differs, and the name matches, so the check gets as far
    // as the MAC and fails there.
    ASSERT_TRUE(tsig_key_from_text("xfr-key:AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", &wrong_secret));
    const bytes bad_mac = with_mac_flipped(kQuery);
    bytes bad_class = kQuery;
    // Past the 27 octets of header and question come the 9-octet owner name, two octets of TYPE
    // and the high octet of CLASS. A TSIG must have class ANY, 0x00FF; this makes it 0x0001.
    bad_class[27 + 9 + 3] = 0x01;  // the TSIG's CLASS low byte: IN
    bytes id_changed = kQuery;     // a forwarder's new ID: Original ID still checks
    id_changed[0] = 0x55;
    bytes not_last = kQuery;       // a record after the TSIG
    not_last[11] = 2;
    // A complete, well-formed record: root name, TYPE 1, CLASS 1, TTL 0 and RDLENGTH 0, 11 octets
    // in all. With ARCOUNT raised to 2 the message parses, and only the TSIG's position is wrong.
    for (uint8_t b : {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}) not_last.push_back(b);
    bytes trailing = kQuery;
    trailing.push_back(0);
    bytes in_answer = kQuery;      // the TSIG counted in the answer section
    // Moves the count from ARCOUNT to ANCOUNT. The record's bytes stay where they are, yet it now
    // belongs to another section.
    in_answer[7] = 1;
    in_answer[11] = 0;
    // The messages and keys are held by reference, so they must outlive the table. On time, the
    // fudge in the record is 300 s: a difference of 300 passes, 301 in either direction does not.
    // The replay case is within the fudge and fails only because latest is one second newer than
    // the signing time.
    struct verdict_case {
        const char *what;
        const bytes &msg;
        const tsig_key &key;
        uint64_t now;
        uint64_t latest;
        tsig_verdict verdict;
    } cases[] = {
        {"good", kQuery, key, kTime, 0, tsig_verdict::ok},
        {"good at the fudge's edge", kQuery, key, kTime + 300, 0, tsig_verdict::ok},
        {"new ID", id_changed, key, kTime, 0, tsig_verdict::ok},
        {"other key name", kQuery, other, kTime, 0, tsig_verdict::badkey},
        {"wrong secret", kQuery, wrong_secret, kTime, 0, tsig_verdict::badsig},
        {"bad MAC", bad_mac, key, kTime, 0, tsig_verdict::badsig},
        {"late", kQuery, key, kTime + 301, 0, tsig_verdict::badtime},
        {"early", kQuery, key, kTime - 301, 0, tsig_verdict::badtime},
        {"replayed: older than one seen", kQuery, key, kTime, kTime + 1, tsig_verdict::badtime},
        {"class IN", bad_class, key, kTime, 0, tsig_verdict::formerr},
        {"not last", not_last, key, kTime, 0, tsig_verdict::formerr},
        {"bytes after it", trailing, key, kTime, 0, tsig_verdict::formerr},
        {"in the answer section", in_answer, key, kTime, 0, tsig_verdict::formerr},
        {"unsigned", kReplyUnsigned, key, kTime, 0, tsig_verdict::unsigned_message},
    };
    for (const verdict_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tsig_verify_request(c.msg.data(), static_cast<int32_t>(c.msg.size()), c.key,
                                      c.now, c.latest)
                      .verdict,
                  c.verdict);
    }
    // A default-constructed key stands for no key configured. A signed request then gets badkey;
    // the line below first shows that the same message passes with the real key.
    tsig_key no_key;
    EXPECT_EQ(check(kQuery).verdict, tsig_verdict::ok);
    EXPECT_EQ(tsig_verify_request(kQuery.data(), static_cast<int32_t>(kQuery.size()), no_key,
                                  kTime, 0)
                  .verdict,
              tsig_verdict::badkey);
}

// Every cut of a signed message: inside the TSIG record it is a format
// error, before it the message merely looks unsigned; never a read past it.
TEST_F(Tsig, TruncatedMessagesNeverReadPastTheEnd) {
    for (size_t len = 0; len < kQuery.size(); ++len) {
        SCOPED_TRACE(len);
        // Copying the cut into a vector of its own puts the end of the allocation near the end of
        // the data, so a memory checker can notice a read beyond it. The full length is left out
        // of the loop because it is valid.
        const bytes cut(kQuery.begin(), kQuery.begin() + static_cast<long>(len));
        const tsig_verdict v = check(cut).verdict;
        // From 38 octets on, the record can be recognised as a TSIG, so a cut there must not pass
        // as unsigned. Below that, a cut in the header or question may also be a format error,
        // hence the two verdicts allowed.
        if (len >= 27 + 9 + 2)  // the TSIG's owner and TYPE are there
            EXPECT_EQ(v, tsig_verdict::formerr);
        else
            EXPECT_TRUE(v == tsig_verdict::unsigned_message || v == tsig_verdict::formerr);
    }
}

TEST_F(Tsig, ErrorRepliesTakeTheRfcForms) {
    const bytes bad_mac = with_mac_flipped(kQuery);
    struct error_case {
        const char *what;
        const bytes &msg;
        uint64_t now;
        uint16_t error;
        bool signed_reply;
    } cases[] = {
        {"BADSIG", bad_mac, kTime, kTsigBadSig, false},
        {"BADTIME", kQuery, kTime + 1000, kTsigBadTime, true},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The failed check is an input to the reply: its verdict selects the error and the form,
        // and its MAC is what a signed error reply is bound to.
        const tsig_check req = check(c.msg, c.now);
        uint8_t reply[kMessageCap];
        const int32_t n = tsig_build_error_reply(c.msg.data(), static_cast<int32_t>(c.msg.size()),
                                                 key, req, c.now, reply, sizeof reply);
        ASSERT_GT(n, 27);
        EXPECT_EQ(read_u16(reply), 0x1234);
        // QR, the RD bit copied from the query, and NOTAUTH as the RCODE. The TSIG error itself,
        // BADSIG or BADTIME, travels in the record and is compared below.
        EXPECT_EQ(read_u16(reply + 2), 0x8000 | 0x0100 | kRcodeNotAuth);
        EXPECT_EQ(read_u16(reply + 4), 1);   // the question
        EXPECT_EQ(read_u16(reply + 10), 1);  // the TSIG
        // Checked at the request's time, which a BADTIME reply carries.
        const tsig_check r = tsig_verify_reply(reply, n, key, req.mac, req.mac_len, kTime);
        // The error is filled in even when the verdict is formerr, as in the BADSIG case, so a
        // client can still learn why it was refused.
        EXPECT_EQ(r.error, c.error);
        if (c.signed_reply) {
            EXPECT_EQ(r.verdict, tsig_verdict::ok);
            EXPECT_EQ(r.time_signed, kTime);  // the request's; the server's time in Other Data
            // The full 86 octets: the MAC is present and Other Data holds the server's 6-octet
            // time.
            EXPECT_EQ(n, 27 + tsig_record_size(key));
        } else {
            EXPECT_EQ(r.verdict, tsig_verdict::formerr);  // MAC size 0: nothing to check
            // An unsigned reply leaves out the 32-octet MAC and the 6 octets of time, which makes
            // 48 octets of record and 75 in all.
            EXPECT_EQ(n, 27 + tsig_record_size(key) - 32 - 6);
        }
    }
    uint8_t reply[kMessageCap];
    // A request that passed has no error to report, so the builder returns -1.
    EXPECT_EQ(tsig_build_error_reply(kQuery.data(), static_cast<int32_t>(kQuery.size()), key,
                                     check(kQuery), kTime, reply, sizeof reply),
              -1);  // nothing failed
}

TEST_F(Tsig, SignedRequestChecksAndCarriesItsMac) {
    uint8_t msg[kMessageCap];
    // Borrows the header and question of the SOA reply, then turns them into a NOTIFY. ANCOUNT
    // must be cleared below because the answer record is not copied, and a count of 1 would make
    // the TSIG look like an answer.
    std::copy(kReplyUnsigned.begin(), kReplyUnsigned.begin() + 27, msg);
    msg[2] = 0x24;  // opcode NOTIFY, AA
    msg[3] = 0;
    msg[6] = msg[7] = 0;
    uint8_t mac[kSha256Len];
    // The MAC is also handed back through the last argument, because the sender needs it later to
    // check the reply.
    const int32_t n = tsig_sign_request(msg, 27, sizeof msg, key, kTime, mac);
    ASSERT_GT(n, 27);
    const tsig_check c = tsig_verify_request(msg, n, key, kTime + 5, 0);
    ASSERT_EQ(c.verdict, tsig_verdict::ok);
    EXPECT_EQ(bytes(c.mac, c.mac + 32), bytes(mac, mac + 32));
}

TEST(TsigKey, TextFormsAndNames) {
    tsig_key key;
    // The optional algorithm comes first. The name is folded to lower case, and the text form read
    // back has no final dot.
    ASSERT_TRUE(tsig_key_from_text("hmac-sha256:Xfr.Example.:AAECAw==", &key));
    char name[64];
    tsig_key_name_text(key, name, sizeof name);
    EXPECT_STREQ(name, "xfr.example");
    // The length is that of the wire form: 1+3 for the first label, 1+7 for the second and 1 for
    // the root.
    EXPECT_EQ(key.name_len, 13);
    const char file[] =
        "/* comment */ key \"a.key\" { algorithm HMAC-SHA256; // note\n secret \"AAECAw==\"; };";
    // The length leaves out the literal's closing NUL. The text exercises both comment styles and
    // an algorithm name in capitals.
    ASSERT_TRUE(tsig_key_from_file_text(file, sizeof file - 1, &key));
    tsig_key_name_text(key, name, sizeof name);
    EXPECT_STREQ(name, "a.key");
    EXPECT_EQ(key.secret_len, 4);
    const char no_algorithm[] = "key \"a\" { secret \"AAECAw==\"; };";
    EXPECT_FALSE(tsig_key_from_file_text(no_algorithm, sizeof no_algorithm - 1, &key));
    // The key still held a.key from the file parsed above, so this shows that a refusal clears the
    // old key and does not leave it in use.
    EXPECT_FALSE(tsig_key_set(key));  // a refusal leaves no key behind
    // 176 base64 characters at 3 octets per 4 decode to 132 octets. The encoding is valid, so it
    // is the length that gets refused.
    const std::string too_long = "k:" + std::string(176, 'A');  // 132 bytes
    EXPECT_FALSE(tsig_key_from_text(too_long.c_str(), &key));
}

}  // namespace
