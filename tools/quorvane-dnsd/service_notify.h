// service_notify.h - the service manager's readiness protocol (sd_notify's
// datagram, written here without libsystemd).
#pragma once

namespace qvd {

// Sends text (e.g. "READY=1") to the socket named by $NOTIFY_SOCKET: a path,
// or an abstract name written with a leading '@'. Does nothing when the
// variable is unset; false when it is set and the datagram cannot be sent.
bool notify_service_manager(const char *text);

}  // namespace qvd
