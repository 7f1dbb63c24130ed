// random_source.h - the random numbers of the engine and the front end:
// source ports, query IDs, 0x20 letter case, temporary file names.
#pragma once

#include <cstdint>

// 32 random bits from getrandom, else /dev/urandom, else two draws of
// rand. Allocates nothing, so it may run on the query path.
uint32_t qv_rand32();
