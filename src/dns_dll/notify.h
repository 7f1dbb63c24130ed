// notify.h - the NOTIFY sender (RFC 1996): tells every `notify` target that
// the zone changed, from a thread and a UDP socket of its own.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

// Server start, after the options became active: opens the socket (bound
// to notify-source, else to listen's address unless it is the wildcard),
// starts the thread and queues a NOTIFY of serial to every target. true
// also when there is no target (nothing is started then); false when the
// socket or thread cannot be had (the server runs on without NOTIFY).
bool notify_start(uint32_t serial, const sockaddr_in &listen) noexcept;
// Server stop: wakes the thread, joins it and closes the socket.
void notify_stop() noexcept;
// The zone's serial changed (a zone change, a reload): every target gets a
// NOTIFY carrying the newest serial, replacing one still pending for it.
// Never blocks on the network; does nothing while the sender is not running.
// Safe from any thread.
void notify_zone_changed(uint32_t serial) noexcept;
// dns_server_notify: every target gets a NOTIFY of serial again, attempts
// from the start, as after a change. false when the sender is not running
// (the server is stopped, or it has no target).
bool notify_again(uint32_t serial) noexcept;
// Targets whose NOTIFY is still under way (for tests and reports).
int notify_pending_targets() noexcept;
// The first retry interval in milliseconds (1000; doubled after each
// attempt). Only tests shorten it.
extern std::atomic<int> g_notify_retry_ms;
