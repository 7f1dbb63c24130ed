// zone_serial.cpp - the zone's SOA serial and its line in the zone file.
#include "zone_serial.h"

#include <cstring>

// Turns the zone's serial into a line of the zone file and back, and picks the number for a start
// or for the next change. A serial already known is stepped by next_serial, where the scheme
// decides whether the UTC date takes part.
std::atomic<uint32_t> g_zone_serial{kFirstZoneSerial};
std::atomic<bool> g_serial_moves{false};
kept_serial g_file_serial;
serial_scheme g_serial_scheme = serial_scheme::counter;

bool parse_serial_number(std::string_view digits, uint32_t *serial) {
    // Ten digits are enough for any 32-bit value and keep the 64-bit sum from wrapping, so
    // 4294967296 reaches the range test below and is refused there.
    if (digits.empty() || digits.size() > 10) return false;
    uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    *serial = static_cast<uint32_t>(value);
    return true;
}

bool parse_serial_line(std::string_view piece, uint32_t *serial) {
    constexpr size_t prefix_len = sizeof kSerialLinePrefix - 1;
    if (piece.substr(0, prefix_len) != std::string_view(kSerialLinePrefix, prefix_len)) return false;
    piece.remove_prefix(prefix_len);
    while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
    return parse_serial_number(piece, serial);
}

size_t format_serial_line(char *out, size_t cap, uint32_t serial) {
    char digits[10];
    size_t n = 0;
    // Digits come out lowest first (120 gives 0, 2, 1) and are reversed on copying; testing after
    // the step gives serial 0 its one digit.
    do {
        digits[n++] = static_cast<char>('0' + serial % 10);
        serial /= 10;
    } while (serial != 0);
    constexpr size_t prefix_len = sizeof kSerialLinePrefix - 1;
    // The result is a length without a terminating NUL; 0 means the line did not fit and out is
    // untouched.
    if (cap < prefix_len + n + 1) return 0;
    std::memcpy(out, kSerialLinePrefix, prefix_len);
    for (size_t i = 0; i < n; ++i) out[prefix_len + i] = digits[n - 1 - i];
    out[prefix_len + n] = '\n';
    return prefix_len + n + 1;
}

uint32_t utc_date_number(time_t t) {
    tm utc{};
    if (gmtime_r(&t, &utc) == nullptr) return 0;
    return static_cast<uint32_t>(utc.tm_year + 1900) * 10000 +
           static_cast<uint32_t>(utc.tm_mon + 1) * 100 + static_cast<uint32_t>(utc.tm_mday);
}

namespace {

// Today's first serial, YYYYMMDD00 (fits 32 bits up to the year 4294).
uint32_t first_of_day(uint32_t today) { return today * 100; }

}  // namespace

uint32_t next_serial(serial_scheme scheme, uint32_t last, uint32_t today) {
    const uint32_t after = serial_after(last);
    if (scheme == serial_scheme::counter) return after;
    return serial_later(after, first_of_day(today));
}

uint32_t starting_serial(serial_scheme scheme, const kept_serial *kept, size_t count,
                         uint32_t today) {
    kept_serial latest;
    for (size_t i = 0; i < count; ++i) {
        if (!kept[i].present) continue;
        // The first serial present is taken as it is, so the empty start value of latest never
        // enters a comparison.
        latest = {true, latest.present ? serial_later(latest.value, kept[i].value) : kept[i].value};
    }
    if (latest.present) return next_serial(scheme, latest.value, today);
    return scheme == serial_scheme::counter ? kFirstZoneSerial : first_of_day(today);
}

// Only computes: neither global serial is stored here, so a second call before the change is
// published starts from the same base.
uint32_t serial_for_change() {
    uint32_t base = g_zone_serial.load(std::memory_order_relaxed);
    if (g_file_serial.present) base = serial_later(base, g_file_serial.value);
    return next_serial(g_serial_scheme, base, utc_date_number(time(nullptr)));
}
