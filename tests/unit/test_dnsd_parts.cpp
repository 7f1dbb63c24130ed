// test_dnsd_parts.cpp - quorvane-dnsd's parts: the choice of upstreams and
// threads, and the --log-queries queue (many producers, a full queue, lines
// that a name cannot split).
#include "options.h"
#include "query_printer.h"

#include "dns_core.h"

#include <gtest/gtest.h>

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

TEST(DnsdUpstreams, OptionThenEnvironmentAreCheckedBeforeTheLoader) {
    struct row {
        const char *what;
        std::optional<std::string> option;
        bool no_forward;
        const char *env;
        bool ok;
        bool forward;
        std::optional<std::string> list;
    };
    const std::vector<row> rows = {
        {"unset: the loader's built-in resolvers", {}, false, nullptr, true, true, {}},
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
        ASSERT_EQ(qvd::choose_upstreams(opts, r.env, &choice, &error), r.ok) << error;
        if (!r.ok) {
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
            continue;
        }
        EXPECT_EQ(choice.forward, r.forward);
        EXPECT_EQ(choice.list, r.list);
    }
}

TEST(DnsdThreads, OptionOverEnvironmentOverAuto) {
    const int cpus = parse_thread_count("auto");
    ASSERT_GE(cpus, 1);
    options opts;
    int count = 0;
    std::string error;
    EXPECT_TRUE(qvd::choose_threads(opts, nullptr, &count, &error));
    EXPECT_EQ(count, cpus);
    EXPECT_TRUE(qvd::choose_threads(opts, "3", &count, &error));
    EXPECT_EQ(count, 3);
    opts.threads = "2";
    EXPECT_TRUE(qvd::choose_threads(opts, "3", &count, &error));
    EXPECT_EQ(count, 2);
    for (const char *bad : {"0", "65", "-1", "two", ""}) {
        opts.threads = bad;
        EXPECT_FALSE(qvd::choose_threads(opts, nullptr, &count, &error)) << bad;
    }
}

qlog_entry entry(const std::string &name, const char *type = "A") {
    qlog_entry e{};
    copy_text(e.time, sizeof e.time, "2026-12-24T09:14:06Z");
    copy_text(e.client, sizeof e.client, "127.0.0.1");
    copy_text(e.name, sizeof e.name, name.c_str());
    copy_text(e.type, sizeof e.type, type);
    copy_text(e.result, sizeof e.result, "local");
    return e;
}

// Everything the printer writes in one drain, as lines.
std::vector<std::string> drain() {
    char *text = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&text, &size);
    qvd::print_queued_queries(out);
    std::fclose(out);
    std::vector<std::string> lines;
    std::istringstream in(std::string(text, size));
    std::free(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void log_through_hook(const qlog_entry &e) {
    const qlog_hook hook = g_qlog_hook.load();
    ASSERT_NE(hook, nullptr);
    hook(e);
}

class DnsdQueryPrinter : public ::testing::Test {
protected:
    void SetUp() override {
        qvd::start_query_printer();
        drain();
    }
    void TearDown() override {
        qvd::stop_query_printer();
        EXPECT_EQ(g_qlog_hook.load(), nullptr);
    }
};

TEST_F(DnsdQueryPrinter, EveryEntryOfManyThreadsIsPrintedOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 300;  // 2400 in all: fits the queue, so none is dropped
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([t] {
            for (int i = 0; i < kEach; ++i)
                log_through_hook(entry("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    std::vector<std::string> lines;
    bool producing = true;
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
    EXPECT_EQ(distinct.size(), lines.size());
    EXPECT_EQ(lines.front().rfind("2026-12-24T09:14:06Z 127.0.0.1 t", 0), 0u) << lines.front();
}

TEST_F(DnsdQueryPrinter, AFullQueueDropsAndSaysHowMany) {
    constexpr int kOffered = 5000;
    for (int i = 0; i < kOffered; ++i) log_through_hook(entry("n" + std::to_string(i)));
    const std::vector<std::string> lines = drain();
    ASSERT_GE(lines.size(), 2u);
    const size_t printed = lines.size() - 1;
    EXPECT_EQ(lines[0], "2026-12-24T09:14:06Z 127.0.0.1 n0 A local");
    EXPECT_EQ(lines.back(), "quorvane-dnsd: " + std::to_string(kOffered - printed) +
                                " queries not printed (output too slow)");
    // The queue is free again.
    log_through_hook(entry("after"));
    EXPECT_EQ(drain(), (std::vector<std::string>{"2026-12-24T09:14:06Z 127.0.0.1 after A local"}));
}

TEST_F(DnsdQueryPrinter, NamesCannotSplitOrForgeALine) {
    log_through_hook(entry("a b\nc\\d\x7f" "e.home.arpa", "TXT"));
    log_through_hook(entry("caf\xc3\xa9.home.arpa"));  // UTF-8 passes as it is
    log_through_hook(entry(""));                        // the root
    EXPECT_EQ(drain(), (std::vector<std::string>{
                           "2026-12-24T09:14:06Z 127.0.0.1 a\\032b\\010c\\092d\\127e.home.arpa TXT local",
                           "2026-12-24T09:14:06Z 127.0.0.1 caf\xc3\xa9.home.arpa A local",
                           "2026-12-24T09:14:06Z 127.0.0.1 . A local"}));
}

}  // namespace
