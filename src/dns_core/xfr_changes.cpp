// xfr_changes.cpp - the serial and the published view follow every change
// of the table while transfers are on.
#include "xfr_policy.h"
#include "io_result.h"
#include "serial_state.h"
#include "xfr_journal_file.h"
#include "zone_serial.h"

#include <ctime>
#include <iterator>

std::atomic<serial_change_hook> g_serial_change_hook{nullptr};

namespace {

// The last (so the highest) serial this process served: a later start goes
// on from it even when neither the file nor a state directory keeps one.
// Used under g_zone_write_mutex.
kept_serial g_last_served;

std::vector<std::string> ns_names_of(const transfer_settings &s) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < s.ns_count; ++i) names.emplace_back(s.ns_names[static_cast<size_t>(i)].data());
    return names;
}

// The state directory takes the serial before any secondary can see it,
// and the journal after: a crash between the two leaves a journal that ends
// at another serial, which the next start ignores. At a start (restore_from:
// the serial the state directory says was served last), the journal that
// the directory keeps is put back first, so that the start is one more
// change.
void publish_at(uint32_t serial, bool keep_history, kept_serial restore_from = {}) {
    const transfer_settings &s = xfr_settings();
    const char *dir = s.state_dir.data();
    const bool kept_on_disk = dir[0] != '\0';
    if (kept_on_disk) ignore_result(save_serial_state(dir, serial));
    std::shared_ptr<const zone_view> view = build_zone_view(serial, ns_names_of(s));
    if (kept_on_disk && restore_from.present)
        keep_history = restore_journal_file(dir, restore_from.value, *view);
    journal_publish(std::move(view), keep_history);
    publish_zone_view();  // the SOA the query path serves takes the serial
    g_last_served = {true, serial};
    if (kept_on_disk) save_journal_file(dir);
}

}  // namespace

bool zone_changed() {
    if (!g_serial_moves.load(std::memory_order_relaxed)) return false;
    publish_at(serial_for_change(), true);
    return true;
}

bool zone_changed_to(uint32_t serial) {
    if (!g_serial_moves.load(std::memory_order_relaxed)) return false;
    publish_at(serial, true);
    return true;
}

void zone_change_announced() {
    if (!g_serial_moves.load(std::memory_order_relaxed)) return;
    const serial_change_hook hook = g_serial_change_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(g_zone_serial.load(std::memory_order_relaxed));
}

bool transfers_starting() {
    const transfer_settings &s = xfr_settings();
    if (!s.on) {
        g_serial_moves.store(false, std::memory_order_relaxed);
        g_zone_serial.store(kFirstZoneSerial, std::memory_order_relaxed);
        journal_clear();
        publish_zone_view();
        return false;
    }
    // One past the latest that the file, the state directory and this
    // process keep, so that a hand edit made while the server was down is
    // seen as new and the serial never goes back.
    g_serial_scheme = s.scheme;
    const kept_serial state = read_serial_state(s.state_dir.data());
    const kept_serial kept[] = {g_file_serial, state, g_last_served};
    const uint32_t serial = starting_serial(s.scheme, kept, std::size(kept),
                                            utc_date_number(time(nullptr)));
    g_serial_moves.store(true, std::memory_order_relaxed);
    publish_at(serial, false, state);
    return true;
}

void transfers_stopped() {
    g_serial_moves.store(false, std::memory_order_relaxed);
    journal_clear();
}

void transfers_forget_served() { g_last_served = {}; }
