// update_apply.h - a dynamic update (RFC 2136 section 3) carried out on a
// copy of the zone table: the prerequisites checked, the updates prescanned,
// then made in order. The caller saves and publishes the copy only when all
// of it passed, so an update is made whole or not at all.
#pragma once

#include "update_message.h"

#include <string_view>

// The copy of the table an update works on.
struct update_table {
    zone_record *records;
    int32_t count;
    int32_t cap;
    std::string_view domain;
};

// What carrying out an update came to.
struct update_outcome {
    uint16_t rcode = kRcodeNoError;
    bool changed = false;  // the table differs from before: save and publish it
    // Why an update was refused, for the log (a static text); null when it
    // was not.
    const char *why = nullptr;
};

// Checks the prerequisites against the table, then applies the updates to
// it. On any rcode but NOERROR the table may be half changed and is to be
// thrown away. msg[0, len) is the message m was read from.
update_outcome carry_out_update(update_table &table, const uint8_t *msg, int32_t len,
                                const update_message &m);
