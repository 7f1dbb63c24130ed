// test_lifecycle.cpp - dns_init and dns_shutdown: states, settings kept across cycles, zone re-read, and the JSON buffers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "front_end.h"
#include "quorvane_dns.h"
#include "scratch_zone_path.h"
#include "server_util.h"
#include "test_util.h"

// Failure injection for the buffers of dns_init, which come from the nothrow
// array form of operator new: when g_fail_nothrow_alloc_at counts down to 1,
// that allocation fails. Every other allocation goes to the regular operator,
// so a sanitizer's own allocator still pairs it with delete[].
namespace {
std::atomic<int> g_fail_nothrow_alloc_at{0};
}  // namespace

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    const int at = g_fail_nothrow_alloc_at.load();
    if (at > 0 && g_fail_nothrow_alloc_at.fetch_sub(1) == 1) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

namespace fs = std::filesystem;

using qv_test::temp_dir;
using qv_test::write_file;

void put_placeholder_record() { qv_test::set_zone({{"kept", kTypeA, "192.0.2.1", "", 1}}); }

// The calling thread's list, find and resolve buffers.
bool buffers_present() {
    return thread_result_buffer_held(result_kind::list) &&
           thread_result_buffer_held(result_kind::find) &&
           thread_result_buffer_held(result_kind::resolve);
}

bool buffers_absent() {
    return !thread_result_buffer_held(result_kind::list) &&
           !thread_result_buffer_held(result_kind::find) &&
           !thread_result_buffer_held(result_kind::resolve);
}

// Calls the three functions once, so this thread holds their buffers.
void use_buffers() {
    dns_zone_list();
    dns_zone_find("kept");
    dns_resolve("x.test", "127.0.0.1", 1);
}

// The version text the configured header promises.
std::string header_version() {
    return std::to_string(QUORVANE_DNS_VERSION_MAJOR) + "." +
           std::to_string(QUORVANE_DNS_VERSION_MINOR) + "." +
           std::to_string(QUORVANE_DNS_VERSION_PATCH);
}

constexpr const char *kTwoRecords = "host A 192.0.2.1\nwww A 192.0.2.2 300\n";

TEST(Lifecycle, StatesOfInitAndShutdown) {
    EXPECT_EQ(std::string(dns_version()), header_version());
    put_placeholder_record();
    dns_shutdown();  // not initialised: nothing happens
    EXPECT_EQ(dns_zone_count(), 1);
    EXPECT_FALSE(g_initialized.load());

    ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(g_initialized.load());
    use_buffers();
    EXPECT_TRUE(buffers_present());
    EXPECT_EQ(std::string(dns_version()), header_version());

    dns_shutdown();
    EXPECT_FALSE(g_initialized.load());
    EXPECT_TRUE(buffers_absent());
    EXPECT_EQ(dns_zone_count(), 0);
    EXPECT_STREQ(dns_zone_list(), "[]");
    EXPECT_EQ(dns_zone_find("kept"), nullptr);
    EXPECT_EQ(std::string(dns_version()), header_version());
    dns_shutdown();  // a second shutdown is a no-op as well
    EXPECT_FALSE(g_initialized.load());
}

TEST(Lifecycle, SecondInitChangesNothing) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("one"), kTwoRecords);
    write_file(dir.file("two"), "other A 192.0.2.9\n");
    ASSERT_EQ(dns_init(dir.file("one").c_str(), "one.test", 100), 0);
    const char *list = dns_zone_list();

    ASSERT_EQ(dns_init(dir.file("two").c_str(), "two.test", 200), 0);
    EXPECT_EQ(std::string(g_zone_file), dir.file("one"));
    EXPECT_STREQ(g_domain, "one.test");
    EXPECT_EQ(g_default_ttl.load(), 100);
    EXPECT_EQ(dns_zone_count(), 2);
    EXPECT_NE(dns_zone_find("host"), nullptr);
    EXPECT_EQ(dns_zone_list(), list);  // the same buffer, not given back
    dns_shutdown();
}

