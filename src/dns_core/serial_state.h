// serial_state.h - the highest serial served, kept in a state directory of
// its own: a file "serial" there holding one decimal number. The zone file's
// serial line alone is lost when the file cannot be written (a read-only
// /etc under the service manager), when an older copy is put back, or when a
// file without the line is written; a serial that goes back makes the
// secondaries skip the changes served under the serials they already hold.
// The IXFR journal is kept beside it (xfr_journal_file.h), through the same
// reading and replacement of a file of the directory.
#pragma once

#include "zone_serial.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The state directory's path, NUL included: the zone path's capacity.
inline constexpr size_t kStateDirCap = 512;
// The state file's name in the directory.
inline constexpr char kSerialStateName[] = "serial";

// Whether path may be the state directory: a directory that exists (the
// library never creates one), with room for the state file's path.
bool state_dir_acceptable(const char *path);

// The serial kept in dir's state file; none when there is no file yet (the
// first run) or dir is "" (no state directory this run). A file that cannot
// be read or holds no serial is reported on standard error and taken for
// none. Called at every server start. The caller holds g_zone_write_mutex.
kept_serial read_serial_state(const char *dir);

// Replaces dir's state file with serial, atomically (file_replace.h). A
// failure is reported on standard error with its errno, once for a run of
// failures with the same errno. 0, or -1 with errno set. The caller holds
// g_zone_write_mutex.
int32_t save_serial_state(const char *dir, uint32_t serial);

// Replaces the file name in the state directory dir with len bytes of data:
// written beside it, renamed over it (a link in its place is replaced, never
// written through) and the directory synced. 0, or -1 with errno set.
int32_t replace_state_file(const char *dir, const char *name, const char *data, size_t len);

// Reads the regular file name of the state directory dir (never through a
// link) into out. 0, or -1 with errno: ENOENT when there is none, EFBIG when
// it holds more than cap bytes.
int32_t read_state_file(const char *dir, const char *name, std::string &out, size_t cap);

// Saves the zone file after the serial moved with no host's call to return
// a failure to (server start, reload): a failure is reported on standard
// error with its errno, and with whether the state directory keeps the
// serial. The caller holds g_zone_write_mutex.
void save_zone_file_for_serial();
