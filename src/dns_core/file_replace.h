// file_replace.h - where a save of the zone file writes, and the atomic
// replacement of that file.
#pragma once

#include "dns_core.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace zone_io {

// What tells one version of a file from another: a rewrite through a rename
// gives a new inode, an edit in place a new size or modification time.
struct file_identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};

    static file_identity of(const struct stat &st) {
        return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    }
    bool operator==(const file_identity &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

file_identity identity_at(const char *path);

// The directory part of path ("." for a bare name, "/" for a file in /).
void directory_of(const char *path, char *dir, size_t cap);

// Where the zone path leads: the directory that holds the file (opened for
// lookups only) and the file's name there. A symbolic link at the last
// component is followed, link by link, only when it may be (see
// link_may_be_followed), and stays a link: its target is rewritten in the
// target's own directory.
struct zone_target {
    unique_fd dir;
    char name[NAME_MAX + 1];
    bool exists = false;  // st holds the file's attributes
    struct stat st {};
};

// Finds where path leads. 0 (out.exists false for a path that names nothing
// yet), or -1 with errno: EACCES for a link that another user could have
// planted, ELOOP for a chain of more than 40 links, ENOENT for a dangling
// link (never followed to create a file) or a missing directory, which is
// never created.
int32_t find_zone_target(const char *path, zone_target &out);

// Opens the regular file that path leads to for reading, by the same rules;
// O_NOFOLLOW on the final step. A descriptor, or -1 with errno.
int open_zone_file(const char *path);

// Writes data as the new content of target, so that a crash, a full disk or
// a failed write leaves either the old file or the complete new one; written
// receives the identity of the new file. 0, or -1 with errno set.
int32_t replace_file(const zone_target &target, const char *data, size_t len,
                     file_identity &written);

// Removes what saves cut short (by a crash or kill -9) left beside the file.
void remove_stale_temporaries(const char *path);

}  // namespace zone_io
