// server_identity.h - telling servers apart, off by default: the CH TXT
// names id.server, hostname.bind, version.bind and version.server answered
// while the identity option is set, and the NSID EDNS option (RFC 5001)
// given back while the nsid option is set.
#pragma once

#include "dns_core.h"

#include <cstdint>
#include <span>

inline constexpr uint16_t kClassCh = 3;       // CHAOS (RFC 1035 section 3.2.4)
inline constexpr uint16_t kOptionNsid = 3;    // EDNS option code (RFC 5001 section 2.3)
inline constexpr int32_t kIdentityCap = 255;  // one TXT character-string
inline constexpr int32_t kNsidCap = 128;      // bytes of the NSID payload

// Reads the identity option's value (1 to 255 bytes, no control byte) into
// out; false for anything else, out untouched.
bool parse_identity(const char *text, uint8_t (&out)[kIdentityCap], uint8_t *len) noexcept;
// Reads the nsid option's value: "0x" then an even number of hex digits (1
// to 128 bytes), or a text of 1 to 128 bytes without a control byte, taken
// as its bytes. false for anything else, out untouched.
bool parse_nsid(const char *text, uint8_t (&out)[kNsidCap], uint8_t *len) noexcept;

// The reply's NSID option (code, length, payload) for edns: 4 + the
// payload when the query asked for it (edns.nsid_asked) and the nsid
// option is set, else 0.
int32_t nsid_option_len(const edns_info &edns) noexcept;
// Writes that option at out (cap bytes). Returns the bytes written (0 when
// none is due), or -1 when it does not fit.
int32_t write_nsid_option(uint8_t *out, int32_t cap, const edns_info &edns) noexcept;

// The text a CH TXT query for q's name gets: the identity for id.server and
// hostname.bind, the library's version for version.bind and version.server.
// Empty while the identity option is unset, and for every other name.
std::span<const uint8_t> chaos_identity_text(const dns_question &q) noexcept;

// The answer to a CH query for one of those names (q.qtype TXT or ANY):
// NOERROR, AA, one TXT record of class CH and TTL 0. Returns its length
// without an OPT (the caller's finish adds it), or -1 when q is not one of
// them (the caller refuses it, as every other CH query).
int32_t build_chaos_identity(const uint8_t *query, uint8_t *reply, int32_t reply_cap,
                             const dns_header &hdr, const dns_question &q) noexcept;
