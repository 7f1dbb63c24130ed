// fuzz_http_request.cpp - the status endpoint's request reader: any bytes,
// read from a buffer of exactly their size, give one verdict; a GET it takes
// has a path of visible ASCII that starts with '/', holds no '?', fits its
// field and is NUL-terminated; no head that ends within the cap is "need
// more", and none that does not is anything else; bytes after the end of the
// head never change the verdict.
#include <cstring>
#include <memory>

#include "fuzz_common.h"
#include "http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace qvd;
    const std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(copy.get(), data, size);
    http_request request;
    const http_parse verdict = parse_http_request(copy.get(), size, &request);
    const std::string_view text(copy.get(), size < kHttpRequestCap ? size : kHttpRequestCap);
    const bool ended = text.find("\n\n") != std::string_view::npos ||
                       text.find("\n\r\n") != std::string_view::npos;
    QV_FUZZ_CHECK((verdict == http_parse::need_more) == (!ended && size < kHttpRequestCap),
                  "verdict %d, ended %d, size %zu", static_cast<int>(verdict), ended, size);
    if (!ended) {
        QV_FUZZ_CHECK(verdict == http_parse::need_more || verdict == http_parse::too_large,
                      "verdict %d without an end", static_cast<int>(verdict));
        return 0;
    }
    if (verdict == http_parse::ok) {
        QV_FUZZ_CHECK(request.path_len > 0 && request.path_len < sizeof request.path,
                      "path length %zu", request.path_len);
        QV_FUZZ_CHECK(request.path[0] == '/' && request.path[request.path_len] == '\0' &&
                          std::strlen(request.path) == request.path_len,
                      "path %s", request.path);
        for (size_t i = 0; i < request.path_len; ++i)
            QV_FUZZ_CHECK(request.path[i] > 0x20 && request.path[i] < 0x7f && request.path[i] != '?',
                          "byte %d in the path", request.path[i]);
    }
    // The same head with bytes after it (a body, the next request).
    const std::string longer = std::string(text) + "GET / HTTP/1.1\r\n\r\n";
    http_request again;
    if (longer.size() <= kHttpRequestCap) {
        const http_parse second = parse_http_request(longer.data(), longer.size(), &again);
        QV_FUZZ_CHECK(second == verdict, "verdict %d, then %d with more bytes",
                      static_cast<int>(verdict), static_cast<int>(second));
    }
    return 0;
}
