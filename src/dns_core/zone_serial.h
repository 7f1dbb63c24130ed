// zone_serial.h - the zone's SOA serial: fixed while transfers are off, and
// raised on every change while they are on (RFC 1982 arithmetic), kept in
// the zone file's header so that it never goes back across restarts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The serial the zone starts from, and the one it keeps while transfers are off.
inline constexpr uint32_t kFirstZoneSerial = 2026092401;

// RFC 1982 section 3.2: a is greater than b when it lies less than 2^31
// ahead of b going forward around the 32-bit circle. Exactly 2^31 apart,
// neither is greater.
constexpr bool serial_greater(uint32_t a, uint32_t b) {
    return a != b && static_cast<uint32_t>(a - b) < 0x80000000u;
}

// The next serial after s (RFC 1982 section 3.1: addition modulo 2^32).
constexpr uint32_t serial_after(uint32_t s) { return s + 1; }

// The later of two serials; a when neither is greater.
constexpr uint32_t serial_later(uint32_t a, uint32_t b) { return serial_greater(b, a) ? b : a; }

// The serial served in the zone's SOA. Read on the query path without a lock.
extern std::atomic<uint32_t> g_zone_serial;
// True while transfers are on (set by server start): only then does the
// serial move and does the zone file carry it.
extern std::atomic<bool> g_serial_moves;

// The serial line of the zone file's header, "# serial 2026092401": the
// reader takes the number, every save writes it afresh.
inline constexpr char kSerialLinePrefix[] = "# serial ";
// The serial a header piece names; false when the piece is no serial line.
bool parse_serial_line(std::string_view piece, uint32_t *serial);
// Writes the serial line (with its line feed) into out; its length, or 0
// when cap is too small.
size_t format_serial_line(char *out, size_t cap, uint32_t serial);

// The serial the last read of the zone file found in its header, kept apart
// from the served one. Written by the loader with g_zone_write_mutex held.
struct file_serial {
    bool present = false;
    uint32_t value = 0;
};
extern file_serial g_file_serial;

// The serial a change raises the zone to: one past the later of the served
// serial and the file's (a hand edit may have raised the file's).
uint32_t serial_for_change();
