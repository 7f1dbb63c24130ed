// reply_decoder.h - a strict reader of whole DNS messages for the tests,
// written apart from the library's own readers (it calls none of them and
// takes no header of the engine), so that a fault in the code under test
// cannot hide behind the same fault in the check.
//
// It reads the header, the questions, every record of the three sections
// (owner names decompressed, the data of A, AAAA, CNAME, NS and SOA records
// read by type, any other data kept as bytes) and the OPT record's fields and
// options. A message decodes only when every field lies inside it and reads
// by RFC 1035, 6891 and 8945: labels of 1 to 63 bytes, no label type but
// plain and pointer, pointers only back to an earlier name (so no loop),
// names of at most 255 octets, record data exactly as long as RDLENGTH says,
// at most one OPT (in the additional section, owned by the root), a TSIG
// only as the last record, and no byte after the last record.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv_test {

namespace decoder_detail {
using octets = std::vector<uint8_t>;
}  // namespace decoder_detail

struct decoded_header {
    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t qdcount = 0;
    uint16_t ancount = 0;
    uint16_t nscount = 0;
    uint16_t arcount = 0;

    bool qr() const { return (flags & 0x8000) != 0; }
    int opcode() const { return (flags >> 11) & 0x0F; }
    bool aa() const { return (flags & 0x0400) != 0; }
    bool tc() const { return (flags & 0x0200) != 0; }
    bool rd() const { return (flags & 0x0100) != 0; }
    bool ra() const { return (flags & 0x0080) != 0; }
    int rcode() const { return flags & 0x0F; }
};

// A name as text: labels joined by dots, letter case as carried, no final
// dot ("" is the root). A dot or backslash inside a label is escaped with a
// backslash, any byte outside '!'..'~' written as \DDD.
struct decoded_question {
    std::string name;
    decoder_detail::octets name_wire;  // uncompressed, case as carried
    uint16_t qtype = 0;
    uint16_t qclass = 0;
    int32_t end = 0;  // offset just past its QCLASS
};

struct decoded_soa {
    std::string mname;
    std::string rname;
    uint32_t serial = 0;
    uint32_t refresh = 0;
    uint32_t retry = 0;
    uint32_t expire = 0;
    uint32_t minimum = 0;
};

struct decoded_record {
    std::string owner;
    decoder_detail::octets owner_wire;  // uncompressed, case as carried
    int32_t owner_at = 0;               // where the owner starts in the message
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    decoder_detail::octets rdata;  // as carried: a name in it may be a pointer
    int32_t rdata_offset = 0;      // where the RDATA starts in the message
    // By type: A and AAAA the address as text, CNAME and NS the name they
    // hold, SOA its fields. Empty for every other type.
    std::string address;
    std::string target;
    decoded_soa soa;
};

struct decoded_option {
    uint16_t code = 0;
    decoder_detail::octets data;
};

struct decoded_opt {
    uint16_t udp_size = 0;       // the record's CLASS
    uint8_t extended_rcode = 0;  // the upper 8 bits of the 12-bit RCODE
    uint8_t version = 0;
    bool dnssec_ok = false;
    uint16_t z = 0;  // the flag bits after DO
    std::vector<decoded_option> options;
};

struct decoded_reply {
    bool ok = false;
    std::string error;  // why the message does not decode, with the offset
    decoded_header hdr;
    std::vector<decoded_question> questions;
    decoded_question question;  // the first, when there is one
    std::vector<decoded_record> answers;
    std::vector<decoded_record> authority;
    std::vector<decoded_record> additional;  // the OPT and TSIG records included
    std::optional<decoded_opt> opt;

    // The 12-bit RCODE: the header's four bits and the OPT's eight.
    int rcode() const { return (opt ? opt->extended_rcode << 4 : 0) | hdr.rcode(); }
};

namespace decoder_detail {

constexpr uint16_t kTypeOfA = 1;
constexpr uint16_t kTypeOfNs = 2;
constexpr uint16_t kTypeOfCname = 5;
constexpr uint16_t kTypeOfSoa = 6;
constexpr uint16_t kTypeOfAaaa = 28;
constexpr uint16_t kTypeOfOpt = 41;
constexpr uint16_t kTypeOfTsig = 250;
constexpr size_t kMaxNameOctets = 255;

// The message and a cursor over it; the first fault sticks, and every read
// after it gives zeros.
class message_reader {
public:
    message_reader(const uint8_t *msg, size_t len) : msg_(msg), len_(len) {}

    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }
    size_t pos() const { return pos_; }
    size_t size() const { return len_; }
    void fail(const std::string &why, size_t at) {
        if (error_.empty()) error_ = why + " at offset " + std::to_string(at);
    }

