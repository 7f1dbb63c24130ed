// zone_edit.h - one change of the zone table by the host, made whole or not
// at all: the file read again when it was edited by hand, the change made on
// a copy, the copy saved, and only then published as the table.
#pragma once

#include "front_end.h"

#include <mutex>
#include <shared_mutex>

// The table as one host call changes it.
struct zone_edit_table {
    zone_record records[kMaxZoneRecords];
    int32_t count;
    char domain[kDomainCap];  // g_domain, for the names the call is given
};

// True once a dns_init of this process has set the zone-file path
// (lifecycle.cpp): a later dns_init without a path reads that file again.
// Until then no file was read, and changes are saved at the built-in path.
// Guarded by g_api_lock held exclusively; read with it shared.
extern bool g_zone_path_set_by_init;

// Starts a change. The caller holds g_api_lock shared, has seen the library
// initialised, and holds g_zone_write_mutex until commit_zone_edit returns.
// A zone file that changed on disk since the library last read or wrote it
// is read again first, records included, and becomes the table (hand edits
// win). Returns the table to change, or null with errno when the file
// exists but cannot be read (EACCES, EFBIG, ...): the table and the file
// are then left as they are.
zone_edit_table *begin_zone_edit();

// Saves the changed table to the zone file and, when that succeeded,
// publishes it as the table. 0, or -1 with
// the save's errno and the table as it was before the change.
int commit_zone_edit(const zone_edit_table &edit);

// Runs one change as a whole, the caller holding g_api_lock shared: on -1
// (refused, file unreadable or not saved) the table is as it was, apart from
// hand edits of the file read in first.
template <typename Change>
inline int edit_zone_held(Change change) REQUIRES_SHARED(g_api_lock) {
    // Before dns_init and after dns_shutdown the table is not the file's: a
    // save would rewrite the file as this one change.
    if (!g_initialized.load()) return -1;
    // Held across the change and its save, so the file ends equal to the table.
    exclusive_guard writer(g_zone_write_mutex);
    zone_edit_table *table = begin_zone_edit();
    if (table == nullptr || !change(*table)) return -1;
    return commit_zone_edit(*table);
}

// The same for a host's call.
template <typename Change>
inline int edit_zone(Change change) {
    shared_guard api(g_api_lock);
    return edit_zone_held(change);
}
