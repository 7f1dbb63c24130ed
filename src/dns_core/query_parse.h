// query_parse.h - a query read in one walk with one bounded cursor: the
// header, the first question, the OPT record and whether a TSIG record is
// there (query_parse.cpp); and the pieces of that walk the other readers
// share (codec.cpp, edns.cpp).
#pragma once

#include "dns_core.h"
#include "wire_name.h"

// Reads the question at the cursor into *out (name in lower-case text,
// QTYPE, QCLASS, and end just past QCLASS). A name with a compression
// pointer, longer than 255 octets or with a NUL or "." inside a label fails
// the cursor; *out's type, class and end are then untouched.
void read_question(wire_cursor &c, dns_question *out);

// Reads the records of a query from the cursor (just past its question):
// ANCOUNT + NSCOUNT + ARCOUNT of them, each walked with bounds checks. The
// OPT record of the additional section goes into *edns (RFC 6891 section
// 6.1) with its COOKIE option; *has_tsig, when given, says whether any
// record is a TSIG. formerr, *edns then "no OPT", as dns_parse_edns says.
edns_verdict read_query_records(wire_cursor &c, const dns_header &hdr, edns_info *edns,
                                bool *has_tsig);

// A query as its one walk found it. Each part is read only when the ones
// before it read: the question when the header did, the records when the
// question did and QDCOUNT is 1 (the only count a query may have).
struct parsed_query {
    bool header_ok = false;
    dns_header hdr{};
    bool question_ok = false;  // the first question (in the caller's q), whatever QDCOUNT says
    bool records_read = false;
    edns_verdict records = edns_verdict::formerr;
    edns_info edns;
    bool has_tsig = false;  // a TSIG record anywhere: the only queries that get TSIG work
    // Whether the query's COOKIE carried a server cookie of ours for this
    // client, in time (RFC 9018): a client that can receive our replies at
    // its address. Known once answer_query has settled the cookie
    // (settle_query_cookie, dns_cookie.h); false before.
    bool valid_server_cookie() const { return edns.server_cookie_valid; }
};

// One walk over msg[0, len); the first question goes into q. No
// allocation; safe on any thread.
void parse_query(const uint8_t *msg, int32_t len, dns_question &q, parsed_query &out);
