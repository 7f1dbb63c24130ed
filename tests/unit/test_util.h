// test_util.h - helpers shared by the unit tests: building DNS query
// messages byte by byte, temporary files. Replies are read with
// reply_decoder.h, zones built with zone_builder.h.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "front_end.h"

namespace qv_test {

// The lines that f wrote on standard error.
template <class F>
std::vector<std::string> stderr_lines_of(F &&f) {
    testing::internal::CaptureStderr();
    f();
    std::vector<std::string> lines;
    std::istringstream in(testing::internal::GetCapturedStderr());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A directory of its own for every test, so test processes running in
// parallel never share a zone file. Removed with everything in it.
class temp_dir {
public:
    temp_dir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qv_test_XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~temp_dir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using bytes = std::vector<uint8_t>;

inline void put_u16(bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void put_u32(bytes &out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v));
}

// Wire form of a dotted name, written independently of the codec under test:
// each label as-is, then the root byte. "" is the root.
inline bytes wire_name(std::string_view name) {
    bytes out;
    while (!name.empty()) {
        const size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    out.push_back(0);
    return out;
}

// A name of exactly len characters (len >= 1) made of labels of 50 letters
// and a shorter last one, without a final dot: 50 letters, a dot, ...
inline std::string name_of_length(size_t len, char letter = 't') {
    std::string out(len, letter);
    for (size_t i = 50; i + 1 < len; i += 51) out[i] = '.';
    return out;
}

// A name of exactly `octets` bytes in wire form (root byte included), made
// of labels of 63 bytes and one shorter one.
inline bytes name_of_octets(size_t octets) {
    bytes out;
    size_t left = octets - 1;
    while (left > 0) {
        const size_t label = left - 1 > 63 ? 63 : left - 1;
        out.push_back(static_cast<uint8_t>(label));
        out.insert(out.end(), label, 'x');
        left -= label + 1;
    }
    out.push_back(0);
    return out;
}

inline bytes header_bytes(uint16_t id, uint16_t flags, uint16_t qdcount, uint16_t ancount = 0,
                          uint16_t nscount = 0, uint16_t arcount = 0) {
    bytes out;
    for (uint16_t v : {id, flags, qdcount, ancount, nscount, arcount}) put_u16(out, v);
    return out;
}

struct query_options {
    uint16_t id = 0x1234;
    uint16_t flags = 0;  // RD is 0x0100
    uint16_t qdcount = 1;
    uint16_t qclass = 1;
};

// A query with one question for name (letter case kept) and qtype.
inline bytes make_query(std::string_view name, uint16_t qtype, query_options opt = {}) {
    bytes out = header_bytes(opt.id, opt.flags, opt.qdcount);
    const bytes n = wire_name(name);
    out.insert(out.end(), n.begin(), n.end());
    put_u16(out, qtype);
    put_u16(out, opt.qclass);
    return out;
}

// query with an OPT record appended (payload 1232, DO as asked, options as
// given: code, length and data each) and ARCOUNT raised to match.
inline bytes with_opt(bytes query, bool do_bit, const bytes &options = {}) {
    const uint8_t opt[] = {0, 0, 41, 0x04, 0xd0, 0, 0, static_cast<uint8_t>(do_bit ? 0x80 : 0), 0};
    query.insert(query.end(), std::begin(opt), std::end(opt));
    put_u16(query, static_cast<uint16_t>(options.size()));
    query.insert(query.end(), options.begin(), options.end());
    const uint16_t arcount = static_cast<uint16_t>((query[10] << 8 | query[11]) + 1);
    query[10] = static_cast<uint8_t>(arcount >> 8);
    query[11] = static_cast<uint8_t>(arcount);
    return query;
}

// A query log's JSON with every time and latency replaced by "T" and L, for
// comparing the rest exactly.
inline std::string log_with_fixed_time_and_latency(const std::string &json) {
    const std::string timeless =
        std::regex_replace(json, std::regex("\"time\":\"[^\"]*\""), "\"time\":\"T\"");
    return std::regex_replace(timeless, std::regex("\"latency_us\":[0-9]+"), "\"latency_us\":L");
}

// Fresh forwarding counters, an empty answer cache and the default TTL, so a
// forwarding test passes also when every test of its program shares one
// process.
inline void reset_forwarding_state() {
    cache_clear();
    for (query_stat *c : {&g_stats.forwarded, &g_stats.cache_hits, &g_stats.failures}) {
        c->store(0);
    }
    g_default_ttl.store(60);
}

}  // namespace qv_test
