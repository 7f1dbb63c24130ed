// control_server.cpp - the control socket's thread and its commands.
//
// A request is the command's arguments, each ended by a line feed, then an
// empty line. The reply is "ok" or "error" on its first line, then text,
// and the connection closes. The socket is 0600 and a peer of another user
// (SO_PEERCRED) is refused besides, so only the service's own user and root
// can ask.
#include "control_server.h"

#include "event_loop.h"
#include "log_priority.h"
#include "status_page.h"
#include "unique_fd.h"

#include "quorvane_dns.h"
#include "record_types.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace qvd {

namespace {

// Runs one thread that accepts local connections and answers each with the result of a single
// command. control_server_start binds the socket and hands it to the shared control_state before
// the thread starts; control_thread then waits in the event loop and passes each accepted
// connection to serve_connection. That checks the peer, reads the arguments, lets control_command
// call the library and sends back its verdict and text. control_server_stop must join the thread
// before it releases what the thread uses.
constexpr size_t kRequestCap = 4096;
constexpr int kIoTimeoutSeconds = 5;
// The listener is the one descriptor watched here, so control_thread never looks at the tag of an
// event.
constexpr uint64_t kListenerTag = 1;

// Start fills this before the thread exists and stop takes it apart after the join, so the fields
// need no lock of their own here.
struct control_state {
    event_loop loop;
    loop_thread thread;
    unique_fd listener;
    std::string path;
};

control_state &state() {
    static control_state s;
    return s;
}

// An errno of 0 would read as success in an error message, so it becomes EINVAL. Callers that
// report a library failure clear errno before the call, so that an older value is not blamed.
std::string errno_text(int err) { return std::strerror(err != 0 ? err : EINVAL); }

// The whole text must be a non-negative int: "300" passes, "300s" stops at the "s" and fails, and
// a number too large for int sets ec. *ttl is left alone on failure.
bool parse_ttl(const std::string &text, int *ttl) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return false;
    *ttl = value;
    return true;
}

bool status_command(std::string *out) {
    *out = std::string("running ") + (dns_server_status() == 1 ? "yes" : "no") + "\n" +
           "version " + dns_version() + "\n" + "records " + std::to_string(dns_zone_count()) +
           "\n" + "statistics " + statistics_json() + "\n";
    return true;
}

// Takes the library's convention of null for failure with the reason in errno, and copies the text
// into *out, so the pointer need not outlive the call.
bool text_result(const char *text, std::string *out) {
    if (text == nullptr) {
        *out = errno_text(errno) + "\n";
        return false;
    }
    *out = std::string(text) + "\n";
    return true;
}

// set NAME TYPE VALUE [INTERNAL [TTL]]
bool set_command(const std::vector<std::string> &a, std::string *out) {
    // The counts include the command word: 4 is "set NAME TYPE VALUE", 6 adds INTERNAL and TTL.
    if (a.size() < 4 || a.size() > 6) {
        *out = "usage: set NAME TYPE VALUE [INTERNAL [TTL]]\n";
        return false;
    }
    int ttl = 0;
    if (a.size() == 6 && !parse_ttl(a[5], &ttl)) {
        *out = "bad TTL '" + a[5] + "'\n";
        return false;
    }
    // Arguments are positional, so "-" holds INTERNAL's place when only a TTL is wanted. A TTL
    // left out and an explicit 0 both reach dns_zone_set as 0.
    const char *internal = a.size() >= 5 && a[4] != "-" ? a[4].c_str() : nullptr;
    errno = 0;
    if (dns_zone_set(a[1].c_str(), a[2].c_str(), a[3].c_str(), internal, ttl) != 0) {
        *out = "cannot set " + a[1] + " " + a[2] + ": " + errno_text(errno) + "\n";
        return false;
    }
    *out = "set " + a[1] + " " + a[2] + "\n";
    return true;
}

