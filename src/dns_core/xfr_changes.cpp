// xfr_changes.cpp - the serial and the published view follow every change
// of the table while transfers are on.
#include "xfr_policy.h"
#include "zone_serial.h"

std::atomic<serial_change_hook> g_serial_change_hook{nullptr};

namespace {

// Whether this process has served a moving serial: a later start goes on
// from it even when the file cannot keep one. Used under g_zone_write_mutex.
bool g_serial_served = false;

std::vector<std::string> ns_names_of(const transfer_settings &s) {
    std::vector<std::string> names;
    for (int32_t i = 0; i < s.ns_count; ++i) names.emplace_back(s.ns_names[static_cast<size_t>(i)].data());
    return names;
}

void publish_at(uint32_t serial, bool keep_history) {
    journal_publish(build_zone_view(serial, ns_names_of(xfr_settings())), keep_history);
}

}  // namespace

bool zone_changed() {
    if (!g_serial_moves.load(std::memory_order_relaxed)) return false;
    publish_at(serial_for_change(), true);
    return true;
}

void zone_change_announced() {
    if (!g_serial_moves.load(std::memory_order_relaxed)) return;
    const serial_change_hook hook = g_serial_change_hook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(g_zone_serial.load(std::memory_order_relaxed));
}

bool transfers_starting() {
    if (!xfr_settings().on) {
        g_serial_moves.store(false, std::memory_order_relaxed);
        g_zone_serial.store(kFirstZoneSerial, std::memory_order_relaxed);
        journal_clear();
        return false;
    }
    // The first serial when none was ever kept or served; otherwise one past
    // the later of the file's and the last one served, so that a hand edit
    // made while the server was down is seen as new.
    const uint32_t serial =
        g_file_serial.present || g_serial_served ? serial_for_change() : kFirstZoneSerial;
    g_serial_served = true;
    g_serial_moves.store(true, std::memory_order_relaxed);
    publish_at(serial, false);
    return true;
}

void transfers_stopped() {
    g_serial_moves.store(false, std::memory_order_relaxed);
    journal_clear();
}
