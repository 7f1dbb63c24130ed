// xfr_zone.h - what a zone transfer carries: the zone as the query path
// serves it to a public client, in wire form, a journal of recent changes
// for IXFR (RFC 1995), and the builder that splits a transfer into messages
// (RFC 5936 section 2.2).
#pragma once

#include "dns_core.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One resource record in wire form with an uncompressed owner: what a
// transfer sends, and what the journal compares.
using wire_rr = std::string;

struct zone_view {
    uint32_t serial = 0;
    wire_rr soa;                   // the apex SOA under this serial
    std::vector<wire_rr> records;  // the apex NS RRset, then the table's data
};

// The zone as a public client is served it, under serial: the apex SOA and
// NS RRset (ns_names, absolute names; ns1.<domain> when empty), then for
// each name of the table in table order, with lower-case owners key.<domain>
// ("@" the domain itself): a CNAME alone when the name has one (never at the
// apex), else its A RRset (the public addresses, never the internal ones)
// and its AAAA RRset, as the published view of the zone (zone_view.h) holds
// them. Records the query path would not serve (a value that is no address,
// a name or target without a wire form, other types) are left out. Takes no
// lock.
std::shared_ptr<const zone_view> build_zone_view(uint32_t serial,
                                                 const std::vector<std::string> &ns_names);

// The serial field of a wire SOA record written by build_zone_view.
uint32_t wire_soa_serial(const wire_rr &soa);
wire_rr wire_soa_with_serial(const wire_rr &soa, uint32_t serial);

// ---------------------------------------------------------------------------
// Journal (xfr_journal.cpp): the published view and the changes that led to
// it. Guarded by a mutex of its own; transfers hold what they send through
// shared pointers, so a change never waits for a transfer.
// ---------------------------------------------------------------------------
// At most this many changes are kept; older ones are dropped first, and so
// are changes once they hold more records than the zone.
inline constexpr size_t kJournalMaxChanges = 64;

struct journal_change {
    wire_rr from_soa;  // the SOA before the change
    wire_rr to_soa;    // after it
    std::vector<wire_rr> removed;
    std::vector<wire_rr> added;
};

// Makes view the one transfers send and its serial the served one. With
// keep_history, the difference from the previous view is added to the
// journal; without, the journal starts empty (a load, a start).
void journal_publish(std::shared_ptr<const zone_view> view, bool keep_history);
// Drops the view and the journal (server stop, transfers off).
void journal_clear();
std::shared_ptr<const zone_view> journal_current();
size_t journal_size();

// What one transfer request is answered with, decided under the journal lock.
struct transfer_plan {
    enum class form : uint8_t { none, soa_only, incremental, full } kind = form::none;
    std::shared_ptr<const zone_view> view;
    std::vector<std::shared_ptr<const journal_change>> changes;  // incremental only
};
// AXFR: the full zone. IXFR with the client's serial: one SOA when it is
// current (or newer), the incremental form when the journal reaches back to
// it, otherwise the full zone (RFC 1995 section 2). none: nothing published.
transfer_plan plan_transfer(bool ixfr, uint32_t client_serial);

// ---------------------------------------------------------------------------
// Stream builder (xfr_stream.cpp)
// ---------------------------------------------------------------------------
// Splits a plan into messages of at most cap bytes (4096) and never splits
// a record: the first message echoes the question, every message copies the
// ID and RD and sets QR and AA. reserve bytes are left free in every message
// for a TSIG record. The records go in RFC order: SOA, NS, data, SOA for the
// full form; SOA, then per change old SOA, removed, new SOA, added, then SOA
// for the incremental form (RFC 1995 section 4).
class transfer_stream {
public:
    transfer_stream(transfer_plan plan, const uint8_t *query, int32_t question_end,
                    int32_t reserve);
    // Writes the next message into out; its length, 0 when the stream is
    // done, -1 when a record cannot fit (never for the zone's records).
    int32_t next_message(uint8_t *out, int32_t cap);
    bool done() const { return next_ >= order_.size(); }
    // Messages written so far.
    int32_t messages() const { return messages_; }

private:
    transfer_plan plan_;
    std::vector<const wire_rr *> order_;
    size_t next_ = 0;
    std::string question_;
    uint16_t id_ = 0;
    uint16_t rd_ = 0;
    int32_t reserve_ = 0;
    int32_t messages_ = 0;
};

// The serial of the client's SOA in an IXFR request's authority section
// (RFC 1995 section 3), read with every bound checked. false when there is
// none or it does not read.
bool ixfr_request_serial(const uint8_t *msg, int32_t len, int32_t question_end,
                         uint32_t *serial);
