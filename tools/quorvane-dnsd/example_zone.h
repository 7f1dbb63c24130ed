// example_zone.h - the bundled example zone, written to a private temporary
// directory that is removed again on every way out of the program; one left
// behind by a process that was killed (SIGKILL) goes at the next start.
#pragma once

#include <string>

namespace qvd {

class example_zone {
public:
    example_zone() = default;
    example_zone(const example_zone &) = delete;
    example_zone &operator=(const example_zone &) = delete;
    ~example_zone() { remove_files(); }

    // Creates the directory and writes the zone for domain into it.
    bool create(const std::string &domain, std::string *error);
    const std::string &path() const { return path_; }
    // Removes the plain files of dir, then dir itself.
    static void remove_directory(const std::string &dir);

private:
    void remove_files() {
        if (!dir_.empty()) remove_directory(dir_);
    }
    std::string dir_;
    std::string path_;
};

}  // namespace qvd
