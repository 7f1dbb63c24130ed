// query_parse.cpp - a query read in one walk: header, first question,
// records (the OPT, and whether a TSIG is there), all through one bounded
// cursor, so the query path reads each byte once and every later check
// works from what this walk found.
#include "query_parse.h"

void parse_query(const uint8_t *msg, int32_t len, dns_question &q, parsed_query &out) {
    out.header_ok = false;
    out.question_ok = false;
    out.records_read = false;
    out.records = edns_verdict::formerr;
    out.edns = edns_info{};
    out.has_tsig = false;
    wire_cursor c(msg, len);
    dns_header &h = out.hdr;
    h.id = c.u16();
    h.flags = c.u16();
    h.qdcount = c.u16();
    h.ancount = c.u16();
    h.nscount = c.u16();
    h.arcount = c.u16();
    // Under 12 bytes there is nothing to answer.
    if (!c.ok()) return;
    out.header_ok = true;
    // The first question always starts right after the header, read
    // whatever QDCOUNT says so that a refused message can be logged too.
    read_question(c, &q);
    if (!c.ok()) return;
    out.question_ok = true;
    if (h.qdcount != 1) return;
    out.records_read = true;
    out.records = read_query_records(c, h, &out.edns, &out.has_tsig);
}
