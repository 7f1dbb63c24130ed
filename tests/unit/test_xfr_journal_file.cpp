// test_xfr_journal_file.cpp - the IXFR journal kept in the state directory:
// its form read back whole, every damaged or foreign file refused, the
// bounds, and IXFR from a serial served before a restart.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "serial_state.h"
#include "server_util.h"
#include "sha256.h"
#include "test_util.h"
#include "xfr_journal_file.h"
#include "xfr_policy.h"
#include "zone_builder.h"
#include "zone_serial.h"

namespace {

using qv_test::stderr_lines_of;

void set_table(const char *domain, const std::vector<qv_test::zone_line> &records) {
    g_default_ttl.store(300);
    qv_test::set_zone(records, domain);
}

qv_test::zone_line rec(const char *name, const char *value) {
    return {name, kTypeA, value, "", 60};
}

std::vector<qv_test::zone_line> many_names(int n) {
    std::vector<qv_test::zone_line> out;
    for (int i = 0; i < n; ++i) {
        const std::string name = "host-" + std::to_string(i);
        out.push_back({name, kTypeA, "192.0.2.9", "", 60});
    }
    return out;
}

// The journal after a start at 10 and two changes (an update at 11, an
// addition at 12), as the journal holds it.
journal_image edited_journal() {
    journal_clear();
    set_table("home.arpa", {rec("a", "192.0.2.1"), rec("b", "192.0.2.2")});
    journal_publish(build_zone_view(10, {}), false);
    set_table("home.arpa", {rec("a", "192.0.2.1"), rec("b", "192.0.2.22")});
    journal_publish(build_zone_view(11, {}), true);
    set_table("home.arpa", {rec("a", "192.0.2.1"), rec("b", "192.0.2.22"), rec("c", "192.0.2.3")});
    journal_publish(build_zone_view(12, {}), true);
    return journal_snapshot();
}

std::string encoded(const journal_image &j) {
    std::string out;
    EXPECT_TRUE(encode_journal_file(j, out));
    return out;
}

bool decodes(const std::string &file, journal_image *out = nullptr) {
    journal_image j;
    const bool ok = decode_journal_file(reinterpret_cast<const uint8_t *>(file.data()),
                                        file.size(), j);
    if (out != nullptr) *out = j;
    return ok;
}

uint32_t soa_serial_of(const wire_rr &soa) { return wire_soa_serial(soa); }

TEST(JournalFile, ReadsBackWhatWasWrittenAndServesIxfrFromIt) {
    const journal_image j = edited_journal();
    ASSERT_EQ(j.changes.size(), 2u);
    const std::string file = encoded(j);
    EXPECT_LE(file.size(), kJournalFileMax);
    journal_image back;
    ASSERT_TRUE(decodes(file, &back));
    EXPECT_EQ(back.view->serial, 12u);
    EXPECT_EQ(back.view->soa, j.view->soa);
    EXPECT_EQ(back.view->records, j.view->records);
    ASSERT_EQ(back.changes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back.changes[i]->from_soa, j.changes[i]->from_soa);
        EXPECT_EQ(back.changes[i]->to_soa, j.changes[i]->to_soa);
        EXPECT_EQ(back.changes[i]->removed, j.changes[i]->removed);
        EXPECT_EQ(back.changes[i]->added, j.changes[i]->added);
    }
    EXPECT_EQ(encoded(back), file);  // one form for one journal

    journal_clear();
    journal_restore(back);
    EXPECT_EQ(journal_size(), 2u);
    const transfer_plan plan = plan_transfer(true, 10);
    ASSERT_EQ(plan.kind, transfer_plan::form::incremental);
    ASSERT_EQ(plan.changes.size(), 2u);
    EXPECT_EQ(soa_serial_of(plan.changes[1]->to_soa), 12u);
    EXPECT_EQ(plan_transfer(true, 11).changes.size(), 1u);
    EXPECT_EQ(plan_transfer(true, 9).kind, transfer_plan::form::full);

    // A journal with no change yet (the first start) reads back too.
    journal_image fresh{j.view, {}};
    ASSERT_TRUE(decodes(encoded(fresh), &back));
    EXPECT_TRUE(back.changes.empty());
    EXPECT_EQ(back.view->records, j.view->records);
}

