// zone_serial.cpp - the zone's SOA serial and its line in the zone file.
#include "zone_serial.h"

#include <cstring>

// Keeps the served SOA serial and the one read from the zone file, and converts a serial to and
// from its header line. A change gets its number from serial_for_change, which only computes it:
// storing and publishing it are left to the caller.
std::atomic<uint32_t> g_zone_serial{kFirstZoneSerial};
std::atomic<bool> g_serial_moves{false};
file_serial g_file_serial;

bool parse_serial_line(std::string_view piece, uint32_t *serial) {
    constexpr size_t prefix_len = sizeof kSerialLinePrefix - 1;
    if (piece.substr(0, prefix_len) != std::string_view(kSerialLinePrefix, prefix_len)) return false;
    piece.remove_prefix(prefix_len);
    while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r')) piece.remove_suffix(1);
    // Ten digits are enough for UINT32_MAX, and even 9999999999 fits the 64-bit value, so the
    // range check after the loop sees the true number.
    if (piece.empty() || piece.size() > 10) return false;
    uint64_t value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    *serial = static_cast<uint32_t>(value);
    return true;
}

size_t format_serial_line(char *out, size_t cap, uint32_t serial) {
    char digits[10];
    size_t n = 0;
    // Digits come out lowest first, 120 as 0, 2, 1, and are copied back reversed; testing at the
    // end gives serial 0 its one digit.
    do {
        digits[n++] = static_cast<char>('0' + serial % 10);
        serial /= 10;
    } while (serial != 0);
    constexpr size_t prefix_len = sizeof kSerialLinePrefix - 1;
    if (cap < prefix_len + n + 1) return 0;
    std::memcpy(out, kSerialLinePrefix, prefix_len);
    for (size_t i = 0; i < n; ++i) out[prefix_len + i] = digits[n - 1 - i];
    out[prefix_len + n] = '\n';
    return prefix_len + n + 1;
}

uint32_t serial_for_change() {
    uint32_t base = g_zone_serial.load(std::memory_order_relaxed);
    if (g_file_serial.present) base = serial_later(base, g_file_serial.value);
    return serial_after(base);
}
