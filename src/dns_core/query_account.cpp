// query_account.cpp - the query counters: one slot per counting thread,
// the one accounting point, and the snapshot the reports read.
#include "query_account.h"

#include <atomic>

namespace {

// A slot's counters, each a relaxed atomic so that a reader on another
// thread never races with the owner's writes.
// The counters every query touches come first, on the slot's first lines.
struct alignas(64) count_slot {
    // Set while a live thread holds the slot. Clearing the counters leaves it alone, and the
    // overflow slot never uses it.
    std::atomic<bool> owned{false};
    std::atomic<uint64_t> stats[kStatCounters]{};
    std::atomic<uint64_t> by_rcode[kRcodeCounters]{};
    std::atomic<uint64_t> by_qtype[kQtypeCounters]{};
    std::atomic<uint64_t> by_transport[kQueryTransports]{};
    std::atomic<uint64_t> by_source[kAnswerSources]{};
};

// Enough for every serving thread (at most 64 UDP workers, 64 TCP loops and
// the forwarder) and the host's; beyond that threads share the overflow.
constexpr size_t kCountSlots = 160;
// Trivially destructible state only: threads may count during exit.
count_slot g_slots[kCountSlots];
// Can have several writers at once, so it needs the atomic add that an owned slot avoids.
count_slot g_overflow;

// Owns a slot for the life of the thread that counts; the counts stay in it
// for the next owner to add to, so the sums never lose them.
class slot_claim {
public:
    // Takes the first free slot. The relaxed load skips taken slots without attempting a write on
    // their line. The acquire exchange pairs with the release in the destructor, so the new owner
    // continues from the last owner's final counts. With every slot taken, slot_ stays null.
    slot_claim() noexcept {
        for (size_t i = 0; i < kCountSlots; ++i) {
            // Set afresh on each pass, because a failed exchange overwrites it with true.
            bool expected = false;
            if (!g_slots[i].owned.load(std::memory_order_relaxed) &&
                g_slots[i].owned.compare_exchange_strong(expected, true,
                                                         std::memory_order_acquire)) {
                slot_ = &g_slots[i];
                return;
            }
        }
    }
    ~slot_claim() {
        // Release: the next owner's plain updates come after this thread's.
        if (slot_ != nullptr) slot_->owned.store(false, std::memory_order_release);
    }
    // A copy would release the same slot twice and could let two threads own it.
    slot_claim(const slot_claim &) = delete;
    slot_claim &operator=(const slot_claim &) = delete;
    count_slot *slot() const noexcept { return slot_; }

private:
    count_slot *slot_ = nullptr;
};

// The owner alone writes its slot: a plain add, no locked instruction.
inline void add_owned(std::atomic<uint64_t> &counter) noexcept {
    // The load and the store are separate steps, so this is right for a single writer only. Two
    // threads that both read 7 would both store 8, and one count would be lost.
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

inline void add_shared(std::atomic<uint64_t> &counter) noexcept {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Gives the position in kCountedQtypes: qtype 15 (MX) gives 5. An unlisted qtype gives the table's
// size, 18, which is the "other" counter.
size_t qtype_index(uint16_t qtype) noexcept {
    for (size_t i = 0; i < kCountedQtypes.size(); ++i) {
        if (kCountedQtypes[i].code == qtype) return i;
    }
    return kCountedQtypes.size();
}

// RCODEs 0 to 16 map to themselves. Both -1 and anything from 17 up go to the last counter, so the
// index stays inside by_rcode.
size_t rcode_index(int16_t rcode) noexcept {
    if (rcode < 0 || static_cast<size_t>(rcode) >= kNoReplyCounter) return kNoReplyCounter;
    return static_cast<size_t>(rcode);
}

// The caller picks Add by who may write the slot: add_owned for the thread's own, add_shared for
// the overflow. The flags are independent, so one query can raise several statistics. The RCODE,
// transport and source counts rise once on every call, the qtype count only together with
// queries_total.
template <void (*Add)(std::atomic<uint64_t> &)>
void count_into(count_slot &slot, const query_account &a, query_transport transport) noexcept {
    const auto stat = [&slot](stat_index i) -> std::atomic<uint64_t> & {
        return slot.stats[static_cast<size_t>(i)];
    };
    if (a.question) Add(stat(stat_index::queries_total));
    if (a.local) Add(stat(stat_index::queries_local));
    if (a.nxdomain) Add(stat(stat_index::nxdomain));
    if (a.failure) Add(stat(stat_index::failures));
    if (a.cache_hit) Add(stat(stat_index::cache_hits));
    if (a.forwarded) Add(stat(stat_index::forwarded));
    Add(slot.by_rcode[rcode_index(a.rcode)]);
    if (a.question) Add(slot.by_qtype[qtype_index(a.qtype)]);
    // The enum value is the index, unchecked: a new transport or source needs its array size
    // constant raised as well.
    Add(slot.by_transport[static_cast<size_t>(transport)]);
    Add(slot.by_source[static_cast<size_t>(a.source)]);
}

// The order goes straight to the loads, so it must be one that a load accepts. Slots are read one
// after another, so counts made during the walk may or may not be included.
uint64_t sum_of(stat_index index, std::memory_order order) noexcept {
    const auto i = static_cast<size_t>(index);
    uint64_t sum = g_overflow.stats[i].load(order);
    for (const count_slot &slot : g_slots) sum += slot.stats[i].load(order);
    return sum;
}

// Adds to what out already holds, so out must start at zero. The statistics counters are left to
// sum_of.
void sum_slot(const count_slot &slot, query_counters &out) noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    for (size_t i = 0; i < kRcodeCounters; ++i) out.by_rcode[i] += slot.by_rcode[i].load(relaxed);
    for (size_t i = 0; i < kQtypeCounters; ++i) out.by_qtype[i] += slot.by_qtype[i].load(relaxed);
    for (size_t i = 0; i < kQueryTransports; ++i)
        out.by_transport[i] += slot.by_transport[i].load(relaxed);
    for (size_t i = 0; i < kAnswerSources; ++i) out.by_source[i] += slot.by_source[i].load(relaxed);
}

// Needs the slot's owner idle: an add_owned caught between its load and store would write the old
// count back.
void clear_slot(count_slot &slot) noexcept {
    for (auto &c : slot.stats) c.store(0, std::memory_order_relaxed);
    for (auto &c : slot.by_rcode) c.store(0, std::memory_order_relaxed);
    for (auto &c : slot.by_qtype) c.store(0, std::memory_order_relaxed);
    for (auto &c : slot.by_transport) c.store(0, std::memory_order_relaxed);
    for (auto &c : slot.by_source) c.store(0, std::memory_order_relaxed);
}

}  // namespace

uint64_t query_stat::load(std::memory_order order) const noexcept { return sum_of(index_, order); }

// Puts the whole value in the overflow slot and zero elsewhere, so that the sum equals it. With
// slots at 3 and 4 and the overflow at 1, store(10) leaves 0, 0 and 10.
void query_stat::store(uint64_t value, std::memory_order order) noexcept {
    const auto i = static_cast<size_t>(index_);
    for (count_slot &slot : g_slots) slot.stats[i].store(0, order);
    g_overflow.stats[i].store(value, order);
}

void account_query(const query_account &a, query_transport transport) noexcept {
    // Built at the thread's first count and destroyed at its exit, so the search for a slot runs
    // once per thread. A thread that found none keeps using the overflow, even if a slot is freed
    // later.
    thread_local slot_claim claim;
    if (count_slot *slot = claim.slot()) {
        count_into<add_owned>(*slot, a, transport);
    } else {
        count_into<add_shared>(g_overflow, a, transport);
    }
}

query_account forward_end_account(uint16_t qtype, const uint8_t *reply, int32_t reply_len,
                                  bool answered) noexcept {
    query_account a;
    a.question = true;
    a.qtype = qtype;
    // The length check keeps the read of bytes 2 and 3 inside the reply. The low four bits of that
    // flags word are the RCODE: 0x8183 gives 3, NXDOMAIN. Without a full header, rcode stays -1
    // and counts as no reply. The nxdomain flag is not set here, so such a reply shows in by_rcode
    // alone.
    if (reply != nullptr && reply_len >= kHeaderLen)
        a.rcode = static_cast<int16_t>(read_u16(reply + 2) & 0x000F);
    a.source = answered ? answer_source::upstream : answer_source::error;
    a.forwarded = answered;
    a.failure = !answered;
    return a;
}

query_counters query_counters_snapshot() noexcept {
    constexpr auto relaxed = std::memory_order_relaxed;
    query_counters out;
    out.queries_total = sum_of(stat_index::queries_total, relaxed);
    out.queries_local = sum_of(stat_index::queries_local, relaxed);
    out.forwarded = sum_of(stat_index::forwarded, relaxed);
    out.cache_hits = sum_of(stat_index::cache_hits, relaxed);
    out.nxdomain = sum_of(stat_index::nxdomain, relaxed);
    out.failures = sum_of(stat_index::failures, relaxed);
    // A second pass, after the totals: a query counted in between can appear in by_qtype but not
    // in queries_total.
    for (const count_slot &slot : g_slots) sum_slot(slot, out);
    sum_slot(g_overflow, out);
    return out;
}

void reset_query_counts_for_tests() noexcept {
    for (count_slot &slot : g_slots) clear_slot(slot);
    clear_slot(g_overflow);
}

std::string_view rcode_counter_name(size_t index) noexcept {
    // Ordered by counter index: 16 is BADVERS and 17, kNoReplyCounter, is "none".
    static constexpr std::string_view kNames[kRcodeCounters] = {
        "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
        "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH",  "NOTZONE", "DSOTYPENI",
        "RCODE12", "RCODE13", "RCODE14", "RCODE15",  "BADVERS", "none"};
    return index < kRcodeCounters ? kNames[index] : std::string_view{};
}

std::string_view transport_name(query_transport transport) noexcept {
    switch (transport) {
    case query_transport::udp:
        return "udp";
    case query_transport::tcp:
        return "tcp";
    case query_transport::engine:
        return "engine";
    }
    // Reached only by a value outside the enumerators, which gets an empty name.
    return {};
}

std::string_view answer_source_name(answer_source source) noexcept {
    switch (source) {
    case answer_source::zone:
        return "zone";
    case answer_source::cache:
        return "cache";
    case answer_source::upstream:
        return "upstream";
    case answer_source::refused:
        return "refused";
    case answer_source::error:
        return "error";
    }
    return {};
}