// Every record of the name, one type at a time: 0 when any went, else -1
// with the errno of the first failure other than ENOENT (ENOENT when the
// name had none).
int unset_every_type(const std::string &name) {
    bool removed = false;
    // ENOENT doubles as "no real failure yet": the first other errno replaces it and later ones do
    // not.
    int failure = ENOENT;
    for (const record_type &type : record_types()) {
        if (!type.zone) continue;
        errno = 0;
        if (dns_zone_unset(name.c_str(), type.name) == 0)
            removed = true;
        else if (errno != ENOENT && failure == ENOENT)
            failure = errno;
    }
    // Types removed before a failure stay removed. If A goes and AAAA then fails with EIO, the
    // result is -1 with EIO although the A records are gone.
    if (removed && failure == ENOENT) return 0;
    // Set again because later calls in the loop have changed errno since the failure.
    errno = failure;
    return -1;
}

// unset NAME [TYPE]: one type, or every record of the name.
bool unset_command(const std::vector<std::string> &a, std::string *out) {
    if (a.size() < 2 || a.size() > 3) {
        *out = "usage: unset NAME [TYPE]\n";
        return false;
    }
    errno = 0;
    const int r = a.size() == 3 ? dns_zone_unset(a[1].c_str(), a[2].c_str())
                                : unset_every_type(a[1]);
    if (r != 0) {
        *out = "cannot unset " + a[1] + ": " + errno_text(errno) + "\n";
        return false;
    }
    *out = "unset " + a[1] + (a.size() == 3 ? " " + a[2] : "") + "\n";
    return true;
}

bool reload_command(std::string *out) {
    errno = 0;
    if (dns_zone_reload() != 0) {
        *out = "cannot reload the zone file: " + errno_text(errno) +
               "; still serving the records read before\n";
        return false;
    }
    *out = "reloaded " + std::to_string(dns_zone_count()) + " records\n";
    return true;
}

// Reads the request: lines up to an empty one, within kRequestCap bytes.
bool read_request(int fd, std::vector<std::string> *args) {
    std::string data;
    std::array<char, 1024> buf;
    // A lone line feed is an empty request: it holds no "\n\n", so it is tested apart, or the loop
    // would wait for more input.
    while (data.find("\n\n") == std::string::npos && !(data == "\n")) {
        if (data.size() >= kRequestCap) return false;
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // closed early, or the time-out passed
        data.append(buf.data(), static_cast<size_t>(n));
    }
    size_t start = 0;
    // The empty line shows as lf equal to start. For "find\nwww\n\n" the pairs (start, lf) are (0,
    // 4) and (5, 8), giving "find" and "www"; then (9, 9) ends the loop.
    for (size_t lf; (lf = data.find('\n', start)) != std::string::npos && lf > start;
         start = lf + 1)
        args->push_back(data.substr(start, lf - start));
    return !args->empty();
}

// Gives up quietly on an error or time-out, since the client that would be told is the one that
// cannot be reached. MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE in the daemon.
void send_all(int fd, const std::string &text) {
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// The kernel supplies the credentials, not the client. If they cannot be read, the peer is
// refused.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == getuid();
}

// Connections are served one after another on the control thread, so the time-outs keep a silent
// client from blocking it for good. The peer is checked before any of its request is read.
void serve_connection(int fd) {
    const timeval timeout{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::vector<std::string> args;
    std::string text;
    bool ok = false;
    if (!same_user(fd)) {
        text = "permission denied\n";
    } else if (!read_request(fd, &args)) {
        text = "bad request\n";
    } else {
        ok = control_command(args, &text);
    }
    send_all(fd, (ok ? "ok\n" : "error\n") + text);
}

void *control_thread(void *) {
    control_state &s = state();
    std::array<epoll_event, 4> events{};
    while (!s.loop.stop_requested()) {
        const loop_wait w =
            s.loop.wait(events.data(), static_cast<int>(events.size()), event_loop::kNoDeadline);
        // A stop request also ends the wait, so the flag is tested again before any accept.
        if (s.loop.stop_requested() || w.ready < 0) break;
        // One wake-up may stand for several pending connections. The listener is non-blocking, so
        // accept4 fails once none is left and the thread returns to the wait.
        for (;;) {
            // On Linux the accepted socket does not inherit the listener's non-blocking mode; it
            // blocks, as the time-outs in serve_connection need.
            unique_fd conn(accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid()) break;
            serve_connection(conn.get());
        }
    }
    return nullptr;
}

}  // namespace

