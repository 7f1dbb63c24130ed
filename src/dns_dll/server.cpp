// server.cpp - placeholder until the server lands.
#include "dns_core.h"
#include "quorvane_dns.h"

extern "C" void dns_server_stop(void) {}
