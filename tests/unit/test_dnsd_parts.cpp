// test_dnsd_parts.cpp - quorvane-dnsd's parts: the choice of upstreams and
// threads, and the --log-queries queue (many producers, a full queue, lines
// that a name cannot split).
#include "options.h"
#include "query_printer.h"
#include "startup_checks.h"

#include "front_end.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvd::options;
using qvd::upstream_choice;

TEST(DnsdUpstreams, OptionThenEnvironmentAreCheckedBeforeTheLibraryTakesThem) {
    // The columns forward and list count only where ok is true. An empty list stands both for the
    // built-in resolvers and for no forwarding, and forward tells the two apart.
    struct row {
        const char *what;
        std::optional<std::string> option;
        bool no_forward;
        const char *env;
        bool ok;
        bool forward;
        std::optional<std::string> list;
    };
    // Unset and set-but-empty differ: the first takes the default, the second is refused. One bad
    // entry refuses the whole list. An accepted list is kept as written, including the blank after
    // the comma.
    const std::vector<row> rows = {
        {"unset: the built-in resolvers", {}, false, nullptr, true, true, {}},
        {"environment list", {}, false, "127.0.0.2, 127.0.0.3", true, true, "127.0.0.2, 127.0.0.3"},
        {"option over environment", "127.0.0.4", false, "127.0.0.2", true, true, "127.0.0.4"},
        {"none in any case", {}, false, "NONE", true, false, {}},
        {"--no-forward over the environment", {}, true, "127.0.0.2", true, false, {}},
        {"set but empty", {}, false, "", false, true, {}},
        {"a host name", {}, false, "localhost", false, true, {}},
        {"one bad entry of two", "127.0.0.1,127.0.0", false, nullptr, false, true, {}},
        {"nine resolvers", {}, false,
         "1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,1.1.1.9", false, true, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        options opts;
        opts.upstream = r.option;
        opts.no_forward = r.no_forward;
        upstream_choice choice;
        std::string error;
        // A wrong verdict ends the test here, since the checks below would read a choice that was
        // never made.
        ASSERT_EQ(qvd::choose_upstreams(opts, r.env, &choice, &error), r.ok) << error;
        if (!r.ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
            // Nothing is asked of the choice after a refusal, so callers should not count on its
            // contents.
            continue;
        }
        EXPECT_EQ(choice.forward, r.forward);
        EXPECT_EQ(choice.list, r.list);
    }
}

TEST(DnsdUpstreams, TheAddressesAskedAreTheListOrTheDefault) {
    // One choice serves the three calls on purpose. Were addresses appended instead of replaced,
    // the second call would leave four and the last would not leave an empty list.
    options opts;
    upstream_choice choice;
    std::string error;
    ASSERT_TRUE(qvd::choose_upstreams(opts, nullptr, &choice, &error));
    EXPECT_EQ(choice.addresses.size(), 2u) << "9.9.9.9 and 1.1.1.1";
    ASSERT_TRUE(qvd::choose_upstreams(opts, " 127.0.0.2 ,127.0.0.3", &choice, &error));
    ASSERT_EQ(choice.addresses.size(), 2u);
    // The addresses are kept in network byte order, hence ntohl before the comparison with
    // 127.0.0.3. The blanks around the first entry also have to be skipped to get here.
    EXPECT_EQ(ntohl(choice.addresses[1]), 0x7F000003u);
    ASSERT_TRUE(qvd::choose_upstreams(opts, "none", &choice, &error));
    EXPECT_TRUE(choice.addresses.empty());
}

// DNS_DEFAULT_TTL keeps the reading it always had: strtoll's, then a
// number below 1 refused and one past the signed 32-bit range clamped.
TEST(DnsdTtl, OptionOverEnvironmentOverDefault) {
    // An empty variable counts as unset here, unlike the one for upstreams. "  +42s" reads as 42
    // because strtoll skips leading blanks, takes the sign and stops at the letter. "abc" yields 0
    // and so falls under the lower bound.
    const struct {
        const char *env;
        bool ok;
        int ttl;
    } rows[] = {
        {nullptr, true, 60},
        {"", true, 60},
        {"300", true, 300},
        {"  +42s", true, 42},
        {"99999999999", true, 2147483647},
        {"abc", false, 0},
        {"0", false, 0},
        {"-5", false, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.env != nullptr ? r.env : "unset");
        options opts;
        int ttl = 0;
        std::string error;
        ASSERT_EQ(qvd::choose_ttl(opts, r.env, &ttl, &error), r.ok);
        if (r.ok) {
            EXPECT_EQ(ttl, r.ttl);
        } else {
            EXPECT_NE(error.find("DNS_DEFAULT_TTL needs a number of seconds"), std::string::npos);
        }
    }
    options opts;
    // The variable's value "abc" would be refused by itself. Success with 7 shows that a given
    // option keeps the variable from being judged at all.
    opts.ttl = 7;
    int ttl = 0;
    std::string error;
    ASSERT_TRUE(qvd::choose_ttl(opts, "abc", &ttl, &error));
    EXPECT_EQ(ttl, 7);
}

// The UDP and the TCP thread counts follow one rule, each with its own
// option and variable.
TEST(DnsdThreads, OptionOverEnvironmentOverDefault) {
    using chooser = bool (*)(const options &, const char *, int *, std::string *);
    // The pointer to member lets one loop set either option, so both choosers are held to the same
    // sequence of checks.
    const struct {
        const char *what;
        chooser choose;
        std::optional<std::string> options::*option;
        const char *fallback;
    } kinds[] = {
        {"UDP", qvd::choose_threads, &options::threads, "auto"},
        {"TCP", qvd::choose_tcp_threads, &options::tcp_threads, qvd::kDefaultTcpThreads},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        options opts;
        int count = 0;
        std::string error;
        EXPECT_TRUE(k.choose(opts, nullptr, &count, &error));
        // The default is compared with what parse_thread_count makes of its text, so the test
        // needs no fixed number for "auto".
        EXPECT_EQ(count, parse_thread_count(k.fallback));
        EXPECT_TRUE(k.choose(opts, "3", &count, &error));
        EXPECT_EQ(count, 3);
        // The variable still says 3, so a count of 2 can come only from the option.
        opts.*k.option = "2";
        EXPECT_TRUE(k.choose(opts, "3", &count, &error));
        EXPECT_EQ(count, 2);
        // The values 0 and 65 lie just outside the accepted range. An empty option is refused too
        // and does not fall back to the default.
        for (const char *bad : {"0", "65", "-1", "two", ""}) {
            opts.*k.option = bad;
            EXPECT_FALSE(k.choose(opts, nullptr, &count, &error)) << bad;
        }
    }
}

// The result is in network byte order, as inet_pton stores it. A bad text is reported as a failure
// and gives 0, because ASSERT cannot be used in a function that returns a value.
uint32_t ip(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

TEST(DnsdStartupChecks, AnUpstreamThatIsThisServerIsRefused) {
    // The listening address and port are ours, upstream is the address to be asked, and loops says
    // whether a query sent there would come back to this server.
    struct row {
        const char *listen;
        int port;
        const char *upstream;
        bool loops;
    };
    const std::vector<row> rows = {
        {"127.0.0.1", 53, "127.0.0.1", true},
        {"127.0.0.1", 53, "0.0.0.0", true},     // sent to the loopback address
        {"127.0.0.1", 53, "127.0.0.2", false},  // another address of 127/8
        {"127.0.0.1", 5300, "127.0.0.1", false},  // upstreams are asked on port 53
        {"", 53, "127.0.0.9", true},            // every address: loopback included
        {"0.0.0.0", 53, "192.0.2.7", true},     // an interface address of ours
        {"0.0.0.0", 53, "198.51.100.1", false},
        {"192.0.2.7", 53, "192.0.2.7", true},
        {"192.0.2.7", 53, "127.0.0.1", false},
    };
    // The interface addresses are passed in rather than read from the machine, so the rows give
    // the same result on every host.
    const std::vector<uint32_t> local = {ip("127.0.0.1"), ip("192.0.2.7")};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.listen) + ":" + std::to_string(r.port) + " <- " + r.upstream);
        qvd::listen_target where{r.listen, r.port};
        std::string error;
        // An upstream that does not loop stands first in the list, so a check that stopped at the
        // first entry would miss the refused one behind it.
        const bool ok = qvd::check_upstreams_are_not_us(where, {ip("198.51.100.9"), ip(r.upstream)},
                                                        local, &error);
        EXPECT_EQ(ok, !r.loops) << error;
        if (!ok) {
            // The message has to name the offending address, since a list may hold several.
            EXPECT_NE(error.find(r.upstream), std::string::npos) << error;
        }
    }
}

