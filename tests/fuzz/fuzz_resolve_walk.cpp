// fuzz_resolve_walk.cpp - the resolve client's reading of a reply: any bytes
// give either no result or one strictly valid UTF-8 JSON text.
//
// Input: one byte choosing the result buffer's size, then the reply.
#include <string>

#include "fuzz_common.h"
#include "json_check.h"

namespace {

constexpr size_t kCaps[] = {kJsonResolveCap, 64, 300, 600, 2048};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMessageCap + 1) return 0;
    const size_t cap = kCaps[data[0] % (sizeof kCaps / sizeof kCaps[0])];
    const std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
    static std::string out;
    out.assign(cap, '\x7f');
    const bool ok = resolve_reply_json(reinterpret_cast<const uint8_t *>(reply.data()),
                                       static_cast<int32_t>(reply.size()), out.data(), cap);
    QV_FUZZ_CHECK(ok == (reply.size() >= 12), "result %d for %zu bytes", ok, reply.size());
    if (!ok) return 0;
    const size_t len = strnlen(out.data(), cap);
    QV_FUZZ_CHECK(len < cap, "result not terminated within %zu bytes", cap);
    const std::string_view text(out.data(), len);
    QV_FUZZ_CHECK(qv_fuzz::valid_json(text), "invalid JSON: %s", out.c_str());
    return 0;
}
