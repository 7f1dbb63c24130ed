// file_replace.h - where a save of the zone file writes, and the atomic
// replacement of that file.
#pragma once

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

// The file a save replaces: the zone-file path with every symbolic link of
// its last component followed, so the link stays a link and its target is
// rewritten in the target's own directory. A dangling link gives the file it
// names. false when the chain is too long or a name does not fit.
bool resolve_target(const char *path, char (&out)[PATH_MAX]);

// Creates the directory that holds the file, one level only; an existing
// directory is the normal case, so the outcome is not looked at.
void make_parent_directory(const char *path);

// Writes data as the new content of target, so that a crash, a full disk or
// a failed write leaves either the old file or the complete new one; written
// receives the identity of the new file. 0, or -1 with errno set.
int32_t replace_file(const char *target, const char *data, size_t len, file_identity &written);

// Removes what saves cut short (by a crash or kill -9) left beside the file.
void remove_stale_temporaries(const char *path);

}  // namespace zone_io
