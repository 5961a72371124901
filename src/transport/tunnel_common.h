// Pieces shared by CSYSTun and CKWSTun: the UID tables, address classification,
// the frame send loop and the login request builders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "RiDizIvo.h"
#include "base/os.h"
#include "transport/login_info.h"
#include "transport/p2p_binding.h"
#include "transport/wire.h"

namespace rdz {

class CP2PCrypto;

// Both UID tables hold the same 19 entries in the same order, each in a 10-byte
// zero-padded slot: the first lists prefixes of plain-login devices, the second
// check-code groups of dual-login UIDs.
inline constexpr int kUidTableEntries = 19;
inline constexpr int kUidTableSlot = 10;
extern const char kPlainLoginPrefixes[kUidTableEntries][kUidTableSlot];
extern const char kDualLoginCodes[kUidTableEntries][kUidTableSlot];

// 0 when the UID takes the dual login (a TTTT or NNNN UID whose check code holds
// an entry of the second table), else -1.
int32_t IsDualLoginUid(const char *uid);

// 0 for a plain login: the UID begins with an entry of the first table, or the UID
// cache knows it with encryption flag 0. Else the cache's flag, or 1 when unknown.
int32_t SelectLoginKindFor(const char *uid);

// 1 when the IPv4 address in bytes 4-7 of the socket address is in an RFC 1918 range.
int32_t IsPrivateAddress(const uint8_t *sockaddr);

// Network type of an 84-byte session record: LAN when the local address begins
// 0.0 or shares its first two octets with the remote one; else mode 0 P2P, mode 1
// relay, any other mode LAN.
int32_t ClassifySessionRecord(const uint8_t *record);
// The same over the library's Check: -1006 for a negative id, -1 when Check fails.
int32_t ClassifySession(const P2PBinding &lib, int32_t s32Handle);

// The path after a PPPP login, from the record's remote address and mode byte:
// mode 1 relay, mode 0 or 2 LAN for a private remote address else P2P.
// otherModeResult is given back for any other mode.
int32_t ClassifyLoginPath(const uint8_t *record, int32_t otherModeResult);

// DAZA_SendFrame of both classes.
int32_t SendFrameOver(const P2PBinding &lib, int32_t s32Handle, int32_t channel, const uint8_t *data,
                      uint32_t length);

// Builds the plain login request (header and body) into out, which holds
// wire::kCmdFrameMax bytes. The request's length, or -1001 for credentials whose
// joined text does not fit.
int32_t BuildPlainLoginRequest(const char *user, const char *password, uint8_t *out);

// Builds the old-generation form of the encrypted login request (712 bytes) with a
// context bound to the UID. Bytes 12-23 of the header stay 0. 0, or -1001 when
// the context cannot derive the login block.
int32_t BuildEncryptedLoginRequest(CP2PCrypto &crypto, const char *user, const char *password, const char *uid,
                                   uint8_t *out);

// Fills the 688-byte login body from a 704-byte login block.
void FillLoginBody(const uint8_t *block, uint8_t *body);

// Copies at most 31 characters of the UID into a zero-filled 32-byte field.
void StoreUidText(char (&field)[32], const char *uid);

// Text compare of a device's UID answer (at most 160 bytes, up to the first zero)
// with the dialled UID, ignoring case. true when equal.
bool UidAnswerMatches(const uint8_t *body, const char *uid);

// True when the code is one of the given session-loss codes.
bool IsOneOf(int32_t code, std::initializer_list<int32_t> codes);

// The frame reader of both classes: the header, its flag against the reader's set,
// the length against the buffer, then the body right behind the header. Each read
// goes through the class's own exact-count loop,
// recvExact(destination, room, count, &got) -> count or a negative code.
template <typename RecvExact>
int32_t ReadFrameWith(RecvExact recvExact, int32_t s32Handle, int32_t channel, uint8_t *buffer, uint32_t size,
                      uint32_t headerSize, bool (*accepts)(uint32_t flag), int32_t badFlagCode) {
  if (s32Handle < 0) return QVP2P_ERROR_SESSION;
  if (buffer == nullptr || size < headerSize) return QVP2P_ERROR_PARAM;
  uint32_t got = 0;
  int32_t r = recvExact(buffer, size, headerSize, &got);
  if (r < 0) return r;
  const uint32_t flag = wire::LoadU32(buffer);
  if (!accepts(flag)) {
    RDZ_TRACE("bad frame flag 0x%x on channel %d\n", flag, channel);
    return badFlagCode;
  }
  const uint32_t length = wire::LoadU32(buffer + 4);
  if (length > size - headerSize) {
    RDZ_TRACE("frame of %u bytes does not fit %u on channel %d\n", length, size, channel);
    return QVP2P_ERROR_READ;
  }
  r = recvExact(buffer + headerSize, size - headerSize, length, &got);
  if (r < 0) return r;
  if (static_cast<uint32_t>(r) != length) RDZ_TRACE("short frame body %d of %u\n", r, length);
  return static_cast<int32_t>(headerSize + length);
}

// The 4 MiB scratch buffer of the drain loops; null when memory is short.
uint8_t *AllocDrainBuffer();
void FreeDrainBuffer(uint8_t *buffer);

}  // namespace rdz