    bool has(size_t n) const { return !failed() && len_ - pos_ >= n; }
    uint16_t u16() {
        if (!need(2, "a 16-bit field")) return 0;
        const uint16_t v = static_cast<uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    uint32_t u32() {
        const uint32_t high = u16();
        return (high << 16) | u16();
    }
    octets take(size_t n) {
        if (!need(n, std::to_string(n) + " bytes")) return {};
        octets out(msg_ + pos_, msg_ + pos_ + n);
        pos_ += n;
        return out;
    }

    // The name at the cursor, which moves past its own bytes (up to the
    // root byte or the first pointer); none of them may lie at or past
    // bound. Each pointer leads before the start of the run of labels it
    // ends, so a name can never come back to itself.
    void name(size_t bound, std::string &text, octets &wire) {
        text.clear();
        wire.clear();
        if (failed()) return;
        size_t at = pos_;
        size_t segment_start = pos_;  // a pointer must lead before this
        size_t end_here = 0;          // where the cursor goes on
        bool jumped = false;
        while (true) {
            const size_t region_end = jumped ? len_ : bound;
            if (at >= region_end) return fail("a name runs past its bounds", at);
            const uint8_t b = msg_[at];
            if (b == 0) {
                wire.push_back(0);
                if (!jumped) end_here = at + 1;
                break;
            }
            if ((b & 0xC0) == 0xC0) {
                if (at + 1 >= region_end) return fail("a compression pointer is cut short", at);
                const size_t target = (static_cast<size_t>(b & 0x3F) << 8) | msg_[at + 1];
                if (target >= segment_start) {
                    return fail("a compression pointer does not lead back to an earlier name", at);
                }
                if (!jumped) end_here = at + 2;
                jumped = true;
                at = target;
                segment_start = target;
                continue;
            }
            if ((b & 0xC0) != 0) return fail("a label of type 0x40 or 0x80", at);
            if (at + 1 + b > region_end) return fail("a label runs past its bounds", at);
            if (wire.size() + 1 + b + 1 > kMaxNameOctets) {
                return fail("a name longer than 255 octets", at);
            }
            wire.insert(wire.end(), msg_ + at, msg_ + at + 1 + b);
            if (!text.empty()) text += '.';
            append_label_text(msg_ + at + 1, b, text);
            at += 1 + b;
        }
        pos_ = end_here;
    }

private:
    bool need(size_t n, const std::string &what) {
        if (failed()) return false;
        if (len_ - pos_ < n) {
            fail(what + " runs past the end of the message", pos_);
            return false;
        }
        return true;
    }

    static void append_label_text(const uint8_t *label, size_t n, std::string &text) {
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = label[i];
            if (c == '.' || c == '\\') {
                text += '\\';
                text += static_cast<char>(c);
            } else if (c < 0x21 || c > 0x7E) {
                text += '\\';
                text += static_cast<char>('0' + c / 100);
                text += static_cast<char>('0' + c / 10 % 10);
                text += static_cast<char>('0' + c % 10);
            } else {
                text += static_cast<char>(c);
            }
        }
    }

    const uint8_t *msg_;
    size_t len_;
    size_t pos_ = 0;
    std::string error_;
};

inline std::string address_text(int family, const octets &rdata) {
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(family, rdata.data(), text, sizeof text) != nullptr ? text : "";
}

// The data of the types read by type; rdata_end bounds the names inside.
inline void read_typed_rdata(message_reader &in, decoded_record &rr, size_t rdata_end) {
    octets ignored;
    switch (rr.type) {
        case kTypeOfA:
        case kTypeOfAaaa: {
            const size_t want = rr.type == kTypeOfA ? 4 : 16;
            if (rr.rdata.size() != want) {
                return in.fail("an address record of RDLENGTH " + std::to_string(rr.rdata.size()),
                               static_cast<size_t>(rr.rdata_offset));
            }
            rr.address = address_text(rr.type == kTypeOfA ? AF_INET : AF_INET6, rr.rdata);
            in.take(want);
            return;
        }
        case kTypeOfCname:
        case kTypeOfNs:
            in.name(rdata_end, rr.target, ignored);
            return;
        case kTypeOfSoa:
            in.name(rdata_end, rr.soa.mname, ignored);
            in.name(rdata_end, rr.soa.rname, ignored);
            if (!in.failed() && rdata_end - in.pos() != 20) {
                return in.fail("SOA data that is not two names and 20 bytes", in.pos());
            }
            rr.soa.serial = in.u32();
            rr.soa.refresh = in.u32();
            rr.soa.retry = in.u32();
            rr.soa.expire = in.u32();
            rr.soa.minimum = in.u32();
            return;
        default:
            in.take(rr.rdata.size());
            return;
    }
}

inline decoded_opt read_opt(message_reader &in, const decoded_record &rr) {
    decoded_opt opt;
    opt.udp_size = rr.rclass;
    opt.extended_rcode = static_cast<uint8_t>(rr.ttl >> 24);
    opt.version = static_cast<uint8_t>(rr.ttl >> 16);
    opt.dnssec_ok = (rr.ttl & 0x8000) != 0;
    opt.z = static_cast<uint16_t>(rr.ttl & 0x7FFF);
    const size_t end = static_cast<size_t>(rr.rdata_offset) + rr.rdata.size();
    while (!in.failed() && in.pos() < end) {
        if (end - in.pos() < 4) {
            in.fail("an EDNS option header is cut short", in.pos());
            break;
        }
        decoded_option o;
        o.code = in.u16();
        const uint16_t len = in.u16();
        if (end - in.pos() < len) {
            in.fail("an EDNS option runs past the OPT", in.pos());
            break;
        }
        o.data = in.take(len);
        opt.options.push_back(o);
    }
    return opt;
}

