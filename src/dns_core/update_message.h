// update_message.h - a dynamic update (RFC 2136) taken apart: the zone it
// names, its prerequisites and its updates, each record with its owner as a
// zone key and its RDATA left in the message.
#pragma once

#include "dns_core.h"
#include "tsig.h"

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr uint16_t kOpcodeUpdate = 5;
inline constexpr uint16_t kClassNone = 254;  // RFC 2136 section 1.3
inline constexpr uint16_t kRcodeYxDomain = 6;
inline constexpr uint16_t kRcodeYxRrset = 7;
inline constexpr uint16_t kRcodeNxRrset = 8;
inline constexpr uint16_t kRcodeNotZone = 10;

// Prerequisites and updates together: an update of more records is refused.
inline constexpr int32_t kMaxUpdateRecords = 64;
// The largest update message taken, TSIG included.
inline constexpr int32_t kMaxUpdateMessage = 16384;

struct update_rr {
    char key[kNameCap];  // the owner as a zone key, lower case ("@", "www")
    uint16_t type;
    uint16_t rclass;
    uint32_t ttl;
    int32_t rdata;  // offset of the RDATA in the message
    int32_t rdlen;
};

struct update_message {
    int32_t zone_end = 0;  // just past the zone section: the reply echoes it
    int32_t prerequisites = 0;
    int32_t updates = 0;
    // The prerequisites, then the updates, in message order.
    std::array<update_rr, kMaxUpdateRecords> rrs{};
};

// Reads the name at pos as the zone table writes names (labels of printable
// bytes other than '.', joined by '.', lower case, no final dot) into out
// (kNameCap chars). The offset just past it, or -1 when it does not read or
// has a label the table could not hold as text.
int32_t read_table_name(const uint8_t *msg, int32_t len, int32_t pos, char *out);

// Reads the update in msg[0, len) (len without its TSIG record) for the zone
// of domain. NOERROR, or the rcode of the refusal: FORMERR for a message
// that does not read or a zone section other than one SOA question of class
// IN, NOTAUTH for another zone, NOTZONE for a record outside the zone,
// REFUSED for more records than kMaxUpdateRecords. The additional section
// is not read (RFC 2136 section 3.1.2 gives it no meaning).
uint16_t read_update(const uint8_t *msg, int32_t len, std::string_view domain,
                     update_message &out);

// The front end's maker of updates, which holds the host's edit path: the
// query path hands it every UPDATE message (with the outcome of its TSIG
// check) and sends the reply it builds. Set at server start; while none is
// set, an UPDATE gets NOTIMP.
using update_server = int32_t (*)(const uint8_t *msg, int32_t len, uint8_t *reply,
                                  int32_t reply_cap, const sockaddr_in *client,
                                  const tsig_check &check);
void set_update_server(update_server server) noexcept;
update_server installed_update_server() noexcept;