// On a fresh library an init without a path keeps the built-in settings and
// reads no file: the table is left as it is.
TEST(Lifecycle, FreshInitWithoutSettingsKeepsBuiltInsAndReadsNoFile) {
    EXPECT_STREQ(qv_test::built_in_zone_file(), "/etc/quorvane-dns/zones.conf");
    struct no_settings {
        const char *what;
        const char *path;
        const char *domain;
        int ttl;
    };
    const no_settings cases[] = {
        {"null texts, TTL 0", nullptr, nullptr, 0},
        {"empty texts, negative TTL", "", "", -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_placeholder_record();
        ASSERT_EQ(dns_init(c.path, c.domain, c.ttl), 0);
        EXPECT_STREQ(g_zone_file, qv_test::scratch_zone_file());  // the path as it was
        EXPECT_STREQ(g_domain, "home.arpa");
        EXPECT_EQ(g_default_ttl.load(), 60);
        EXPECT_EQ(dns_zone_count(), 1);
        dns_shutdown();
    }
}

TEST(Lifecycle, InitStoresSettingsBeforeReadingTheFile) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("zones.conf"), kTwoRecords);
    ASSERT_EQ(dns_init(dir.file("zones.conf").c_str(), "Example.TEST", 90), 0);
    EXPECT_STREQ(g_domain, "Example.TEST");  // stored with its case
    EXPECT_EQ(dns_zone_count(), 2);
    // The record without a TTL of its own takes the TTL of this very call.
    EXPECT_STREQ(dns_zone_find("host"),
                 "{\"name\":\"host\",\"type\":\"A\",\"value\":\"192.0.2.1\",\"ttl\":90}");
    dns_shutdown();

    // A missing file empties the table and is not a failure; TTL -5 keeps 90.
    put_placeholder_record();
    ASSERT_EQ(dns_init(dir.file("missing").c_str(), nullptr, -5), 0);
    EXPECT_EQ(std::string(g_zone_file), dir.file("missing"));
    EXPECT_EQ(dns_zone_count(), 0);
    EXPECT_EQ(g_default_ttl.load(), 90);
    dns_shutdown();
}

// After a shutdown, an init without a path reads the kept file again, so the
// next zone change does not rewrite the file with that one record only.
TEST(Lifecycle, ReinitWithoutPathRereadsTheKeptFile) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("zones.conf");
    write_file(path, kTwoRecords);
    ASSERT_EQ(dns_init(path.c_str(), "example.test", 90), 0);
    dns_shutdown();
    EXPECT_EQ(dns_zone_count(), 0);

    ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0);
    EXPECT_EQ(std::string(g_zone_file), path);
    EXPECT_STREQ(g_domain, "example.test");
    EXPECT_EQ(g_default_ttl.load(), 90);
    EXPECT_EQ(dns_zone_count(), 2);

    ASSERT_EQ(dns_zone_add("new", "192.0.2.3", nullptr), 0);
    dns_shutdown();
    ASSERT_EQ(dns_init(nullptr, "other.test", 0), 0);
    EXPECT_EQ(dns_zone_count(), 3);
    EXPECT_NE(dns_zone_find("host"), nullptr);
    EXPECT_NE(dns_zone_find("new"), nullptr);
    dns_shutdown();
}

