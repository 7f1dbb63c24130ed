// wire.h - the DNS message as bytes (RFC 1035 section 4.1): the header's
// size and bits, the type, class and response codes, and the big-endian
// accessors (codec.cpp).
#pragma once

#include <cstdint>

// RFC 1035 section 4.1.1: the header is six 16-bit words.
inline constexpr int32_t kHeaderLen = 12;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeSoa = 6;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeMx = 15;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;    // RFC 2782
inline constexpr uint16_t kTypeCaa = 257;   // RFC 8659
inline constexpr uint16_t kTypeNs = 2;
inline constexpr uint16_t kTypeOpt = 41;    // RFC 6891
inline constexpr uint16_t kTypeTsig = 250;  // RFC 8945
inline constexpr uint16_t kTypeIxfr = 251;  // RFC 1995
inline constexpr uint16_t kTypeAxfr = 252;  // RFC 5936
inline constexpr uint16_t kTypeAny = 255;

inline constexpr uint16_t kFlagQr = 0x8000;
inline constexpr uint16_t kFlagAa = 0x0400;
inline constexpr uint16_t kFlagTc = 0x0200;
inline constexpr uint16_t kFlagRd = 0x0100;
inline constexpr uint16_t kFlagRa = 0x0080;
inline constexpr uint16_t kFlagAd = 0x0020;  // RFC 4035 section 3.2.3
inline constexpr uint16_t kFlagCd = 0x0010;  // RFC 4035 section 3.2.2

inline constexpr uint16_t kRcodeNoError = 0;
inline constexpr uint16_t kRcodeFormErr = 1;
inline constexpr uint16_t kRcodeServFail = 2;
inline constexpr uint16_t kRcodeNxDomain = 3;
inline constexpr uint16_t kRcodeNotImp = 4;
inline constexpr uint16_t kRcodeRefused = 5;
inline constexpr uint16_t kRcodeNotAuth = 9;  // RFC 2136 section 2.2; TSIG errors (RFC 8945)
// RCODE 16, BADVERS (RFC 6891 section 6.1.3): the upper 8 of its 12 bits go
// in the OPT record, the lower 4 (0) in the header.
inline constexpr uint8_t kExtRcodeBadVers = 1;

inline constexpr uint16_t kOpcodeMask = 0x7800;  // header bits 14 to 11
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kClassAny = 255;

// RFC 1035 section 2.3.4: a name takes at most 255 octets in wire form.
inline constexpr int kWireNameCap = 255;
// RFC 2181 section 8: a TTL is a 31-bit number.
inline constexpr int32_t kMaxTtl = 2147483647;
inline constexpr int32_t kMaxLabelLen = 63;  // RFC 1035 section 2.3.4
// Compression pointers followed for one name. The limit alone stops a loop
// (pointers may go forwards, backwards or at themselves) and bounds the work
// a hostile message can cost.
inline constexpr int32_t kMaxPointerJumps = 128;
// A resource record's fixed part after its owner: TYPE, CLASS, TTL, RDLENGTH.
inline constexpr int32_t kRrFixedLen = 10;

uint16_t read_u16(const uint8_t *p);
void write_u16(uint8_t *p, uint16_t value);
uint32_t read_u32(const uint8_t *p);
void write_u32(uint8_t *p, uint32_t value);
