// zone_serial.h - the zone's SOA serial: fixed while transfers are off, and
// raised on every change while they are on (RFC 1982 arithmetic), kept in
// the zone file's header and in the state directory (serial_state.h) so
// that it never goes back across restarts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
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

// A serial written in decimal, 1 to 10 digits, at most 2^32 - 1.
bool parse_serial_number(std::string_view digits, uint32_t *serial);

// The serial line of the zone file's header, "# serial 2026092401": the
// reader takes the number, every save writes it afresh.
inline constexpr char kSerialLinePrefix[] = "# serial ";
// The serial a header piece names; false when the piece is no serial line.
bool parse_serial_line(std::string_view piece, uint32_t *serial);
// Writes the serial line (with its line feed) into out; its length, or 0
// when cap is too small.
size_t format_serial_line(char *out, size_t cap, uint32_t serial);

// A serial that one place keeps (the zone file, the state directory, this
// process's memory of what it served), or none.
struct kept_serial {
    bool present = false;
    uint32_t value = 0;
};

// The serial the last read of the zone file found in its header, kept apart
// from the served one. Written by the loader with g_zone_write_mutex held.
extern kept_serial g_file_serial;

// How a new serial is chosen: counter, one past the last; date, YYYYMMDDnn
// (RFC 1912 section 2.2), today's first (nn 00) unless the last is already
// as far, then one past the last.
enum class serial_scheme : uint8_t { counter, date };
// The scheme of this run, set by server start. Used with g_zone_write_mutex.
extern serial_scheme g_serial_scheme;

// The UTC date of t as the number YYYYMMDD.
uint32_t utc_date_number(time_t t);

// The serial after last under scheme, today being YYYYMMDD.
uint32_t next_serial(serial_scheme scheme, uint32_t last, uint32_t today);

// The serial a start serves: the next after the latest of those kept (so that a
// hand edit made while the server was down is seen as new, and an older
// zone file put back or a file without its serial line never takes the
// serial back), or the scheme's first when none is: kFirstZoneSerial for
// the counter, today's YYYYMMDD00 for the date.
uint32_t starting_serial(serial_scheme scheme, const kept_serial *kept, size_t count,
                         uint32_t today);

// The serial a change raises the zone to: the next after the later of the
// served serial and the file's (a hand edit may have raised the file's).
uint32_t serial_for_change();
