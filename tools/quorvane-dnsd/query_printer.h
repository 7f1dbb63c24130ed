// query_printer.h - --log-queries: query-log entries handed from the serving
// threads to the main thread, which prints them.
#pragma once

#include <cstdio>

namespace qvd {

// Installs the query-log hook. Entries go into a bounded queue; a serving
// thread never waits for the printer: when the queue is full the entry is
// counted as dropped instead.
void start_query_printer();
// Removes the hook. Call after the server has stopped.
void stop_query_printer();
// Prints every queued entry as one line on out, and a note of any entries
// dropped since the last call. Called on the main thread.
void print_queued_queries(std::FILE *out);

}  // namespace qvd
