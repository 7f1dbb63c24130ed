// fuzz_journal_file.cpp - the IXFR journal's file as a start reads it back
// from the state directory, on arbitrary bytes. Properties: no read outside
// the input; a file that reads is written again byte for byte the same (one
// form for one journal), holds no more than the journal's bounds, chains its
// SOAs from change to change up to the view, and streams as a transfer (the
// incremental form from its oldest serial and the full form) in whole
// messages without a record that cannot be sent.
//
// Input: one byte of mode, then the bytes.
//   bit 0 set: the bytes are the whole file; clear: they are the body, given
//   the right header and checksum here, so that runs reach the body's reader.
#include <vector>

#include "fuzz_common.h"
#include "sha256.h"
#include "xfr_journal_file.h"
#include "xfr_zone.h"
#include "zone_serial.h"

namespace {

std::vector<uint8_t> framed(const uint8_t *body, size_t len) {
    std::vector<uint8_t> out = {'Q', 'V', 'J', 'O', 'U', 'R', 'N', 'L', 0, 0, 0, 1};
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(len >> shift));
    sha256 h;
    h.update(body, len);
    uint8_t sum[kSha256Len];
    h.finish(sum);
    out.insert(out.end(), sum, sum + kSha256Len);
    out.insert(out.end(), body, body + len);
    return out;
}

// An IXFR request's header and question for the zone.
std::vector<uint8_t> ixfr_query() {
    std::vector<uint8_t> q = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const char *label : {"fuzz", "example"}) {
        q.push_back(static_cast<uint8_t>(std::strlen(label)));
        q.insert(q.end(), label, label + std::strlen(label));
    }
    q.insert(q.end(), {0, 0, kTypeIxfr & 0xFF, 0, 1});
    return q;
}

void check_stream(transfer_plan plan, size_t records) {
    const std::vector<uint8_t> query = ixfr_query();
    transfer_stream stream(std::move(plan), query.data(), static_cast<int32_t>(query.size()), 400);
    uint8_t msg[kMessageCap];
    int32_t len;
    size_t messages = 0;
    while ((len = stream.next_message(msg, kMessageCap)) != 0) {
        QV_FUZZ_CHECK(len > 0 && len <= kMessageCap - 400, "a message of %d bytes", len);
        QV_FUZZ_CHECK(qv_fuzz::whole_message(msg, len), "a message of %d bytes does not read", len);
        ++messages;
    }
    QV_FUZZ_CHECK(messages >= 1 && messages <= records, "%zu messages for %zu records", messages,
                  records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kJournalFileMax) return 0;
    // A copy of exactly the file, so any read past it is caught.
    const std::vector<uint8_t> file = (data[0] & 1) != 0
                                          ? std::vector<uint8_t>(data + 1, data + size)
                                          : framed(data + 1, size - 1);
    journal_image j;
    if (!decode_journal_file(file.data(), file.size(), j)) {
        QV_FUZZ_CHECK(!j.view && j.changes.empty(), "a refused file left a journal");
        return 0;
    }
    std::string again;
    QV_FUZZ_CHECK(encode_journal_file(j, again), "a journal read cannot be written");
    QV_FUZZ_CHECK(again.size() == file.size() &&
                      std::memcmp(again.data(), file.data(), file.size()) == 0,
                  "written again as %zu bytes, read from %zu", again.size(), file.size());

    QV_FUZZ_CHECK(j.view->records.size() <= kJournalViewMaxRecords, "%zu records",
                  j.view->records.size());
    QV_FUZZ_CHECK(j.changes.size() <= kJournalMaxChanges, "%zu changes", j.changes.size());
    size_t held = 0;
    size_t records = 2 + j.view->records.size();  // the full form: SOA, records, SOA
    for (size_t i = 0; i < j.changes.size(); ++i) {
        const journal_change &c = *j.changes[i];
        held += c.removed.size() + c.added.size();
        const wire_rr &next = i + 1 < j.changes.size() ? j.changes[i + 1]->from_soa : j.view->soa;
        QV_FUZZ_CHECK(c.to_soa == next, "change %zu ends elsewhere than the next begins", i);
        QV_FUZZ_CHECK(wire_owner(c.from_soa) == wire_owner(j.view->soa), "change %zu of another "
                      "zone", i);
    }
    QV_FUZZ_CHECK(held <= j.view->records.size() + 1, "%zu records in the changes", held);

    const uint32_t oldest = j.changes.empty() ? j.view->serial : wire_soa_serial(j.changes[0]->from_soa);
    journal_restore(j);
    const transfer_plan incremental = plan_transfer(true, oldest);
    if (!j.changes.empty() && serial_greater(j.view->serial, oldest)) {
        QV_FUZZ_CHECK(incremental.kind == transfer_plan::form::incremental,
                      "no incremental form from the oldest serial (%d)",
                      static_cast<int>(incremental.kind));
    }
    check_stream(incremental, 2 + 2 * j.changes.size() + held);
    check_stream(plan_transfer(false, 0), records);
    journal_clear();
    return 0;
}
