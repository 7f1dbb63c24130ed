// test_lifecycle.cpp - dns_init and dns_shutdown: states, settings kept across cycles, zone re-read, and the JSON buffers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "dns_core.h"
#include "quorvane_dns.h"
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

void put_placeholder_record() {
    zone_record &rec = g_zones[0];
    copy_text(rec.name, sizeof rec.name, "kept");
    rec.type = kTypeA;
    copy_text(rec.value, sizeof rec.value, "192.0.2.1");
    rec.internal[0] = '\0';
    rec.ttl = 1;
    g_zone_count = 1;
}

bool buffers_present() {
    return g_json_list != nullptr && g_json_find != nullptr && g_json_resolve != nullptr;
}

bool buffers_absent() {
    return g_json_list == nullptr && g_json_find == nullptr && g_json_resolve == nullptr;
}

constexpr const char *kTwoRecords = "host A 192.0.2.1\nwww A 192.0.2.2 300\n";

TEST(Lifecycle, StatesOfInitAndShutdown) {
    EXPECT_STREQ(dns_version(), "1.2.0");
    put_placeholder_record();
    dns_shutdown();  // not initialised: nothing happens
    EXPECT_EQ(dns_zone_count(), 1);
    EXPECT_FALSE(g_initialized.load());

    ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(g_initialized.load());
    EXPECT_TRUE(buffers_present());
    EXPECT_EQ(g_json_list[0], '\0');  // zero-filled
    EXPECT_STREQ(dns_version(), "1.2.0");

    dns_shutdown();
    EXPECT_FALSE(g_initialized.load());
    EXPECT_TRUE(buffers_absent());
    EXPECT_EQ(dns_zone_count(), 0);
    EXPECT_STREQ(dns_zone_list(), "[]");
    EXPECT_EQ(dns_zone_find("kept"), nullptr);
    EXPECT_STREQ(dns_version(), "1.2.0");
    dns_shutdown();  // a second shutdown is a no-op as well
    EXPECT_FALSE(g_initialized.load());
}

TEST(Lifecycle, SecondInitChangesNothing) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("one"), kTwoRecords);
    write_file(dir.file("two"), "other A 192.0.2.9\n");
    ASSERT_EQ(dns_init(dir.file("one").c_str(), "one.test", 100), 0);
    const char *list = g_json_list;
    const char *find = g_json_find;
    const char *resolve = g_json_resolve;

    ASSERT_EQ(dns_init(dir.file("two").c_str(), "two.test", 200), 0);
    EXPECT_EQ(std::string(g_zone_file), dir.file("one"));
    EXPECT_STREQ(g_domain, "one.test");
    EXPECT_EQ(g_default_ttl.load(), 100);
    EXPECT_EQ(dns_zone_count(), 2);
    EXPECT_NE(dns_zone_find("host"), nullptr);
    EXPECT_EQ(g_json_list, list);
    EXPECT_EQ(g_json_find, find);
    EXPECT_EQ(g_json_resolve, resolve);
    dns_shutdown();
}

// On a fresh library an init without a path keeps the built-in settings and
// reads no file: the table is left as it is.
TEST(Lifecycle, FreshInitWithoutSettingsKeepsBuiltInsAndReadsNoFile) {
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
        EXPECT_STREQ(g_zone_file, "/etc/quorvane-dns/zones.conf");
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

    for (const char *domain : {"evil.test\nhost2 A 192.0.2.66", "a b.test", "tab\t.test",
                               "del\x7f.test", "cr.test\r"}) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(dns_init(path.c_str(), domain, 30), -1);
        EXPECT_FALSE(g_initialized.load());
        EXPECT_STREQ(g_domain, "Example.TEST");
        EXPECT_EQ(g_default_ttl.load(), 90);
    }
    ASSERT_EQ(dns_init(path.c_str(), ".", 0), 0) << "the root alone keeps its dot";
    EXPECT_STREQ(g_domain, ".");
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

// Whichever of the three buffers cannot be obtained, init fails, the library
// stays uninitialised, the buffers already obtained go back at once (the leak
// checker of the sanitizer build sees any that is kept), and the settings of
// that call stay. A later init succeeds.
TEST(Lifecycle, FailedBufferAllocationLeavesNoBuffer) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("zones.conf"), kTwoRecords);
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE("allocation failing: " + std::to_string(failing));
        g_fail_nothrow_alloc_at.store(failing);
        EXPECT_EQ(dns_init(dir.file("zones.conf").c_str(), "fail.test", 77), -1);
        g_fail_nothrow_alloc_at.store(0);
        EXPECT_FALSE(g_initialized.load());
        EXPECT_TRUE(buffers_absent());
        EXPECT_STREQ(dns_zone_list(), "[]");
        EXPECT_STREQ(g_domain, "fail.test");
        EXPECT_EQ(g_default_ttl.load(), 77);
        EXPECT_EQ(dns_zone_count(), 2);
    }
    ASSERT_EQ(dns_init(nullptr, nullptr, 0), 0);
    EXPECT_TRUE(buffers_present());
    EXPECT_EQ(dns_zone_count(), 2);
    dns_shutdown();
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

int free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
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
    const int port = free_udp_port();
    ASSERT_GT(port, 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    EXPECT_EQ(dns_server_status(), 1);
    dns_shutdown();
    EXPECT_EQ(dns_server_status(), 0);
    EXPECT_EQ(dns_server_start("127.0.0.1", port), -1);  // not initialised any more
}

}  // namespace
