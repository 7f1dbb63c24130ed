// xfr_policy.h - who may transfer the zone, and how each transfer request is
// answered (RFC 5936 section 4.2 and RFC 1995), as one table of rules.
#pragma once

#include "ipv4_block.h"
#include "options.h"
#include "tsig.h"
#include "xfr_zone.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// What server start takes from the options for one run. Written before the
// serving threads start and only read while they run. Fixed capacities, the
// options' own, so that taking a copy cannot fail.
struct transfer_settings {
    bool on = false;  // transfer-allow is not "none"
    std::array<ipv4_block, kMaxTransferAllow> allow{};
    int32_t allow_count = 0;
    // Full names without the final dot; none: ns1.<domain>.
    std::array<std::array<char, kNameCap>, kMaxApexNs> ns_names{};
    int32_t ns_count = 0;
    bool key_required = false;  // a TSIG key is set
    // Where the highest serial served is kept ("" for nowhere but the zone
    // file), and how the next is chosen.
    std::array<char, kStateDirCap> state_dir{};
    serial_scheme scheme = serial_scheme::counter;
};
transfer_settings &xfr_settings();

bool transfer_source_allowed(const transfer_settings &s, uint32_t addr_host_order);

// The TSIG state of a request, as the verifier found it.
enum class request_tsig : uint8_t { none, valid, failed };

struct transfer_request {
    uint16_t qtype = 0;  // AXFR or IXFR
    bool over_tcp = false;
    bool name_is_zone = false;
    bool source_allowed = false;
    request_tsig tsig = request_tsig::none;
    bool slot_free = true;  // fewer than kMaxTransfers transfers run
};

enum class transfer_answer : uint8_t {
    refused,       // RCODE 5
    notimp,        // RCODE 4
    notauth,       // RCODE 9
    notauth_tsig,  // RCODE 9 with the TSIG error (RFC 8945 section 5.2)
    soa_only,      // the current SOA alone
    transfer,      // the AXFR or IXFR stream
};

// At most this many transfers run at once; more get REFUSED.
inline constexpr int kMaxTransfers = 4;

// One of the kMaxTransfers, held from the moment a request has passed every
// other rule until its stream ends: given back when its holder goes, so that
// neither a refusal nor memory that ran out keeps one. Any thread.
class transfer_slot {
public:
    transfer_slot() noexcept = default;
    transfer_slot(transfer_slot &&other) noexcept;
    transfer_slot &operator=(transfer_slot &&) = delete;
    ~transfer_slot();

    // Takes one unless one is held already; false when all are taken.
    bool take() noexcept;
    explicit operator bool() const noexcept { return held_; }

private:
    bool held_ = false;
};

// Slots held now (for tests and reports).
int transfers_running();

transfer_answer decide_transfer(bool transfers_on, bool key_required, const transfer_request &r);

// Whether a QTYPE asks for a zone transfer.
constexpr bool is_transfer_type(uint16_t qtype) { return qtype == kTypeAxfr || qtype == kTypeIxfr; }

// Whether the question names the zone itself (any case, one trailing dot).
// The caller holds g_zone_lock shared.
bool question_names_zone(const dns_question &q);

// ---------------------------------------------------------------------------
// Changes (xfr_changes.cpp)
// ---------------------------------------------------------------------------
// Called by every writer of the table with g_zone_write_mutex held, after
// the change and before the save: while transfers are on it raises the
// serial and publishes the new view with its journal entry. Returns whether
// the serial moved (the save then writes it, and NOTIFY follows).
bool zone_changed();
// The same with the serial the caller chose with serial_for_change (a
// host's edit, whose save wrote it into the file already).
bool zone_changed_to(uint32_t serial);
// Called once the change is saved (or failed to be): tells the NOTIFY
// sender, when one is set, of the new serial.
void zone_change_announced();
// Server start with the settings in place: while transfers are on, raises
// the serial once past the file's and the served one (so a hand edit made
// while the server was down reaches the secondaries), saves it, and
// publishes the zone with an empty journal. Off: the fixed serial. Returns
// whether the serial moved, so the caller saves the zone file to keep it.
// The caller holds g_zone_write_mutex.
bool transfers_starting();
void transfers_stopped();
// Tests only: forgets the serials this process served, as a new process
// starts. The caller holds g_zone_write_mutex.
void transfers_forget_served();

// Set by the NOTIFY sender: called with the new serial after every change
// while transfers are on. Must not block.
using serial_change_hook = void (*)(uint32_t serial);
extern std::atomic<serial_change_hook> g_serial_change_hook;

// The TSIG check of a transfer request under the active key (RFC 8945
// section 5.2), with the key's replay guard (tsig_replay.h): a MAC already
// accepted, from any source, or a Time Signed more than the fudge before
// the newest accepted gets BADTIME. client is not asked.
struct transfer_auth {
    request_tsig state = request_tsig::none;
    tsig_check check;
};
transfer_auth check_transfer_tsig(const uint8_t *query, int32_t query_len,
                                  const sockaddr_in *client);

// Decides a transfer request and writes every answer that is one message
// into reply (kMessageCap bytes): REFUSED while transfers are off or the
// source or key does not pass, NOTIMP for AXFR over UDP (RFC 5936 section
// 4.2), NOTAUTH for another zone, NOTAUTH with the TSIG error for a failed
// check, FORMERR for a malformed TSIG, and for IXFR over UDP the current
// SOA alone, which tells the client to go to TCP (RFC 1995 section 2). A
// reply to a request whose TSIG checked is signed. client null: a source
// not known, refused. slot: where a stream takes its transfer slot, once
// the source, the zone and the key have passed (null where no stream runs:
// REFUSED as when all are taken); it stays empty for every other answer.
// transfer: nothing written; *slot is held; auth holds what signing the
// stream needs. *reply_len is -1 when there is nothing to send.
transfer_answer answer_transfer_request(const uint8_t *query, int32_t query_len,
                                        const sockaddr_in *client, bool over_tcp,
                                        transfer_slot *slot, uint8_t *reply, int32_t *reply_len,
                                        transfer_auth &auth);
// The query path's share of transfers: true when it answered q here (into
// *reply_len, -1 for no reply): every AXFR and IXFR that reached it (the
// TCP loop streams the ones it may), and while transfers are on an SOA
// query for the zone itself, which gets the SOA that transfers carry, the
// one a secondary compares, even where the table holds a CNAME at the apex.
bool answer_transfer_query(const uint8_t *query, int32_t query_len, uint8_t *reply,
                           int32_t reply_cap, const sockaddr_in *client, const dns_question &q,
                           int32_t *reply_len);
// Writes the reply holding the current SOA alone (AA set). -1 when none.
int32_t transfer_soa_reply(const uint8_t *query, const dns_question &q, uint8_t *reply,
                           int32_t reply_cap);
