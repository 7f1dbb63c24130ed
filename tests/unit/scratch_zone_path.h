// scratch_zone_path.h - every unit-test program runs with the built-in zone
// path pointed into a private temporary directory (scratch_zone_path.cpp),
// so a test that initialises without a path, and so saves at the built-in
// path, never writes the machine's /etc/quorvane-dns/zones.conf.
#pragma once

namespace qv_test {

// The built-in path as the library came with it.
const char *built_in_zone_file();
// The path that stands in for it in this program.
const char *scratch_zone_file();

}  // namespace qv_test
