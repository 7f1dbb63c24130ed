// random_source.cpp - 32 random bits for whatever must not be guessed: the
// kernel's generator first, /dev/urandom when that call is missing or
// fails, and rand only when neither gives anything.
#include "random_source.h"

#include "io_result.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// /dev/urandom as the second source, read without stdio so that nothing is
// allocated on the query path.
bool read_urandom(uint32_t *out) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t bytes[4];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ignore_result(close(fd));
    if (got != sizeof bytes) return false;
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

}  // namespace

uint32_t qv_rand32() {
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    if (read_urandom(&value)) return value;
    // rand gives at most 31 bits: the second draw supplies the lowest one.
    const auto high = static_cast<uint32_t>(std::rand());
    const auto low = static_cast<uint32_t>(std::rand());
    return (high << 1) | (low & 1u);
}
