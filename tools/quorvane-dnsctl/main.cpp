// main.cpp - quorvane-dnsctl: sends one command to quorvane-dnsd's control
// socket and prints the reply. Exit status 0 when the server did it, 1 when
// it refused or cannot be reached, 2 for a bad command line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the command line into one request, sends it over a Unix stream socket and turns the reply
// into output and an exit status. run checks the arguments before it touches a socket, so a bad
// command line ends with 2 even when no server is there. After that it connects, sends the whole
// request, reads until the server closes the connection, and splits the reply at its first line
// feed into a verdict and a text. Failures on the way go through fail, which prints to stderr and
// gives 1.
constexpr const char *kProgram = "quorvane-dnsctl";
constexpr const char *kDefaultSocket = "/run/quorvane-dns/control";
// Applies to each single recv or send on the socket, not to the exchange as a whole.
constexpr int kTimeoutSeconds = 30;

const char kUsage[] =
    "usage: quorvane-dnsctl [-s SOCKET] COMMAND [ARGUMENT...]\n"
    "Commands:\n"
    "  status                      whether it serves, the version, records, counters\n"
    "  stats                       the counters as JSON\n"
    "  metrics                     the counters in the Prometheus text format\n"
    "  reload                      read the zone file again\n"
    "  list                        every record, as JSON\n"
    "  find NAME                   the first record of NAME, as JSON\n"
    "  set NAME TYPE VALUE [INTERNAL [TTL]]  replace NAME's records of TYPE (INTERNAL - for none)\n"
    "  unset NAME [TYPE]           remove NAME's records of TYPE, or all of NAME's\n"
    "The socket is -s, else $QUORVANE_DNSCTL_SOCKET, else $RUNTIME_DIRECTORY/control,\n"
    "else /run/quorvane-dns/control.\n"
    "Exit status: 0 done, 1 refused or server unreachable, 2 bad usage.\n";

// An environment variable that is set but empty counts as unset. RUNTIME_DIRECTORY may list
// several directories: "/run/a:/run/b" gives "/run/a/control", and without a colon find returns
// npos, so substr keeps the whole value.
std::string socket_path(const char *given) {
    if (given != nullptr) return given;
    if (const char *env = std::getenv("QUORVANE_DNSCTL_SOCKET"); env != nullptr && *env != '\0')
        return env;
    if (const char *dir = std::getenv("RUNTIME_DIRECTORY"); dir != nullptr && *dir != '\0') {
        const std::string dirs = dir;
        return dirs.substr(0, dirs.find(':')) + "/control";
    }
    return kDefaultSocket;
}

int fail(const std::string &text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, text.c_str());
    return 1;
}

int run(int argc, char **argv) {
    const char *given = nullptr;
    int first = 1;
    if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // The option is taken only ahead of the command. With "-s PATH" and nothing more, first
    // becomes 3, equal to argc, and the usage text follows.
    if (argc > 2 && std::strcmp(argv[1], "-s") == 0) {
        given = argv[2];
        first = 3;
    }
    if (first >= argc) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string request;
    for (int i = first; i < argc; ++i) {
        // A line feed ends an argument and an empty line ends the request, so either one inside an
        // argument would change what the server reads. "find www" is sent as "find\nwww\n\n".
        if (argv[i][0] == '\0' || std::strchr(argv[i], '\n') != nullptr) {
            std::fprintf(stderr, "%s: an argument is empty or holds a line feed\n", kProgram);
            return 2;
        }
        request += argv[i];
        request += '\n';
    }
    request += '\n';

    const std::string path = socket_path(given);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A size equal to sun_path's leaves no room for the terminating NUL that the memcpy below
    // copies too.
    if (path.size() >= sizeof addr.sun_path) return fail("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("cannot make a socket: ") + std::strerror(errno));
    const timeval timeout{kTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        close(fd);
        return fail("cannot connect to " + path + " (" + std::strerror(err) +
                    "): is quorvane-dnsd running with a control socket?");
    }
    // send may take only part of the request, so the loop goes on from what was accepted;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return fail(std::string("cannot send the command: ") + std::strerror(errno));
        }
        sent += static_cast<size_t>(n);
    }
    std::string reply;
    char buf[65536];
    // The reply carries no length: its end is the server closing the connection, seen as recv
    // returning 0.
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return fail(std::string("no reply: ") + std::strerror(errno));
        }
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // "ok\nset www A\n" gives the verdict "ok" and the text "set www A\n". Without a line feed the
    // whole reply is the verdict and the text is empty.
    const size_t lf = reply.find('\n');
    const std::string verdict = reply.substr(0, lf);
    const std::string text = lf == std::string::npos ? "" : reply.substr(lf + 1);
    if (verdict == "ok") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (verdict == "error") {
        std::fprintf(stderr, "%s: error: %s", kProgram, text.c_str());
        return 1;
    }
    // Also reached when the server closes without sending anything, as the verdict is then empty.
    return fail("the server's reply is not understood");
}

}  // namespace

int main(int argc, char **argv) { return run(argc, argv); }