// One trailing dot of the domain is dropped; a domain holding a blank, a
// control byte or DEL is refused with nothing changed (a line feed would
// write records of its own into the file's header line).
TEST(Lifecycle, DomainTrailingDotDroppedAndUnusableDomainsRefused) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("zones.conf");
    write_file(path, kTwoRecords);
    ASSERT_EQ(dns_init(path.c_str(), "Example.TEST.", 90), 0);
    EXPECT_STREQ(g_domain, "Example.TEST");
    ASSERT_EQ(dns_zone_add("www.example.test.", "192.0.2.3", nullptr), 0);
    EXPECT_NE(dns_zone_find("www"), nullptr);
    dns_shutdown();

    // No DNS name, or one the zone file's title line cannot hold: refused
    // whole, never cut to a name that fits.
    const std::string label300(300, 'a');
    const std::string huge = std::string(100000, 'a');
    std::string over253;  // 254 characters of 9-byte labels
    while (over253.size() < 254) over253 += "abcdefgh.";
    over253.resize(254);
    for (const std::string &domain :
         {std::string("evil.test\nhost2 A 192.0.2.66"), std::string("a b.test"),
          std::string("tab\t.test"), std::string("del\x7f.test"), std::string("cr.test\r"),
          std::string("a..b"), std::string(".test"), std::string("."), std::string("test.."),
          label300 + ".test", huge, over253}) {
        SCOPED_TRACE(domain.substr(0, 40));
        errno = 0;
        EXPECT_EQ(dns_init(path.c_str(), domain.c_str(), 30), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(g_initialized.load());
        EXPECT_STREQ(g_domain, "Example.TEST");
        EXPECT_EQ(g_default_ttl.load(), 90);
    }
    // The longest domain there is: four labels, 253 characters.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(dns_init(path.c_str(), (longest + ".").c_str(), 0), 0);
    EXPECT_EQ(std::string(g_domain), longest);
    dns_shutdown();
}

// A zone-file path that g_zone_file cannot hold whole is refused: cut, it
// would name another file, which the first change would create.
TEST(Lifecycle, ZonePathTooLongIsRefusedNotCut) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    // A path of exactly `length` bytes to a zone file that holds kTwoRecords.
    const auto zone_at_length = [&](size_t length) {
        std::string sub = dir.path() + "/" + std::to_string(length);
        fs::create_directory(sub);
        while (length - sub.size() > 201) {
            sub += "/" + std::string(199, 'd');
            fs::create_directory(sub);
        }
        const std::string path = sub + "/" + std::string(length - sub.size() - 1, 'z');
        write_file(path, kTwoRecords);
        return path;
    };
    ASSERT_EQ(dns_init(dir.file("first.conf").c_str(), "example.test", 0), 0);
    dns_shutdown();
    const std::string too_long = zone_at_length(kZoneFileCap);
    ASSERT_EQ(too_long.size(), static_cast<size_t>(kZoneFileCap));
    errno = 0;
    EXPECT_EQ(dns_init(too_long.c_str(), "example.test", 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(g_initialized.load());
    EXPECT_EQ(std::string(g_zone_file), dir.file("first.conf"));
    EXPECT_EQ(dns_zone_add("new", "192.0.2.9", nullptr), -1);
    EXPECT_FALSE(fs::exists(too_long.substr(0, kZoneFileCap - 1)));
    EXPECT_FALSE(fs::exists(dir.file("first.conf")));

    const std::string longest = zone_at_length(kZoneFileCap - 1);
    ASSERT_EQ(dns_init(longest.c_str(), "example.test", 0), 0);
    EXPECT_EQ(std::string(g_zone_file), longest);
    EXPECT_EQ(dns_zone_count(), 2);
    dns_shutdown();
}

// A zone path that exists but is not a regular file is refused at once: a
// FIFO or /dev/zero would block or never end the read, holding every lock.
TEST(Lifecycle, ZonePathThatIsNotARegularFileIsRefused) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_directory(dir.file("directory"));
    for (const std::string &path : {std::string("/dev/zero"), dir.file("fifo"), dir.file("directory")}) {
        SCOPED_TRACE(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dns_init(path.c_str(), "example.test", 0), -1);
        const std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("is not a regular file"), std::string::npos) << message;
        EXPECT_FALSE(g_initialized.load());
        EXPECT_NE(std::string(g_zone_file), path);
    }
    // A link to a regular file is a regular file.
    write_file(dir.file("real"), kTwoRecords);
    fs::create_symlink(dir.file("real"), dir.file("link"));
    ASSERT_EQ(dns_init(dir.file("link").c_str(), nullptr, 0), 0);
    EXPECT_EQ(dns_zone_count(), 2);
    dns_shutdown();
}

