// fuzz_common.h - what the fuzz targets share: the property check that stops
// the run, a scratch directory, a test zone, and a strict reader of replies.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "front_end.h"
#include "quorvane_dns.h"

// A broken property is a finding like a crash: print it and abort, so that
// libFuzzer keeps the input and the replayer fails.
#define QV_FUZZ_CHECK(cond, ...)                                                   \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "%s:%d: property broken: %s: ", __FILE__, __LINE__, \
                         #cond);                                                   \
            std::fprintf(stderr, __VA_ARGS__);                                     \
            std::fputc('\n', stderr);                                              \
            std::abort();                                                          \
        }                                                                          \
    } while (0)

namespace qv_fuzz {

// A directory of this process, in memory when /dev/shm exists (the zone-file
// target saves on every input), removed with its files at exit.
inline const std::string &scratch_dir() {
    static std::string path = [] {
        std::string pattern =
            access("/dev/shm", W_OK) == 0 ? "/dev/shm/qv_fuzz_XXXXXX" : "/tmp/qv_fuzz_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        static std::string removal = "rm -rf '" + pattern + "'";
        std::atexit([] { (void)std::system(removal.c_str()); });
        return pattern;
    }();
    return path;
}

inline void write_text(const std::string &path, const void *data, size_t size) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

inline std::string read_text(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

inline constexpr const char kZoneDomain[] = "fuzz.example";

// CNAME chains (one 7 long, one 8 long), a loop, a self loop, a chain that
// leaves the zone, split-horizon addresses, AAAA records, bad addresses and a
// name outside the zone: every branch of the local answer.
// 250 bytes: two of them make a TXT record of about 500 bytes.
#define BIG_TXT_STRING                                                                  \
    "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234" \
    "5678901234567890123456789012345678901234567890123456789012345678901234567890123456789" \
    "01234567890123456789012345678901234567890123456789012345678901234567890123456789"
inline constexpr const char kFuzzZone[] =
    "@        A      192.0.2.1\n"
    "@        AAAA   2001:db8::1\n"
    "www      A      192.0.2.10   300  internal:10.0.0.10\n"
    "www      AAAA   2001:db8::10\n"
    "v6       AAAA   2001:db8::6  internal:10.9.9.9\n"
    "alias    CNAME  www.fuzz.example.\n"
    "upper    CNAME  WWW.FUZZ.EXAMPLE\n"
    "apex     CNAME  fuzz.example\n"
    "self     CNAME  self.fuzz.example\n"
    "ping     CNAME  pong.fuzz.example\n"
    "pong     CNAME  ping.fuzz.example\n"
    "out      CNAME  www.elsewhere.test\n"
    "dangling CNAME  nothing.fuzz.example\n"
    "badaddr  A      not-an-address\n"
    "badint   A      192.0.2.12   internal:bogus\n"
    "c1 CNAME c2.fuzz.example\nc2 CNAME c3.fuzz.example\nc3 CNAME c4.fuzz.example\n"
    "c4 CNAME c5.fuzz.example\nc5 CNAME c6.fuzz.example\nc6 CNAME c7.fuzz.example\n"
    "c7 CNAME c8.fuzz.example\nc8 A 192.0.2.108\n"
    "d1 CNAME d2.fuzz.example\nd2 CNAME d3.fuzz.example\nd3 CNAME d4.fuzz.example\n"
    "d4 CNAME d5.fuzz.example\nd5 CNAME d6.fuzz.example\nd6 CNAME d7.fuzz.example\n"
    "d7 CNAME d8.fuzz.example\nd8 CNAME d9.fuzz.example\nd9 A 192.0.2.109\n"
    "www.other.test A 192.0.2.77\n"
    "@ MX 10 mail\n@ MX 20 www\n@ MX 30 mx.elsewhere.test.\n"
    "mail A 192.0.2.25 internal:10.0.0.25\nmail AAAA 2001:db8::25\n"
    "_sip._udp SRV 10 60 5060 www\n_sip._udp SRV 0 0 0 .\n"
    "txt TXT \"v=spf1 -all\" \"\\000\\\"\\\\\"\n@ CAA 0 issue \"ca.example\"\n"
    "ptr PTR www\nptr PTR host.example.\n"
    "*.w TXT \"wild\"\n*.w MX 10 mail\n*.w A 192.0.2.99 internal:10.0.0.99\n"
    "sub.*.w TXT \"not wild\"\nx.y.w A 192.0.2.98\n*.cw CNAME www\n"
    "intowild CNAME a.w.fuzz.example.\nwildloop CNAME x.lw.fuzz.example.\n"
    "*.lw CNAME wildloop\n"
    // A TXT RRset of a few kilobytes: over any UDP size, and cut at 4096.
    "big TXT \"" BIG_TXT_STRING "\" \"" BIG_TXT_STRING "\"\n"
    "big TXT \"" BIG_TXT_STRING "\" \"a" BIG_TXT_STRING "\"\n"
    "big TXT \"" BIG_TXT_STRING "\" \"b" BIG_TXT_STRING "\"\n"
    "big TXT \"" BIG_TXT_STRING "\" \"c" BIG_TXT_STRING "\"\n"
    "big TXT \"" BIG_TXT_STRING "\" \"d" BIG_TXT_STRING "\"\n"
    "big TXT \"" BIG_TXT_STRING "\" \"e" BIG_TXT_STRING "\"\n";

// Initialises the library over kFuzzZone in the scratch directory.
inline void init_fuzz_zone() {
    const std::string path = scratch_dir() + "/zone.conf";
    write_text(path, kFuzzZone, sizeof kFuzzZone - 1);
    if (dns_init(path.c_str(), kZoneDomain, 120) != 0) std::abort();
}

// Reads every section of a message; true when each record is whole and no
// byte is left over. A reply the server built must pass this.
inline bool whole_message(const uint8_t *msg, int32_t len) {
    dns_header hdr{};
    if (dns_parse_header(msg, len, &hdr) != 0) return false;
    int32_t pos = 12;
    for (int i = 0; i < hdr.qdcount; ++i) {
        char name[kNameCap];
        pos = dns_decode_name(msg, len, pos, name, sizeof name);
        if (pos < 0 || len - pos < 4) return false;
        pos += 4;
    }
    const int records = hdr.ancount + hdr.nscount + hdr.arcount;
    for (int i = 0; i < records; ++i) {
        char name[kNameCap];
        pos = dns_decode_name(msg, len, pos, name, sizeof name);
        if (pos < 0 || len - pos < 10) return false;
        const int32_t rdlen = read_u16(msg + pos + 8);
        pos += 10;
        if (len - pos < rdlen) return false;
        pos += rdlen;
    }
    return pos == len;
}

// Splits fuzz input: reads a few leading bytes as parameters.
class input_reader {
public:
    input_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() {
        const uint16_t hi = byte();
        return static_cast<uint16_t>((hi << 8) | byte());
    }
    const uint8_t *rest() const { return data_ + pos_; }
    size_t rest_size() const { return size_ - pos_; }
    // The next n bytes (fewer at the end).
    std::string take(size_t n) {
        n = n < rest_size() ? n : rest_size();
        std::string out(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace qv_fuzz
