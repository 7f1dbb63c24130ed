// log_lines.h - the library's informational lines on standard error: what
// the primary did for its secondaries (a transfer served or refused, a
// NOTIFY sent, answered or given up). Off unless the "log-level" option is
// "info"; the warnings the library has always written do not pass here.
#pragma once

#include <atomic>

enum class log_level : int { warning = 0, info = 1 };

// The level the host chose with the "log-level" option.
extern std::atomic<int> g_log_level;

inline bool info_lines_on() noexcept {
    return g_log_level.load(std::memory_order_relaxed) >= static_cast<int>(log_level::info);
}

// One line "quorvane-dns: TEXT" on standard error, written with one write
// so that lines of several threads never mix. Cut at 512 bytes. Never on
// the query path: transfers and NOTIFY only.
void log_info(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));

// A refusal that anyone can cause: the same line at most kRefusalLinesPerSecond
// times a second, so a flood of requests cannot flood the log; the lines left
// out are counted in the next line that passes.
inline constexpr int kRefusalLinesPerSecond = 10;
// true when a refusal line may be written now; *left_out gets the lines left
// out since the last one written.
bool refusal_line_allowed(unsigned long long *left_out) noexcept;
