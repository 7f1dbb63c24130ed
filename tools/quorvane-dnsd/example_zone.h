// example_zone.h - the bundled example zone, written to a private temporary
// directory that is removed again on every way out of the program.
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

private:
    void remove_files();
    std::string dir_;
    std::string path_;
};

}  // namespace qvd
