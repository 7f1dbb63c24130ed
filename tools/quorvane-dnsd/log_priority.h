// log_priority.h - the priority prefix of quorvane-dnsd's messages when
// standard error is the journal (sd-daemon(3): "<3>" error, "<4>" warning,
// "<6>" info), so that journalctl -p finds them.
#pragma once

namespace qvd {

enum class log_priority : int { error = 3, warning = 4, info = 6 };

// Whether JOURNAL_STREAM names the stream that standard error is
// ("device:inode", as systemd sets it for a unit whose output goes to the
// journal). A standard error redirected elsewhere by the unit's command
// keeps the variable but is no longer that stream, and gets no prefix.
// Decided on the first call and kept.
bool stderr_is_journal();

// "<3>", "<4>" or "<6>" when stderr_is_journal(), else "".
const char *log_prefix(log_priority priority);

// The priority of a message of fail_message: a warning when its text says
// so ("warning: ..."), else an error.
log_priority message_priority(const char *text);

}  // namespace qvd