// A zone file that exists but cannot be taken stops the initialisation with
// its errno and a line on standard error, nothing changed: serving an empty
// or a cut zone in its place would answer NXDOMAIN for its names. A missing
// file is an empty zone.
TEST(Lifecycle, ZoneFileThatCannotBeTakenStopsTheInit) {
    constexpr uid_t kOther = 65534;
    const bool root = geteuid() == 0;
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("real"), kTwoRecords);
    std::string big = kTwoRecords;
    while (big.size() <= (size_t{1} << 20)) big += "# " + std::string(1000, 'j') + "\n";
    struct Case {
        const char *what;
        bool runs;
        std::function<std::string()> make;  // the zone path
        int error;
        const char *said;  // in the line on standard error
    };
    const Case cases[] = {
        {"a link another user could have planted", root,
         [&] {
             fs::create_symlink(dir.file("real"), dir.file("planted"));
             EXPECT_EQ(lchown(dir.file("planted").c_str(), kOther, kOther), 0);
             return dir.file("planted");
         },
         EACCES, "Permission denied"},
        {"a chain of 41 links", true,
         [&] {
             std::string next = dir.file("real");
             for (int i = 0; i < 41; ++i) {
                 const std::string link = dir.file(("chain" + std::to_string(i)).c_str());
                 fs::create_symlink(next, link);
                 next = link;
             }
             return next;
         },
         ELOOP, "Too many levels of symbolic links"},
        {"a file this user may not read", !root,
         [&] {
             write_file(dir.file("closed"), kTwoRecords);
             fs::permissions(dir.file("closed"), fs::perms::none);
             return dir.file("closed");
         },
         EACCES, "Permission denied"},
        {"a file past 1 MiB", true,
         [&] {
             write_file(dir.file("big"), big);
             return dir.file("big");
         },
         EFBIG, "holds more than 1048576 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.runs) continue;
        const std::string path = c.make();
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(dns_init(path.c_str(), "taken.test", 42), -1);
        const int err = errno;
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.error) << std::strerror(err);
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_FALSE(g_initialized.load());
        EXPECT_NE(std::string(g_zone_file), path) << "the settings are as they were";
        EXPECT_NE(std::string(g_domain), "taken.test");
        EXPECT_NE(g_default_ttl.load(), 42);
        EXPECT_EQ(dns_zone_count(), 0);
    }
    // A missing file: an empty zone, which the first change creates.
    ASSERT_EQ(dns_init(dir.file("missing").c_str(), "taken.test", 42), 0);
    EXPECT_EQ(dns_zone_count(), 0);
    dns_shutdown();
    // The file mended, the same call takes it.
    ASSERT_EQ(dns_init(dir.file("real").c_str(), nullptr, 0), 0);
    EXPECT_EQ(dns_zone_count(), 2);
    dns_shutdown();
}

// A buffer that cannot be obtained fails that call alone, with ENOMEM; the
// thread's next call obtains it.
TEST(Lifecycle, BufferThatCannotBeObtainedFailsOnlyThatCall) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("zones.conf"), kTwoRecords);
    ASSERT_EQ(dns_init(dir.file("zones.conf").c_str(), "fail.test", 77), 0);
    g_fail_nothrow_alloc_at.store(1);
    errno = 0;
    EXPECT_STREQ(dns_zone_list(), "[]");
    EXPECT_EQ(errno, ENOMEM);
    g_fail_nothrow_alloc_at.store(1);
    errno = 0;
    EXPECT_EQ(dns_zone_find("host"), nullptr);
    EXPECT_EQ(errno, ENOMEM);
    g_fail_nothrow_alloc_at.store(0);
    EXPECT_TRUE(buffers_absent());
    EXPECT_NE(std::string(dns_zone_list()).find("\"host\""), std::string::npos);
    EXPECT_NE(dns_zone_find("host"), nullptr);
    dns_shutdown();
}