enum class section : uint8_t { answer, authority, additional };

inline void read_records(message_reader &in, section where, uint16_t count,
                         std::vector<decoded_record> &out, std::optional<decoded_opt> &opt,
                         bool &tsig_seen) {
    for (uint16_t i = 0; i < count && !in.failed(); ++i) {
        decoded_record rr;
        rr.owner_at = static_cast<int32_t>(in.pos());
        if (tsig_seen) return in.fail("a record after the TSIG", in.pos());
        in.name(in.size(), rr.owner, rr.owner_wire);
        rr.type = in.u16();
        rr.rclass = in.u16();
        rr.ttl = in.u32();
        const uint16_t rdlen = in.u16();
        if (in.failed()) return;
        if (!in.has(rdlen)) return in.fail("RDATA runs past the end of the message", in.pos());
        const size_t start = in.pos();
        rr.rdata_offset = static_cast<int32_t>(start);
        {
            message_reader peek = in;
            rr.rdata = peek.take(rdlen);
        }
        if (rr.type == kTypeOfOpt) {
            if (where != section::additional) return in.fail("an OPT outside the additional section", start);
            if (opt) return in.fail("a second OPT", start);
            if (rr.owner_wire.size() != 1) return in.fail("an OPT not owned by the root", start);
            opt = read_opt(in, rr);
        } else {
            if (rr.type == kTypeOfTsig) {
                if (where != section::additional) return in.fail("a TSIG outside the additional section", start);
                tsig_seen = true;
            }
            read_typed_rdata(in, rr, start + rdlen);
        }
        if (in.failed()) return;
        if (in.pos() != start + rdlen) {
            return in.fail("RDATA of type " + std::to_string(rr.type) + " not " +
                               std::to_string(rdlen) + " bytes long",
                           start);
        }
        out.push_back(std::move(rr));
    }
}

}  // namespace decoder_detail

// The message decoded; ok false, with error saying why, when it does not
// decode as a whole. Fails no test: for a test of messages that must not
// decode.
inline decoded_reply decode_message(const uint8_t *msg, size_t len) {
    using namespace decoder_detail;
    decoded_reply r;
    message_reader in(msg, len);
    if (len < 12) in.fail("a header of " + std::to_string(len) + " bytes", 0);
    r.hdr.id = in.u16();
    r.hdr.flags = in.u16();
    r.hdr.qdcount = in.u16();
    r.hdr.ancount = in.u16();
    r.hdr.nscount = in.u16();
    r.hdr.arcount = in.u16();
    for (uint16_t i = 0; i < r.hdr.qdcount && !in.failed(); ++i) {
        decoded_question q;
        in.name(len, q.name, q.name_wire);
        q.qtype = in.u16();
        q.qclass = in.u16();
        q.end = static_cast<int32_t>(in.pos());
        if (!in.failed()) r.questions.push_back(q);
    }
    if (!r.questions.empty()) r.question = r.questions.front();
    bool tsig_seen = false;
    read_records(in, section::answer, r.hdr.ancount, r.answers, r.opt, tsig_seen);
    read_records(in, section::authority, r.hdr.nscount, r.authority, r.opt, tsig_seen);
    read_records(in, section::additional, r.hdr.arcount, r.additional, r.opt, tsig_seen);
    if (!in.failed() && in.pos() != len) {
        in.fail(std::to_string(len - in.pos()) + " bytes after the last record", in.pos());
    }
    r.error = in.error();
    r.ok = !in.failed();
    return r;
}

// A length as the library's builders return it: -1 is no message.
inline decoded_reply decode_message(const uint8_t *msg, int32_t len) {
    if (len < 0) {
        decoded_reply none;
        none.error = "no message (length " + std::to_string(len) + ")";
        return none;
    }
    return decode_message(msg, static_cast<size_t>(len));
}

// The message decoded, and the test failed (not stopped) when it does not
// decode: for every reply a test reads.
inline decoded_reply decode_reply(const uint8_t *msg, size_t len) {
    decoded_reply r = decode_message(msg, len);
    if (!r.ok) ADD_FAILURE() << "the reply does not decode: " << r.error;
    return r;
}

inline decoded_reply decode_reply(const uint8_t *msg, int32_t len) {
    decoded_reply r = decode_message(msg, len);
    if (!r.ok) ADD_FAILURE() << "the reply does not decode: " << r.error;
    return r;
}

inline decoded_reply decode_reply(const decoder_detail::octets &msg) {
    return decode_reply(msg.data(), msg.size());
}

}  // namespace qv_test
