// line_output.h - whole lines written to a descriptor that may stall (a pipe
// whose reader stopped reading) or close, without the writer ever waiting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvd {

// A descriptor of our own for what fd writes to, with O_NONBLOCK: a pipe,
// FIFO or terminal opened again through /proc/self/fd, so that the flag does
// not reach the other processes that share fd's file description. -1 when
// that is not possible (a socket, a pipe whose reader is gone) or fd is a
// regular file, which never stalls.
int open_nonblocking_copy(int fd);

// Makes fd itself write without blocking for this process: the copy above
// goes in its place (dup2), else fd gets O_NONBLOCK. Every writer of fd (the
// library's messages on standard error too) then loses what a stalled reader
// cannot take instead of waiting for it.
void make_nonblocking(int fd);

class line_output {
public:
    // Takes fd (standard output) for writing without blocking: a pipe or
    // terminal is opened again as a file description of our own with
    // O_NONBLOCK, so the flag does not reach the shell or the other end
    // that shares fd; a socket (the journal) gets the flag on fd itself,
    // until close(); a regular file is written as it is.
    void open(int fd);
    // Queues one line (text without its line feed); a full buffer is first
    // written as far as the descriptor takes it. The line is dropped when
    // the lines not yet taken still fill the buffer, or the output is closed.
    void put_line(std::string_view text);
    // Writes what the descriptor takes now. When the reader is gone, what
    // is queued is dropped.
    void flush();
    // Writes what the descriptor takes now, then drops the rest and lets go
    // of the descriptor, restoring fd's flags.
    void close();
    // Lines dropped since the object was made.
    uint64_t lines_lost() const { return lost_; }

private:
    static constexpr size_t kBufferCap = 64 * 1024;
    int fd_ = -1;
    int own_fd_ = -1;        // the description opened again, or -1
    int restore_flags_ = -1; // fd's flags before O_NONBLOCK, or -1
    bool broken_ = false;    // the reader is gone (EPIPE) or the fd failed
    uint64_t lost_ = 0;
    std::string pending_;
};

}  // namespace qvd
