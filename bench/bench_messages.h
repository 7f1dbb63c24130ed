// bench_messages.h - the query messages the micro-benchmarks send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A query for name (dotted, no final dot) and qtype, ID 0x1234, RD set,
// class IN, no additional records.
inline std::vector<uint8_t> make_query(const std::string &name, uint16_t qtype) {
    std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, static_cast<uint8_t>(qtype), 0, 1});
    return q;
}
