// process_probe.h - what the stress and soak programs read of their own
// process (descriptors, threads) and a loopback port to serve on.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "front_end.h"
#include "loopback_port.h"

// Entries of a /proc/self directory (fd or task).
inline int count_entries_now(const char *dir) {
    int n = 0;
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n - 1;  // the listing's own descriptor, or the main thread
}

// A joined thread may still be listed for a moment: the kernel wakes the
// joiner just before the thread has quite gone. So a count that differs from
// the expected one is read again, for at most 200 ms.
inline int count_entries(const char *dir, int expected = -1) {
    int n = count_entries_now(dir);
    for (int i = 0; i < 20 && expected >= 0 && n != expected; ++i) {
        usleep(10000);
        n = count_entries_now(dir);
    }
    return n;
}

using qv_test::free_port;