// Every thread has its own texts: 8 threads, each with a record of its own,
// find and list at once, and no thread ever reads a text that names another
// thread's record where its own belongs.
TEST(Lifecycle, EachThreadReadsOnlyItsOwnTexts) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    ASSERT_EQ(dns_init(nullptr, "threads.test", 0), 0);
    for (int t = 0; t < kThreads; ++t) {
        const std::string name = "host" + std::to_string(t);
        const std::string address = "192.0.2." + std::to_string(t + 1);
        ASSERT_EQ(dns_zone_add(name.c_str(), address.c_str(), nullptr), 0);
    }
    std::atomic<int> mixed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mixed] {
            const std::string name = "host" + std::to_string(t);
            const std::string want = "{\"name\":\"" + name + "\",\"type\":\"A\",\"value\":\"192.0.2." +
                                     std::to_string(t + 1) + "\",\"ttl\":60}";
            for (int i = 0; i < kRounds; ++i) {
                const char *found = dns_zone_find(name.c_str());
                const char *list = dns_zone_list();
                // Both texts are read after both calls: the first must not
                // have been overwritten by this thread's other call nor by
                // any other thread.
                if (found == nullptr || want != found) ++mixed;
                if (list == nullptr || std::string(list).find(want) == std::string::npos ||
                    std::string(list).back() != ']') {
                    ++mixed;
                }
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(mixed.load(), 0);
    dns_shutdown();
}

// A thread's buffers go when it exits, also while another thread shuts the
// library down at that moment (the sanitizer builds see a double free, a
// leak or a race).
TEST(Lifecycle, ThreadExitAndShutdownAtOnceFreeEachBufferOnce) {
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(dns_init(nullptr, "exit.test", 0), 0);
        std::atomic<bool> used{false};
        std::thread user([&used] {
            dns_zone_list();
            dns_zone_find("none");
            dns_server_stats();
            used.store(true);
        });
        while (!used.load()) std::this_thread::yield();
        dns_shutdown();
        user.join();
    }
    use_buffers();
    EXPECT_TRUE(buffers_absent());  // not initialised: nothing was obtained
}