std::string choose_control_socket(const options &opts, const char *env, const char *runtime_dir) {
    if (opts.control_socket) return *opts.control_socket;
    if (env != nullptr && env[0] != '\0') return env;
    if (runtime_dir == nullptr || runtime_dir[0] == '\0') return "";
    const std::string dirs = runtime_dir;
    return dirs.substr(0, dirs.find(':')) + "/control";
}

// The fixed-length commands match only with their exact argument count and otherwise fall to the
// general message; set and unset check their own counts and answer with their own usage line.
bool control_command(const std::vector<std::string> &a, std::string *out) {
    const std::string &c = a.empty() ? std::string() : a[0];
    if (c == "status" && a.size() == 1) return status_command(out);
    // The temporary string lives until the full expression ends, so the pointer stays valid while
    // text_result copies it.
    if (c == "stats" && a.size() == 1) return text_result(statistics_json().c_str(), out);
    if (c == "metrics" && a.size() == 1) {
        *out = dns_server_metrics();
        return !out->empty();
    }
    if (c == "reload" && a.size() == 1) return reload_command(out);
    if (c == "list" && a.size() == 1) return text_result(dns_zone_list(), out);
    if (c == "find" && a.size() == 2) {
        errno = 0;
        return text_result(dns_zone_find(a[1].c_str()), out);
    }
    if (c == "set") return set_command(a, out);
    if (c == "unset") return unset_command(a, out);
    *out = "unknown command or wrong arguments: '" + c + "' (status, stats, metrics, reload, "
           "list, find NAME, set NAME TYPE VALUE [INTERNAL [TTL]], unset NAME [TYPE])\n";
    return false;
}

bool control_server_start(const std::string &path, std::string *error) {
    control_state &s = state();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "control socket path '" + path + "' is empty or too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A socket left by a run that was killed is replaced; anything else
    // at the path is not ours to remove.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path counts as another kind of file,
    // even one that leads to a socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "cannot use control socket " + path + ": another kind of file is there";
            return false;
        }
        // bind fails on a path that exists, so the old socket file has to go first.
        unlink(path.c_str());
    }
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Until listen() no one can connect, so the mode is set before that.
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 8) != 0) {
        *error = "cannot open control socket " + path + " (" + std::strerror(errno) + ")";
        // The message is already built, so unlink cannot change the errno it reports.
        if (fd.valid()) unlink(path.c_str());
        return false;
    }
    // Must come before the thread starts, as control_thread accepts on s.listener.
    s.listener = std::move(fd);
    s.path = path;
    if (!s.loop.open() || !s.loop.watch(s.listener.get(), EPOLLIN, kListenerTag) ||
        !s.thread.start(control_thread, nullptr)) {
        *error = std::string("cannot start the control thread (") + std::strerror(errno) + ")";
        s.loop.close();
        s.listener.reset();
        unlink(path.c_str());
        return false;
    }
    return true;
}

// A second call finds no running thread and returns. The join waits for a connection being served
// to finish; closing the listener or the loop before it would pull them from under the thread.
void control_server_stop() {
    control_state &s = state();
    if (!s.thread.running()) return;
    s.loop.request_stop();
    s.thread.join();
    s.loop.unwatch(s.listener.get());
    s.listener.reset();
    s.loop.close();
    unlink(s.path.c_str());
}

}  // namespace qvd
