// log_priority.cpp - journal priorities on standard error.
#include "log_priority.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvd {

namespace {

// Compares the device and inode in JOURNAL_STREAM with those fstat gives for standard error; that
// answer, kept for the process, decides whether messages carry a priority prefix.
bool journal_stream_is_stderr() {
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long device = 0, inode = 0;
    char tail = '\0';
    // The %c catches trailing text: "8:1234" converts two items and passes, "8:1234x" converts
    // three and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &tail) != 2) return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

bool stderr_is_journal() {
    // Initialised once even when threads race to the first call.
    static const bool journal = journal_stream_is_stderr();
    return journal;
}

const char *log_prefix(log_priority priority) {
    if (!stderr_is_journal()) return "";
    switch (priority) {
    case log_priority::error: return "<3>";
    case log_priority::warning: return "<4>";
    case log_priority::info: break;
    }
    return "<6>";
}

log_priority message_priority(const char *text) {
    // Compares just the 8 characters of "warning:", so the word further on in a text still gives
    // error.
    return std::strncmp(text, "warning:", 8) == 0 ? log_priority::warning : log_priority::error;
}

}  // namespace qvd