// A file cut anywhere, grown, with any one byte changed, or of other
// contents altogether is no journal.
TEST(JournalFile, CutGrownAlteredOrForeignBytesAreRefused) {
    const std::string file = encoded(edited_journal());
    ASSERT_TRUE(decodes(file));
    for (size_t len = 0; len < file.size(); ++len) EXPECT_FALSE(decodes(file.substr(0, len))) << len;
    EXPECT_FALSE(decodes(file + '\0'));
    for (size_t at = 0; at < file.size(); ++at) {
        std::string altered = file;
        altered[at] = static_cast<char>(altered[at] ^ 0x20);
        EXPECT_FALSE(decodes(altered)) << at;
    }
    std::string noise(3000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919u) >> 3);
    for (const std::string &foreign : {std::string("2026092405\n"), noise, std::string(4096, '\0'),
                                       "QVJOURNL" + noise})
        EXPECT_FALSE(decodes(foreign));
}

// Contents whose framing and checksum hold but that no journal holds.
TEST(JournalFile, WellFramedButImpossibleContentsAreRefused) {
    const journal_image good = edited_journal();
    const auto change_like = [&](const journal_change &c) {
        return std::make_shared<journal_change>(c);
    };
    const wire_rr &a_record = good.view->records.back();
    std::vector<std::pair<const char *, journal_image>> rows;
    {
        journal_image j = good;  // a chain of SOAs with a gap
        auto c = change_like(*good.changes[1]);
        c->from_soa = wire_soa_with_serial(c->from_soa, 99);
        j.changes[1] = c;
        rows.push_back({"SOA chain broken", j});
    }
    {
        journal_image j = good;  // the last change ends elsewhere than the view
        auto view = std::make_shared<zone_view>(*good.view);
        view->soa = wire_soa_with_serial(view->soa, 13);
        view->serial = 13;
        j.view = view;
        rows.push_back({"view after the last change", j});
    }
    {
        journal_image j = good;  // an SOA of another zone in a change
        set_table("other.arpa", {});
        auto c = change_like(*good.changes[0]);
        c->from_soa = wire_soa_with_serial(build_zone_view(10, {})->soa, 10);
        j.changes[0] = c;
        rows.push_back({"change of another zone", j});
    }
    {
        journal_image j = good;  // an owner through a compression pointer
        auto c = change_like(*good.changes[1]);
        wire_rr pointer = "\xC0\x0C";
        pointer.append(a_record.substr(a_record.size() - 14));  // TYPE CLASS TTL RDLENGTH RDATA
        c->added = {pointer};
        j.changes[1] = c;
        rows.push_back({"compressed owner", j});
    }
    {
        journal_image j = good;  // RDLENGTH says more than the record holds
        auto view = std::make_shared<zone_view>(*good.view);
        view->records.back().pop_back();
        j.view = view;
        rows.push_back({"record cut inside", j});
    }
    {
        journal_image j = good;  // the view's SOA is another type
        auto view = std::make_shared<zone_view>(*good.view);
        view->soa = a_record;
        j.view = view;
        rows.push_back({"no SOA", j});
    }
    {
        // More records in the changes than the view holds and one: the
        // journal's trim keeps no such thing. The view holds NS, a, b, c.
        journal_image j = good;
        auto c = change_like(*good.changes[1]);
        c->added.assign(6, a_record);
        c->removed.clear();
        j.changes = {c};
        rows.push_back({"changes larger than the zone", j});
        auto fits = change_like(*c);
        fits->added.assign(5, a_record);
        journal_image ok = good;
        ok.changes = {fits};
        EXPECT_TRUE(decodes(encoded(ok)));  // one fewer is a journal
    }
    for (const auto &[what, j] : rows) {
        SCOPED_TRACE(what);
        std::string file;
        ASSERT_TRUE(encode_journal_file(j, file));
        EXPECT_FALSE(decodes(file));
    }
}

