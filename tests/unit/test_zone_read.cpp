// test_zone_read.cpp - a zone file is read as one version of it: a file that
// changes under the read, is renamed over, or changed a moment ago is read
// again; one that never stands still gives EAGAIN; a reload while an editor
// writes the file in two writes never takes the half it wrote first.
#include "front_end.h"
#include "test_util.h"
#include "io_result.h"
#include "zone_text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using zone_io::file_access;
using zone_io::read_interference;
using zone_io::zone_text;

namespace {

constexpr int64_t kQuietNs = 50'000'000;  // how long a file must have stood still
constexpr int kReadTries = 5;

int64_t ns_of(const timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return ns_of(now);
}

// Writes text over path in place, as an editor that saves without a rename.
void write_in_place(const fs::path &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

void append(const fs::path &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// The version of the file at path, as a text that holds it whole records it.
zone_io::file_identity version_at(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return zone_io::file_identity::of(st);
}

// Sets the modification time of path to seconds from now (negative: ago).
void set_mtime(const fs::path &path, int64_t seconds) {
    const int64_t at = realtime_ns() + seconds * 1'000'000'000;
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

std::string text_of(const zone_text &t) { return std::string(t.bytes, t.length); }

class ZoneRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        path_ = dir_.file("zones.conf");
    }

    // What each call of the interference saw: the try it belongs to, and how
    // long ago the file last changed when that try began.
    struct seen {
        int attempt;
        int64_t age_ns;
    };

    // Reads path_ with change() run between each try's first look at the
    // file and its read; seen_ receives every try.
    int read(std::function<void(int)> change, file_access access = file_access::zone_path,
             const zone_io::file_identity &known = {}) {
        change_ = std::move(change);
        seen_.clear();
        const read_interference between{
            [](int attempt, void *arg) {
                auto *self = static_cast<ZoneRead *>(arg);
                struct stat st {};
                EXPECT_EQ(stat(self->path_.c_str(), &st), 0);
                const int64_t changed = std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
                self->seen_.push_back({attempt, realtime_ns() - changed});
                self->change_(attempt);
            },
            this};
        return zone_io::read_file_bytes(path_.c_str(), *text_, access, known, &between);
    }

    qv_test::temp_dir dir_;
    fs::path path_;
    std::unique_ptr<zone_text> text_ = std::make_unique<zone_text>();
    std::function<void(int)> change_;
    std::vector<seen> seen_;
};

// Whatever the file went through during the first try, the text read is the
// file as it stands after it, never a mix. The file read first is the
// version held, so the comparison around the read alone must find the change
// (a version held is not waited for).
TEST_F(ZoneRead, AFileChangedUnderTheReadIsReadAgain) {
    const std::string old_text = "www A 192.0.2.1\nmail A 192.0.2.2\n";
    const std::string new_text = "www A 192.0.2.9\nmail A 192.0.2.8\n";  // the same size
    const std::string old_target = dir_.file("old.conf");
    const std::string new_target = dir_.file("new.conf");
    // The zone path as a link of our own, put to point at the new file the
    // way configuration tools switch it: a new link renamed over the old.
    const auto point_link_at_new = [&] {
        qv_test::write_file(new_target, new_text);
        fs::create_symlink(new_target, dir_.file("next"));
        fs::rename(dir_.file("next"), path_);
    };
    struct Case {
        const char *what;
        bool through_link;  // the zone path is a link to old_target
        file_access access;
        std::function<void()> change;
        std::string expected;
    };
    const Case cases[] = {
        {"truncated and half written", false, file_access::zone_path,
         [&] { write_in_place(path_, new_text.substr(0, 10)); }, new_text.substr(0, 10)},
        {"grown", false, file_access::zone_path, [&] { append(path_, "new A 192.0.2.3\n"); },
         old_text + "new A 192.0.2.3\n"},
        // Size and modification time put back: only the change time tells.
        {"rewritten in place at the same size and time", false, file_access::zone_path,
         [&] {
             const timespec before = mtime_of(path_);
             write_in_place(path_, new_text);
             const timespec times[2] = {{0, UTIME_OMIT}, before};
             ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
         },
         new_text},
        {"renamed over", false, file_access::zone_path,
         [&] {
             qv_test::write_file(dir_.file("staged"), new_text);
             fs::rename(dir_.file("staged"), path_);
         },
         new_text},
        // The file read is left as it was: only a second look at the path
        // tells, by either way of opening.
        {"the link at the path pointed at another file", true, file_access::zone_path,
         point_link_at_new, new_text},
        {"the same, a path given to check", true, file_access::as_given, point_link_at_new,
         new_text},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path_);
        if (c.through_link) {
            qv_test::write_file(old_target, old_text);
            fs::create_symlink(old_target, path_);
        } else {
            qv_test::write_file(path_, old_text);
        }
        ASSERT_EQ(read([&](int attempt) {
                      if (attempt == 0) c.change();
                  }, c.access, version_at(path_)),
                  0)
            << std::strerror(errno);
        EXPECT_EQ(text_of(*text_), c.expected);
        EXPECT_TRUE(text_->valid && text_->complete);
        EXPECT_GE(seen_.size(), 2u);
        if (c.through_link) {
            EXPECT_EQ(qv_test::read_file(old_target), old_text);
        }
    }
}

// An editor caught between the writes of one save: the file holds the first
// part, written a moment ago, and stands still while it is read. Only its
// age tells it from a file that is done; the text read is the whole save.
TEST_F(ZoneRead, AFileChangedAMomentAgoIsReadOnceItHasStoodStill) {
    const std::string first = "one A 192.0.2.1\n";
    const std::string second = "www A 192.0.2.2\n";
    qv_test::write_file(path_, first);
    ASSERT_EQ(read([&](int attempt) {
                  if (attempt == 1) append(path_, second);  // the save's second write
              }),
              0)
        << std::strerror(errno);
    EXPECT_EQ(text_of(*text_), first + second);
    ASSERT_FALSE(seen_.empty());
    EXPECT_GE(seen_.back().age_ns, kQuietNs) << "the text taken was read from a still file";

    // Without a second write the same file is taken as it is, once still.
    qv_test::write_file(path_, first);
    ASSERT_EQ(read([](int) {}), 0);
    EXPECT_EQ(text_of(*text_), first);
    EXPECT_GE(seen_.back().age_ns, kQuietNs);
}

// A file stood still need not be waited for: the version last read or
// written whole, and one whose times lie ahead of the clock (they say
// nothing about when it was written) are taken at the first read.
TEST_F(ZoneRead, VersionsThatNeedNoWaitAreTakenAtOnce) {
    qv_test::write_file(path_, "www A 192.0.2.1\n");
    ASSERT_EQ(read([](int) {}, file_access::zone_path, version_at(path_)), 0);
    EXPECT_EQ(seen_.size(), 1u) << "the version held";

    set_mtime(path_, 86400);
    ASSERT_EQ(read([](int) {}), 0);
    EXPECT_EQ(seen_.size(), 1u) << "dated tomorrow";
    EXPECT_EQ(text_of(*text_), "www A 192.0.2.1\n");
}

// A file that never stands still gives EAGAIN after a few tries, and no text.
TEST_F(ZoneRead, AFileThatNeverStandsStillGivesEagain) {
    struct Case {
        const char *what;
        std::function<void(int)> change;
    };
    const Case cases[] = {
        {"rewritten during every read",
         [&](int attempt) { write_in_place(path_, "www A 192.0.2." + std::to_string(attempt) + "\n"); }},
        {"touched during every read",
         [&](int) { ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), nullptr, 0), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qv_test::write_file(path_, "www A 192.0.2.1\n");
        errno = 0;
        EXPECT_EQ(read(c.change, file_access::zone_path, version_at(path_)), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(static_cast<int>(seen_.size()), kReadTries);
        EXPECT_FALSE(text_->valid);
    }
    // An error of the open is the open's, at once.
    fs::remove(path_);
    errno = 0;
    EXPECT_EQ(read([](int) {}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(seen_.empty());
}

// The zone file's lines: www last, so that a file cut after its first write
// lacks it, as an editor's save caught half-way would.
std::string zone_version(int version) {
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "host" + std::to_string(i) + " A 192.0.2." + std::to_string(i + 1) + "\n";
    return text + "www A 198.51.100." + std::to_string(version % 250 + 1) + "\n";
}

// An editor that truncates the file and writes it in two writes 2 ms apart,
// again and again, while the zone is reloaded: every table a reload leaves is
// one whole version of the file, or the one it had.
TEST(ZoneReadReload, AReloadWhileAnEditorWritesNeverTakesHalfASave) {
    qv_test::temp_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("zones.conf");
    qv_test::write_file(path, zone_version(0));
    copy_text(g_zone_file, sizeof g_zone_file, path.c_str());
    copy_text(g_domain, sizeof g_domain, "home.arpa");
    {
        std::lock_guard lock(g_zone_write_mutex);
        ASSERT_EQ(load_zone_file(), 0);
    }
    // Joined on every way out of the test, a failed assertion included.
    std::jthread editor([&](std::stop_token stop) {
        for (int version = 1; !stop.stop_requested(); ++version) {
            const std::string text = zone_version(version);
            const size_t half = text.size() / 2;
            const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return;
            ignore_result(write(fd, text.data(), half));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ignore_result(write(fd, text.data() + half, text.size() - half));
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(version % 4 == 0 ? 80 : 5));
        }
    });
    int taken = 0;
    int refused = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    testing::internal::CaptureStderr();
    while (std::chrono::steady_clock::now() < until) {
        const int32_t count = reload_zone_file();
        if (count < 0) {
            EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
            ++refused;
        } else {
            ++taken;
        }
        ASSERT_EQ(g_zone_count, 61) << "a table of half a save " << count << " " << taken << " " << refused << " " << std::strerror(errno);
        EXPECT_STREQ(g_zones[60].name, "www");
    }
    editor.request_stop();
    editor.join();
    testing::internal::GetCapturedStderr();
    // Once the editor is done the file is taken.
    EXPECT_EQ(reload_zone_file(), 61);
    RecordProperty("reloads_taken", taken);
    RecordProperty("reloads_refused", refused);
}

}  // namespace
