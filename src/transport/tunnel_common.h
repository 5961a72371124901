// Stateless pieces of both tunnels: the UID tables, the path classification and
// the login request builders. The flows that use them are in tunnel_engine.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/p2p_binding.h"
#include "proto/device_wire.h"

namespace rdz {

class CP2PCrypto;

// 0 when the UID takes the dual login (a UID of a dual-login prefix whose check
// code holds an entry of the dual-login table), else -1. Both tables are
// settings (rdz/settings.h).
int32_t IsDualLoginUid(const char *uid);

// 0 for a plain login: the UID begins with an entry of the plain-login table, or
// the UID cache knows it with encryption flag 0. Else the cache's flag, or 1 when
// unknown.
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

// The plain login request (header and body). The credentials are wiped when it
// goes out of scope.
struct PlainLoginRequest {
  uint8_t bytes[wire::kCmdFrameMax];
  uint32_t length = 0;

  // 0, or -1001 for credentials whose joined text does not fit.
  int32_t Build(const char *user, const char *password);
  ~PlainLoginRequest();
};

// Builds the old-generation form of the encrypted login request (712 bytes) with a
// context bound to the UID. Bytes 12-23 of the header stay 0. 0, or -1001 when
// the context cannot derive the login block.
int32_t BuildOldGenerationLoginRequest(CP2PCrypto &crypto, const char *user, const char *password, const char *uid,
                                       uint8_t *out);

// Builds the new-generation form: marker 10, the checksum of the plain body and the
// key word in the header, the body encrypted in generation 0 (the context is set
// to generation 0 and keyed for the UID and credentials). 0, or -1001 when the
// context cannot derive the login block.
int32_t BuildNewGenerationLoginRequest(CP2PCrypto &crypto, const char *uid, const char *user, const char *password,
                                       uint8_t (&request)[wire::kCmdHeaderSize + wire::kLoginBodySize]);

// Fills the 688-byte login body from a 704-byte login block.
void FillLoginBody(const uint8_t *block, uint8_t *body);

// Copies at most 31 characters of the UID into a zero-filled 32-byte field.
void StoreUidText(char (&field)[32], const char *uid);

// Text compare of a device's UID answer (at most 160 bytes, up to the first zero)
// with the dialled UID, ignoring case. true when equal.
bool UidAnswerMatches(const uint8_t *body, const char *uid);

}  // namespace rdz