// The journal's bounds hold in the file: at most kJournalMaxChanges changes,
// and a file with one more is refused.
TEST(JournalFile, BoundedAsTheJournalIs) {
    journal_clear();
    // 200 names: 64 changes of two records each stay under the zone's size.
    std::vector<qv_test::zone_line> big = many_names(200);
    set_table("home.arpa", big);
    journal_publish(build_zone_view(10, {}), false);
    for (uint32_t s = 11; s < 11 + 80; ++s) {
        big[0].value = (s % 2) ? "192.0.2.100" : "192.0.2.101";
        set_table("home.arpa", big);
        journal_publish(build_zone_view(s, {}), true);
    }
    const journal_image j = journal_snapshot();
    ASSERT_EQ(j.changes.size(), kJournalMaxChanges);
    const std::string file = encoded(j);
    EXPECT_LE(file.size(), kJournalFileMax);
    journal_image back;
    ASSERT_TRUE(decodes(file, &back));
    EXPECT_EQ(back.changes.size(), kJournalMaxChanges);

    // One more change than the journal keeps: no writer of ours made it.
    journal_image over = j;
    over.changes.insert(over.changes.begin(), std::make_shared<journal_change>(journal_change{
        wire_soa_with_serial(j.view->soa, wire_soa_serial(j.changes.front()->from_soa) - 1),
        j.changes.front()->from_soa, {}, {}}));
    std::string refused;
    EXPECT_FALSE(encode_journal_file(over, refused));
    EXPECT_TRUE(refused.empty());
    auto view = std::make_shared<zone_view>(*j.view);
    view->records.resize(kJournalViewMaxRecords + 1, view->records.back());
    EXPECT_FALSE(encode_journal_file({view, {}}, refused));
}

class JournalInStateDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        state_ = dir_.path();
    }
    std::string file() const { return state_ + "/" + kJournalStateName; }
    qv_test::temp_dir dir_;
    std::string state_;
};

TEST_F(JournalInStateDir, PutBackOnlyForItsZoneAndTheSerialServedLast) {
    edited_journal();  // ends at 12 in home.arpa
    std::vector<std::string> said = stderr_lines_of([&] { save_journal_file(state_.c_str()); });
    EXPECT_TRUE(said.empty());
    const std::string saved = qv_test::read_file(file());
    ASSERT_TRUE(decodes(saved));
    set_table("home.arpa", {rec("a", "192.0.2.1"), rec("c", "192.0.2.3")});  // b went meanwhile
    const auto now = build_zone_view(13, {});
    const std::string ignored = "; ignored, so secondaries get full transfers";

    struct row {
        const char *what;
        std::string contents;  // "" for no file
        uint32_t served;
        std::string told;  // "" for silence
    };
    std::string big = saved;
    big.resize(kJournalFileMax + 1);
    const row rows[] = {
        {"no file yet", "", 12, ""},
        {"cut short", saved.substr(0, saved.size() / 2), 12,
         "quorvane-dns: journal file '" + file() + "' is cut short or no journal" + ignored},
        {"larger than any journal", big, 12,
         "quorvane-dns: cannot read journal file '" + file() + "' (File too large)" + ignored},
        {"another serial", saved, 11,
         "quorvane-dns: journal file '" + file() + "' ends at serial 12, not at 11 served last" +
             ignored},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(file().c_str());
        if (!r.contents.empty()) qv_test::write_file(file(), r.contents);
        journal_clear();
        said = stderr_lines_of([&] { EXPECT_FALSE(restore_journal_file(state_.c_str(), r.served, *now)); });
        EXPECT_EQ(said, r.told.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.told});
        EXPECT_FALSE(journal_current());  // the journal is left alone
    }

    qv_test::write_file(file(), saved);
    set_table("other.arpa", {rec("a", "192.0.2.1")});
    said = stderr_lines_of([&] {
        EXPECT_FALSE(restore_journal_file(state_.c_str(), 12, *build_zone_view(13, {})));
    });
    EXPECT_EQ(said, std::vector<std::string>{"quorvane-dns: journal file '" + file() +
                                             "' is of another zone" + ignored});

    // Its own zone at the serial served last: the start is one more change.
    said = stderr_lines_of([&] { EXPECT_TRUE(restore_journal_file(state_.c_str(), 12, *now)); });
    EXPECT_TRUE(said.empty());
    journal_publish(now, true);
    EXPECT_EQ(journal_size(), 3u);
    const transfer_plan plan = plan_transfer(true, 10);
    ASSERT_EQ(plan.kind, transfer_plan::form::incremental);
    ASSERT_EQ(plan.changes.size(), 3u);
    EXPECT_EQ(plan.changes[2]->removed.size(), 1u);  // b
    EXPECT_TRUE(plan.changes[2]->added.empty());

    // A save that cannot be made is told once for a run of the same failure.
    const std::string gone = dir_.file("gone");
    said = stderr_lines_of([&] {
        save_journal_file(gone.c_str());
        save_journal_file(gone.c_str());
    });
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "quorvane-dns: cannot save the journal in state file '" + gone +
                           "/journal' (No such file or directory); a restart sends full transfers");
}

