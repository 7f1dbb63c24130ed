// query_printer.h - --log-queries: query-log entries handed from the serving
// threads to the main thread, which writes them as lines without waiting.
#pragma once

#include <cstdint>
#include <string>

struct qlog_entry;

namespace qvd {

// Installs the query-log hook, with the lines going to fd (standard output,
// which then carries nothing else). Entries go into a bounded queue; a
// serving thread never waits for the printer: when the queue is full the
// entry is counted as dropped instead. json: JSON lines (--log-format json)
// in place of text lines.
void start_query_printer(int fd, bool json = false);
// One entry's line, without its newline: the text form (time, client, name,
// type, result, RCODE, latency as "123us", transport, then "-", "edns" or
// "edns+do"), or one JSON object with the fields of dns_server_query_log.
void format_query_line(const qlog_entry &entry, bool json, std::string *line);
// Removes the hook. Call after the server has stopped.
void stop_query_printer();
// Writes every queued entry as one line, as far as the output takes it now;
// a line that finds the output's buffer full, or the output closed, is
// dropped and counted. Called on the main thread.
void print_queued_queries();
// Removes the hook, writes what the output takes now and lets go of it.
// Returns the lines dropped since the start, the unwritten ones included.
uint64_t finish_query_printer();
// Lines dropped so far (queue full, output stalled or closed).
uint64_t query_lines_dropped();

}  // namespace qvd
