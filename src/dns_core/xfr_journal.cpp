// xfr_journal.cpp - the view that transfers send and the journal of recent
// changes that IXFR answers from (RFC 1995).
#include "xfr_journal_file.h"
#include "xfr_zone.h"
#include "zone_serial.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace {

// Holds the current view and a queue of differences between successive views, oldest first, behind
// one mutex. journal_publish compares an incoming view with the one it replaces and queues the
// result, then trims from the old end. plan_transfer reads the same state to choose the whole
// view, the SOA alone or a run of changes. Views and changes are shared as pointers to const, so a
// plan or snapshot stays valid after the lock is released and the journal moves on.
struct journal_state {
    qv_mutex mutex;
    std::shared_ptr<const zone_view> current GUARDED_BY(mutex);
    std::deque<std::shared_ptr<const journal_change>> changes GUARDED_BY(mutex);
    // Must equal the sum of held_by over the queue, so code that alters the queue adjusts this
    // under the same lock.
    size_t records_held GUARDED_BY(mutex) = 0;  // removed and added records in all changes
};
never_destroyed<journal_state> g_journal_storage;
journal_state &g_journal = g_journal_storage.get();

// The records of a not in b, in a's order.
std::vector<wire_rr> missing_from(const std::vector<wire_rr> &a, const std::vector<wire_rr> &b) {
    // Whole records are compared byte for byte, so a changed TTL yields one removed and one added
    // record. The set's views point into b, which must stay unchanged meanwhile.
    const std::unordered_set<std::string_view> in_b(b.begin(), b.end());
    std::vector<wire_rr> out;
    for (const wire_rr &rr : a) {
        if (in_b.count(rr) == 0) out.push_back(rr);
    }
    return out;
}

size_t held_by(const journal_change &c) { return c.removed.size() + c.added.size(); }

// A journal that holds more than the zone costs a client more than the
// zone itself would: the oldest changes go first (and beyond 64 in any case).
void trim_journal(journal_state &j) REQUIRES(j.mutex) {
    // The extra one counts the SOA. With 10 records the limit is 11: changes holding 5, 4 and 4
    // make 13, so the oldest goes and 8 remain. Dropping only from the front leaves the chain
    // unbroken.
    const size_t zone_size = j.current ? j.current->records.size() + 1 : 0;
    while (!j.changes.empty() &&
           (j.changes.size() > kJournalMaxChanges || j.records_held > zone_size)) {
        j.records_held -= held_by(*j.changes.front());
        j.changes.pop_front();
    }
}

}  // namespace

void journal_publish(std::shared_ptr<const zone_view> view, bool keep_history) {
    exclusive_guard lock(g_journal.mutex);
    if (keep_history && g_journal.current && view) {
        auto change = std::make_shared<journal_change>();
        change->from_soa = g_journal.current->soa;
        change->to_soa = view->soa;
        change->removed = missing_from(g_journal.current->records, view->records);
        change->added = missing_from(view->records, g_journal.current->records);
        // Counted before the move below empties the pointer.
        g_journal.records_held += held_by(*change);
        g_journal.changes.push_back(std::move(change));
    } else {
        g_journal.changes.clear();
        g_journal.records_held = 0;
    }
    g_journal.current = std::move(view);
    // Runs after the swap because the limit depends on the new view's size.
    trim_journal(g_journal);
    if (g_journal.current) g_zone_serial.store(g_journal.current->serial, std::memory_order_relaxed);
}

// Leaves g_zone_serial as it was.
void journal_clear() {
    exclusive_guard lock(g_journal.mutex);
    g_journal.current.reset();
    g_journal.changes.clear();
    g_journal.records_held = 0;
}

journal_image journal_snapshot() {
    exclusive_guard lock(g_journal.mutex);
    return {g_journal.current, {g_journal.changes.begin(), g_journal.changes.end()}};
}

void journal_restore(journal_image j) {
    exclusive_guard lock(g_journal.mutex);
    g_journal.current = std::move(j.view);
    g_journal.changes.assign(j.changes.begin(), j.changes.end());
    g_journal.records_held = 0;
    // Recounted from scratch, since the image carries no total and the trim relies on it.
    for (const auto &c : g_journal.changes) g_journal.records_held += held_by(*c);
    trim_journal(g_journal);
}

std::shared_ptr<const zone_view> journal_current() {
    exclusive_guard lock(g_journal.mutex);
    return g_journal.current;
}

size_t journal_size() {
    exclusive_guard lock(g_journal.mutex);
    return g_journal.changes.size();
}

transfer_plan plan_transfer(bool ixfr, uint32_t client_serial) {
    exclusive_guard lock(g_journal.mutex);
    transfer_plan plan;
    if (!g_journal.current) return plan;
    plan.view = g_journal.current;
    // The fallback for an IXFR whose serial no queued change starts from.
    plan.kind = transfer_plan::form::full;
    if (!ixfr) return plan;
    const uint32_t serial = plan.view->serial;
    // RFC 1995 section 2: a client as new as the server gets the SOA alone.
    if (client_serial == serial || serial_greater(client_serial, serial)) {
        plan.kind = transfer_plan::form::soa_only;
        return plan;
    }
    const auto from = std::find_if(g_journal.changes.begin(), g_journal.changes.end(),
                                   [&](const std::shared_ptr<const journal_change> &c) {
                                       return wire_soa_serial(c->from_soa) == client_serial;
                                   });
    if (from == g_journal.changes.end()) return plan;
    plan.kind = transfer_plan::form::incremental;
    // With changes 5 to 6, 6 to 7 and 7 to 8, a client at 6 gets the last two.
    plan.changes.assign(from, g_journal.changes.end());
    return plan;
}