// The server's own life: a secondary at any serial served before a restart
// gets the incremental form after it, with the edit made while the server
// was down as the last change; without a state directory, the full form.
TEST_F(JournalInStateDir, IxfrFromBeforeARestartOfTheServer) {
    const std::string path = dir_.file("zone.txt");
    const std::string state_dir = dir_.file("state");
    ASSERT_EQ(mkdir(state_dir.c_str(), 0700), 0);
    qv_test::write_file(path, "www A 192.0.2.1\n");
    ASSERT_EQ(dns_set_option("transfer-allow", "127.0.0.1"), 0);
    ASSERT_EQ(dns_set_option("state-dir", state_dir.c_str()), 0);
    const int port = qv_test::free_port();
    auto restart = [&] {
        dns_server_stop();
        dns_shutdown();
        {
            exclusive_guard writers(g_zone_write_mutex);
            transfers_forget_served();  // as a new process
        }
        ASSERT_EQ(dns_init(path.c_str(), "home.arpa", 60), 0);
        ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    };
    ASSERT_EQ(dns_init(path.c_str(), "home.arpa", 60), 0);
    ASSERT_EQ(dns_server_start("127.0.0.1", port), 0);
    const uint32_t first = g_zone_serial.load();
    ASSERT_EQ(dns_zone_add("a", "192.0.2.2", nullptr), 0);
    ASSERT_EQ(dns_zone_add("b", "192.0.2.3", nullptr), 0);
    EXPECT_EQ(g_zone_serial.load(), first + 2);

    dns_server_stop();
    qv_test::write_file(path, qv_test::read_file(path) + "byhand A 192.0.2.4\n");
    std::vector<std::string> said = stderr_lines_of(restart);
    EXPECT_TRUE(said.empty()) << said.front();
    EXPECT_EQ(g_zone_serial.load(), first + 3);
    for (uint32_t from = first; from <= first + 2; ++from) {
        const transfer_plan plan = plan_transfer(true, from);
        ASSERT_EQ(plan.kind, transfer_plan::form::incremental) << from;
        EXPECT_EQ(plan.changes.size(), first + 3 - from);
        EXPECT_EQ(plan.changes.back()->added.size(), 1u);  // byhand, the edit made while down
        EXPECT_TRUE(plan.changes.back()->removed.empty());
    }
    journal_image on_disk;
    ASSERT_TRUE(decodes(qv_test::read_file(state_dir + "/journal"), &on_disk));
    EXPECT_EQ(on_disk.view->serial, first + 3);

    // A crash between the serial's save and the journal's: the journal ends
    // one serial short, so it is no guide and the full form goes out.
    dns_server_stop();
    ASSERT_EQ(save_serial_state(state_dir.c_str(), first + 4), 0);
    said = stderr_lines_of(restart);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("not at " + std::to_string(first + 4) + " served last"),
              std::string::npos);
    EXPECT_EQ(g_zone_serial.load(), first + 5);
    EXPECT_EQ(plan_transfer(true, first + 3).kind, transfer_plan::form::full);
    EXPECT_EQ(journal_size(), 0u);
    ASSERT_EQ(dns_zone_add("c", "192.0.2.5", nullptr), 0);  // and it fills again
    restart();
    EXPECT_EQ(plan_transfer(true, first + 5).kind, transfer_plan::form::incremental);

    // Without a state directory nothing is kept: the full form.
    dns_server_stop();
    ASSERT_EQ(dns_set_option("state-dir", nullptr), 0);
    restart();
    EXPECT_EQ(journal_size(), 0u);
    EXPECT_EQ(plan_transfer(true, g_zone_serial.load() - 1).kind, transfer_plan::form::full);
    dns_server_stop();
    dns_shutdown();
    ASSERT_EQ(dns_set_option("transfer-allow", nullptr), 0);
}

}  // namespace