// Zone calls on another thread while the host cycles init and shutdown: the
// buffers must never go while a call writes into them (the address
// sanitizer build reports any such use).
TEST(Lifecycle, ShutdownWaitsForRunningZoneCalls) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("zones.conf"), kTwoRecords);
    ASSERT_EQ(dns_init(dir.file("zones.conf").c_str(), nullptr, 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    // The texts are not read here: they are valid only until the next
    // shutdown, which the main thread may already have made.
    std::thread caller([&] {
        while (!stop.load()) {
            dns_zone_list();
            dns_zone_find("host");
            dns_zone_count();
            calls.fetch_add(1);
        }
    });
    // Cycles go on until the caller has made calls among them.
    for (int cycle = 0; cycle < 300 || calls.load() < 300; ++cycle) {
        dns_shutdown();
        if (dns_init(nullptr, nullptr, 0) != 0) {
            ADD_FAILURE() << "init failed in cycle " << cycle;
            break;
        }
    }
    stop.store(true);
    caller.join();
    dns_shutdown();
}

// A loopback UDP socket on an ephemeral port, with a receive time-out.
unique_fd loopback_udp(int *port) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const timeval wait{0, 100000};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        return unique_fd();
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// One host thread keeps the lifecycle lock busy with quick resolve calls
// (answered at once) while another holds it for 3 s at a time (a server that
// never answers), so some call always holds it shared. dns_shutdown must
// still get in once the calls it found are done, rather than wait until the
// host stops calling.
TEST(Lifecycle, ShutdownIsNotHeldOffByCallsThatKeepComing) {
    int quick_port = 0, silent_port = 0;
    const unique_fd quick = loopback_udp(&quick_port);
    const unique_fd silent = loopback_udp(&silent_port);
    ASSERT_TRUE(quick.valid() && silent.valid());
    std::atomic<bool> shut_down{false};
    std::thread answerer([&] {
        uint8_t msg[512];
        while (!shut_down.load()) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = recvfrom(quick.get(), msg, sizeof msg, 0,
                                       reinterpret_cast<sockaddr *>(&from), &from_len);
            if (n < 12) continue;
            msg[2] |= 0x80;  // QR: the query itself, as a reply without answers
            sendto(quick.get(), msg, static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr *>(&from), from_len);
        }
    });

    ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto caller = [&](int port) {
        while (!shut_down.load() && std::chrono::steady_clock::now() < give_up) {
            dns_resolve("host.example", "127.0.0.1", port);
        }
    };
    std::thread slow(caller, silent_port);
    // The slow caller's query has reached its server: it holds the lock.
    char byte;
    while (recv(silent.get(), &byte, 1, 0) <= 0 && std::chrono::steady_clock::now() < give_up) {
    }
    std::thread fast(caller, quick_port);
    dns_shutdown();
    const bool in_time = std::chrono::steady_clock::now() < give_up;
    shut_down.store(true);
    slow.join();
    fast.join();
    answerer.join();
    EXPECT_TRUE(in_time) << "dns_shutdown waited for the callers to stop";
    EXPECT_EQ(dns_zone_list(), std::string("[]"));  // it did shut down
}

TEST(Lifecycle, ShutdownStopsTheServer) {
    ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0);
    const int port = qv_test::free_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    EXPECT_EQ(dns_server_status(), 1);
    dns_shutdown();
    EXPECT_EQ(dns_server_status(), 0);
    EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);  // not initialised any more
}

// A child forked while the library serves: every call refuses (ECHILD, null
// or nothing done) instead of crashing on the parent's locks and threads or
// rewriting the parent's zone file; the parent goes on serving.
TEST(Lifecycle, ForkedChildRefusesEveryCall) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("zones.conf"), kTwoRecords);
    ASSERT_EQ(dns_init(dir.file("zones.conf").c_str(), "fork.test", 0), 0);
    const int port = qv_test::free_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    const auto before = fs::last_write_time(dir.file("zones.conf"));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a child that hangs is killed, and the test fails
        int wrong = 0;
        auto refused = [&wrong](bool ok) {
            if (!ok || errno != ECHILD) ++wrong;
            errno = 0;
        };
        errno = 0;
        refused(dns_zone_add("child", "192.0.2.99", nullptr) == -1);
        refused(dns_zone_remove("host") == -1);
        refused(dns_zone_count() == -1);
        refused(dns_zone_find("host") == nullptr);
        refused(std::string(dns_zone_list()) == "[]");
        refused(dns_resolve("host.fork.test", "127.0.0.1", port) == nullptr);
        refused(dns_server_start("127.0.0.1", port + 1) == -1);
        refused(dns_server_status() == 0);
        refused(std::string(dns_server_stats()) == "{}");
        refused(std::string(dns_server_query_log(10)) == "[]");
        refused(dns_init(nullptr, nullptr, 0) == -1);
        dns_server_stop();
        refused(true);
        dns_shutdown();
        refused(true);
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "calls in the child that did not refuse with ECHILD";
    EXPECT_EQ(fs::last_write_time(dir.file("zones.conf")), before);
    EXPECT_EQ(dns_server_status(), 1);
    EXPECT_EQ(dns_zone_count(), 2);
    EXPECT_NE(dns_zone_find("host"), nullptr);
    dns_shutdown();
}

}  // namespace
