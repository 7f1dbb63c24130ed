// log_lines.cpp - the informational lines and the bound on refusal lines.
#include "log_lines.h"

#include "io_result.h"
#include "monotonic_clock.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Writes informational lines to standard error and caps how many refusal lines pass in one second.
// log_info drops its text unless g_log_level allows it, and otherwise builds the line on the
// stack. refusal_line_allowed shares three atomics between threads without a lock; it only gives
// the verdict and writes nothing itself.
std::atomic<int> g_log_level{static_cast<int>(log_level::warning)};

namespace {

constexpr char kPrefix[] = "quorvane-dns: ";
constexpr size_t kLineCap = 512;

// The second the refusal lines are counted in, and how many passed and how
// many were left out in it.
std::atomic<int64_t> g_refusal_second{-1};
std::atomic<int> g_refusals_this_second{0};
std::atomic<unsigned long long> g_refusals_left_out{0};

}  // namespace

void log_info(const char *format, ...) noexcept {
    if (!info_lines_on()) return;
    char line[kLineCap];
    std::memcpy(line, kPrefix, sizeof kPrefix - 1);
    va_list args;
    va_start(args, format);
    // The text starts at byte 14, over the prefix's NUL, and may take 496 characters plus a NUL,
    // so the newline still fits.
    const int n = std::vsnprintf(line + sizeof kPrefix - 1, sizeof line - sizeof kPrefix,
                                 format, args);
    va_end(args);
    if (n < 0) return;
    size_t len = std::strlen(line);
    line[len++] = '\n';
    ignore_result(::write(STDERR_FILENO, line, len));
}

bool refusal_line_allowed(unsigned long long *left_out) noexcept {
    const int64_t second = monotonic_ms() / 1000;
    int64_t seen = g_refusal_second.load(std::memory_order_relaxed);
    if (seen != second &&
        g_refusal_second.compare_exchange_strong(seen, second, std::memory_order_relaxed))
        g_refusals_this_second.store(0, std::memory_order_relaxed);
    // fetch_add returns the count before this call, so 0 to 9 pass and the eleventh is refused.
    if (g_refusals_this_second.fetch_add(1, std::memory_order_relaxed) >= kRefusalLinesPerSecond) {
        g_refusals_left_out.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    *left_out = g_refusals_left_out.exchange(0, std::memory_order_relaxed);
    return true;
}