TEST(DnsdStartupChecks, DomainsThatAreNotDnsNamesAreRefused) {
    // A DNS label may have 63 bytes. This one is accepted at that length and refused below with
    // one more letter.
    const std::string label63(63, 'a');
    for (const std::string &good : std::vector<std::string>{"home.arpa", "home.arpa.", "x", label63 + ".test"}) {
        std::string error;
        EXPECT_TRUE(qvd::check_domain(good, &error)) << good << ": " << error;
    }
    // Ten characters are added at a time until the size reaches 260. The labels are nine letters
    // each and valid, so the refusal can come only from the total length.
    std::string long_name;
    while (long_name.size() < 254) long_name += "abcdefghi.";
    for (const std::string &bad : std::vector<std::string>{"", ".", "a..b", ".home.arpa", label63 + "a.test",
                                  "home arpa", "home\narpa", long_name}) {
        std::string error;
        EXPECT_FALSE(qvd::check_domain(bad, &error)) << bad;
        // One of the bad names contains a newline, and the message must stay on one line even if
        // it quotes the name.
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// Time, client and result are fixed, so a test can compare a complete printed line and needs to
// vary just the name and type.
qlog_entry entry(const std::string &name, const char *type = "A") {
    qlog_entry e{};
    copy_text(e.time, sizeof e.time, "2026-12-24T09:14:06Z");
    copy_text(e.client, sizeof e.client, "127.0.0.1");
    copy_text(e.name, sizeof e.name, name.c_str());
    copy_text(e.type, sizeof e.type, type);
    copy_text(e.result, sizeof e.result, "local");
    return e;
}

// The hook is loaded anew for every entry and is null when no printer is running. The ASSERT
// leaves this helper only; the calling test goes on with its failure recorded.
void log_through_hook(const qlog_entry &e) {
    const qlog_hook hook = g_qlog_hook.load();
    ASSERT_NE(hook, nullptr);
    hook(e);
}

// The printer writes into a pipe, as into the standard output of a daemon
// whose reader is a program; the test reads the other end.
class DnsdQueryPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this, writing to a pipe whose reader has closed would kill the whole test
        // process instead of returning an error.
        signal(SIGPIPE, SIG_IGN);  // as quorvane-dnsd does
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        // The write end stays open during a test, so a blocking read on an empty pipe would wait
        // forever. Non-blocking, it returns -1 and ends the loop in read_lines.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        // Printing and reading take turns on one thread, so the pipe must hold everything written
        // between two reads. A megabyte leaves room for thousands of short lines.
        start_with_pipe_size(1 << 20);
    }
    void start_with_pipe_size(int size) {
        fcntl(fds_[1], F_SETPIPE_SZ, size);
        // The drop counter runs on from one test to the next, so its value at the start is kept
        // and subtracted later.
        dropped_before_ = qvd::query_lines_dropped();
        qvd::start_query_printer(fds_[1]);
        // The result is thrown away: this clears the queue and the pipe before the test offers its
        // own entries.
        drain();
    }
    void TearDown() override {
        // The printer is finished before the descriptors are closed, because its last write still
        // goes to the pipe. Afterwards the hook must be gone, so no entry can reach a stopped
        // printer.
        qvd::finish_query_printer();
        EXPECT_EQ(g_qlog_hook.load(), nullptr);
        for (const int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // Everything the printer writes in one drain, as lines.
    std::vector<std::string> drain() {
        qvd::print_queued_queries();
        return read_lines();
    }
    std::vector<std::string> read_lines() {
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        std::vector<std::string> lines;
        std::istringstream in(text);
        // getline also returns a last piece that lacks its newline, so a line cut short is seen by
        // the tests and not silently lost.
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    uint64_t dropped() const { return qvd::query_lines_dropped() - dropped_before_; }
    int fds_[2] = {-1, -1};
    uint64_t dropped_before_ = 0;
};

TEST_F(DnsdQueryPrinter, EveryEntryOfManyThreadsIsPrintedOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 300;  // 2400 in all: fits the queue, so none is dropped
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, because the loop changes t while the threads
        // run. Names such as t3-17 are unique across threads.
        producers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                log_through_hook(entry("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    std::vector<std::string> lines;
    bool producing = true;
    // The first pass drains while the producers may still be running, then joins them; the next
    // passes collect the rest. An empty drain after the join ends the loop, so a lost line fails
    // the count below instead of looping forever.
    while (producing || lines.size() < kThreads * kEach) {
        const std::vector<std::string> more = drain();
        lines.insert(lines.end(), more.begin(), more.end());
        if (producing) {
            for (std::thread &p : producers) p.join();
            producing = false;
        } else if (more.empty()) {
            break;
        }
    }
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::string> distinct(lines.begin(), lines.end());
    // Equal sizes mean that no line was printed twice, and with the right count also that none is
    // missing.
    EXPECT_EQ(distinct.size(), lines.size());
    EXPECT_EQ(lines.front().rfind("2026-12-24T09:14:06Z 127.0.0.1 t", 0), 0u) << lines.front();
}

TEST_F(DnsdQueryPrinter, AFullQueueDropsAndCountsThem) {
    // Nothing is drained while these are offered, so the queue has to overflow.
    constexpr int kOffered = 5000;
    for (int i = 0; i < kOffered; ++i) log_through_hook(entry("n" + std::to_string(i)));
    const std::vector<std::string> lines = drain();
    ASSERT_GE(lines.size(), 1u);
    // The oldest entry survives, so a full queue turns away newcomers rather than overwriting what
    // it holds.
    EXPECT_EQ(lines[0], "2026-12-24T09:14:06Z 127.0.0.1 n0 A local");
    EXPECT_EQ(dropped(), static_cast<uint64_t>(kOffered) - lines.size());
    EXPECT_GT(dropped(), 0u);
    // The queue is free again.
    log_through_hook(entry("after"));
    EXPECT_EQ(drain(), (std::vector<std::string>{"2026-12-24T09:14:06Z 127.0.0.1 after A local"}));
}

// A reader that stops reading: the printer returns at once, drops what does
// not fit, and what the reader gets later is whole lines only.
TEST_F(DnsdQueryPrinter, AStalledReaderCostsLinesNotTime) {
    // The printer is stopped before the pipe is made smaller, and the restart takes a new base for
    // the drop count.
    qvd::finish_query_printer();
    start_with_pipe_size(4096);
    constexpr int kRounds = 40;
    constexpr int kEach = 1000;
    for (int round = 0; round < kRounds; ++round) {
        // A line has about 43 bytes, so a pipe of 4096 holds fewer than a hundred of them, against
        // 1000 offered in each round.
        for (int i = 0; i < kEach; ++i) log_through_hook(entry("s" + std::to_string(i)));
        qvd::print_queued_queries();  // would block here if it waited for the reader
    }
    EXPECT_GT(dropped(), 0u);
    // This read empties the pipe and so makes room for the final write when the printer is
    // finished.
    std::vector<std::string> lines = read_lines();
    EXPECT_FALSE(lines.empty());
    // The last try at exit writes what the emptied pipe takes, and counts
    // the rest: every line offered is either read or counted.
    const uint64_t dropped_in_all = qvd::finish_query_printer() - dropped_before_;
    const std::vector<std::string> last = read_lines();
    lines.insert(lines.end(), last.begin(), last.end());
    EXPECT_EQ(lines.size() + dropped_in_all, static_cast<uint64_t>(kRounds * kEach));
    // Both ends of each line are checked, so one that lost its head or its tail in a partial write
    // would be found.
    for (const std::string &line : lines)
        EXPECT_TRUE(line.rfind("2026-12-24T09:14:06Z 127.0.0.1 s", 0) == 0 &&
                    line.size() > 6 && line.compare(line.size() - 6, 6, " local") == 0)
            << line;
    qvd::start_query_printer(fds_[1]);  // for TearDown
}

TEST_F(DnsdQueryPrinter, AClosedReaderCountsEveryLineAsDropped) {
    close(fds_[0]);
    // The mark keeps TearDown from closing this number again, as it could belong to another
    // descriptor by then.
    fds_[0] = -1;
    for (int i = 0; i < 10; ++i) log_through_hook(entry("c" + std::to_string(i)));
    qvd::print_queued_queries();
    EXPECT_EQ(dropped(), 10u);
}

TEST_F(DnsdQueryPrinter, NamesCannotSplitOrForgeALine) {
    // The literal is split after \x7f because a hex escape takes every hex digit that follows and
    // would swallow the e. Blank, newline, backslash and DEL come out as their decimal codes in
    // three digits: 032, 010, 092 and 127. Escaping the blank keeps the fields countable.
    log_through_hook(entry("a b\nc\\d\x7f" "e.home.arpa", "TXT"));
    log_through_hook(entry("caf\xc3\xa9.home.arpa"));  // UTF-8 passes as it is
    log_through_hook(entry(""));                        // the root
    EXPECT_EQ(drain(), (std::vector<std::string>{
                           "2026-12-24T09:14:06Z 127.0.0.1 a\\032b\\010c\\092d\\127e.home.arpa TXT local",
                           "2026-12-24T09:14:06Z 127.0.0.1 caf\xc3\xa9.home.arpa A local",
                           "2026-12-24T09:14:06Z 127.0.0.1 . A local"}));
}

}  // namespace
