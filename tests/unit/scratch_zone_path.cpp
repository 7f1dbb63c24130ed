// scratch_zone_path.cpp - see scratch_zone_path.h. Linked into every
// unit-test program; set up before main, removed at exit.
#include "scratch_zone_path.h"

#include "dns_core.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

struct scratch_zone_path {
    std::string built_in;
    std::string dir;
    std::string file;
    pid_t owner = getpid();  // a forked child that exits leaves it alone

    scratch_zone_path() : built_in(g_zone_file) {
        char pattern[] = "/tmp/qv-unit-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("scratch zone directory");
            std::abort();
        }
        dir = pattern;
        file = dir + "/zones.conf";
        copy_text(g_zone_file, sizeof g_zone_file, file.c_str());
    }
    ~scratch_zone_path() {
        if (getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

scratch_zone_path &scratch() {
    static scratch_zone_path instance;
    return instance;
}

// Made before main, so no test runs with the real path.
[[maybe_unused]] const scratch_zone_path &g_made_early = scratch();

}  // namespace

namespace qv_test {

const char *built_in_zone_file() { return scratch().built_in.c_str(); }
const char *scratch_zone_file() { return scratch().file.c_str(); }

}  // namespace qv_test
