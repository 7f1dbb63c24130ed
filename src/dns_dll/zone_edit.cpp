// zone_edit.cpp - makes a host's zone change on a copy of the table and
// publishes it only once the zone file holds it.
#include "zone_edit.h"

#include "xfr_policy.h"
#include "zone_serial.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

// One change at a time: used with g_zone_write_mutex held; static, as the
// table is some 200 KB.
zone_edit_table g_edit;

bool zone_has_file() {
    shared_guard zone(g_zone_lock);
    return g_zone_file[0] != '\0';
}

void copy_table(zone_edit_table &edit) {
    shared_guard zone(g_zone_lock);
    edit.count = g_zone_count;
    for (int32_t i = 0; i < edit.count; ++i) edit.records[i] = g_zones[i];
    copy_text(edit.domain, sizeof edit.domain, g_domain);
}

void publish_table(const zone_edit_table &edit) {
    exclusive_guard zone(g_zone_lock);
    for (int32_t i = 0; i < edit.count; ++i) g_zones[i] = edit.records[i];
    g_zone_count = edit.count;
}

}  // namespace

zone_edit_table *begin_zone_edit() {
    if (zone_has_file() && refresh_zone_table() < 0) return nullptr;
    copy_table(g_edit);
    return &g_edit;
}

int commit_zone_edit(const zone_edit_table &edit) {
    // While transfers are on, the file takes the serial that the change is
    // published under, in the same replacement; nothing moves when it fails.
    const bool moves = g_serial_moves.load(std::memory_order_relaxed);
    const uint32_t serial = moves ? serial_for_change() : 0;
    const uint32_t *serial_line = moves ? &serial : nullptr;
    if (zone_has_file() && save_zone_records(edit.records, edit.count, serial_line) != 0) return -1;
    publish_table(edit);
    if (moves && zone_changed_to(serial)) {
        if (zone_has_file()) g_file_serial = {true, serial};
        zone_change_announced();
    }
    return 0;
}
