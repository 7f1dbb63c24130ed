// option_api.cpp - the extern "C" shell of dns_set_option.
#include "front_end.h"
#include "options.h"
#include "quorvane_dns.h"

extern "C" int dns_set_option(const char *name, const char *value) {
    try {
        if (refused_in_forked_child()) return -1;
        return set_server_option(name, value);
    } catch (...) {
        errno = EINVAL;
        return -1;
    }
}
