// service_notify.cpp - one datagram to $NOTIFY_SOCKET, as a unit of
// Type=notify expects from its main process.
#include "service_notify.h"
#include "io_result.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qvd {

bool notify_service_manager(const char *text) {
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || name[0] == '\0') return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    // An abstract name has no terminating NUL, and its length says where
    // it ends; a path has one and must fit with it.
    const bool abstract = name[0] == '@';
    if (length >= sizeof addr.sun_path || (name[0] != '/' && !abstract)) return false;
    std::memcpy(addr.sun_path, name, length);
    if (abstract) addr.sun_path[0] = '\0';
    const auto addr_len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));

    const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    const ssize_t sent = sendto(sock, text, std::strlen(text), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr *>(&addr), addr_len);
    ignore_result(close(sock));
    return sent == static_cast<ssize_t>(std::strlen(text));
}

}  // namespace qvd
