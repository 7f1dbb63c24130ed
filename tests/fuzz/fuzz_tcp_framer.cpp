// fuzz_tcp_framer.cpp - the TCP framing of the runtime: an arbitrary byte
// stream, split at arbitrary points and fed through both of the framer's
// ways in, gives exactly the messages that reading the stream frame by frame
// gives, in order, and a bad length exactly where the stream has one.
//
// Input: a byte n (taken modulo 16) and n two-byte chunk sizes, used in turn;
// then the stream.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"

namespace {

struct expectation {
    std::vector<std::string> messages;
    bool bad_length = false;  // the stream holds a length of 0 or above 4096
    size_t leftover = 0;      // bytes after the last whole message
};

// The stream read frame by frame, the plain way.
expectation frames_of(const std::string &stream) {
    expectation out;
    size_t pos = 0;
    while (stream.size() - pos >= 2) {
        const size_t len = (static_cast<uint8_t>(stream[pos]) << 8) |
                           static_cast<uint8_t>(stream[pos + 1]);
        if (len == 0 || len > kMessageCap) {
            out.bad_length = true;
            return out;
        }
        if (stream.size() - pos - 2 < len) break;
        out.messages.push_back(stream.substr(pos + 2, len));
        pos += 2 + len;
    }
    out.leftover = stream.size() - pos;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 64 * 1024) return 0;
    qv_fuzz::input_reader in(data, size);
    std::vector<size_t> chunks;
    const int n = in.byte() % 16;
    for (int i = 0; i < n; ++i) chunks.push_back(in.u16() % 9000 + 1);
    if (chunks.empty()) chunks.push_back(in.rest_size() + 1);
    const std::string stream = in.take(in.rest_size());
    const expectation want = frames_of(stream);

    static tcp_framer framer;  // 8 KB: kept off the stack, reset for every input
    framer.reset();
    std::vector<std::string> got;
    bool bad = false;
    size_t pos = 0;
    size_t turn = 0;
    auto drain = [&] {
        for (;;) {
            const uint8_t *message = nullptr;
            uint16_t length = 0;
            const tcp_framer::result r = framer.next(&message, &length);
            if (r == tcp_framer::result::message) {
                QV_FUZZ_CHECK(!bad, "a message after a bad length");
                QV_FUZZ_CHECK(length >= 1 && length <= kMessageCap, "length %u", length);
                got.emplace_back(reinterpret_cast<const char *>(message), length);
                continue;
            }
            if (r == tcp_framer::result::bad_length) bad = true;
            return r;
        }
    };
    while (pos < stream.size() && !bad) {
        const size_t chunk = std::min(chunks[turn % chunks.size()], stream.size() - pos);
        const bool by_feed = (turn & 1) != 0;
        ++turn;
        size_t done = 0;
        while (done < chunk && !bad) {
            size_t took = 0;
            if (by_feed) {
                took = framer.feed(reinterpret_cast<const uint8_t *>(stream.data()) + pos + done,
                                   chunk - done);
            } else {
                uint8_t *to = framer.space();
                const size_t room = framer.space_left();
                took = std::min(room, chunk - done);
                std::memcpy(to, stream.data() + pos + done, took);
                framer.commit(took);
            }
            done += took;
            const tcp_framer::result r = drain();
            if (r == tcp_framer::result::need_more) {
                (void)framer.space();
                QV_FUZZ_CHECK(framer.space_left() > 0, "no room after need_more");
            }
            QV_FUZZ_CHECK(took > 0 || bad, "no progress with %zu bytes to give", chunk - done);
        }
        pos += done;
    }
    drain();

    QV_FUZZ_CHECK(bad == want.bad_length, "bad length %d, stream says %d", bad, want.bad_length);
    QV_FUZZ_CHECK(got.size() == want.messages.size(), "%zu messages, stream holds %zu",
                  got.size(), want.messages.size());
    for (size_t i = 0; i < got.size(); ++i) {
        QV_FUZZ_CHECK(got[i] == want.messages[i], "message %zu differs", i);
    }
    if (!bad) {
        QV_FUZZ_CHECK(framer.holding() == (want.leftover > 0), "holding %d with %zu left over",
                      framer.holding(), want.leftover);
    }
    return 0;
}
