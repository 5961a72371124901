// The device's side of the encrypted logins: opens a 688-byte login body,
// checks the credentials it carries and sets up the device's crypto context so
// that it encrypts and decrypts the session's commands exactly as the client's.
//
// Use on the device (old generation):
//   DeviceLoginResult r;
//   DeviceOpenOldLogin(body, uid, user, password, &r);        // r.credentialsOk
//   DeviceMakeSessionCrypto(&crypto, 0, uid, nullptr, nullptr, nullptr);
// New generation (the request header carries marker 10, the body's checksum
// and the key word):
//   DeviceOpenNewLogin(header, body, uid, user, password, &r);
//   DeviceMakeSessionCrypto(&crypto, 1, uid, user, password, &r);
//
// Credentials are compared in their padded forms: a name and the same name
// followed by "0" characters give the same credential text, so the old
// generation cannot tell them apart. In the new generation key A covers the
// exact texts, so such a name fails to open the body there.
#pragma once

#include <cstdint>
#include <string>

#include "security/p2p_crypto.h"

namespace rdz::sim {

inline constexpr int kLoginBodySize = 688;
inline constexpr int kLoginHeaderSize = 24;
// Header byte 16 of a new-generation login request.
inline constexpr uint8_t kNewLoginMarker = 10;

struct DeviceLoginResult {
  // The body decrypted to a well-formed login (zero word, zero fill, matching
  // checksum in the new generation, UID part equal to the device's UID).
  bool bodyOk = false;
  // bodyOk, and the user name and password match the expected ones.
  bool credentialsOk = false;
  // The expected user name or password ends in "0": the padded comparison
  // accepts that name with any number of "0" characters cut or added.
  bool paddingAmbiguous = false;
  // The recovered texts, with their "0" padding cut (empty unless bodyOk).
  std::string user, password, uid;
  // The recovered random values of the client's binding (valid when bodyOk).
  uint8_t randA[32] = {};
  uint8_t randB[32] = {};
  // The key word of a new-generation request header; 0 for the old generation.
  uint32_t keyWord = 0;
};

// Opens an old-generation body (key A of the UID). 0 when the arguments are
// valid (the outcome is in *out), -1 for a missing argument or a UID over 31
// characters. body688 is not changed.
int32_t DeviceOpenOldLogin(const uint8_t *body688, const char *uid, const char *expectUser, const char *expectPassword,
                           DeviceLoginResult *out);

// Opens a new-generation body with key A of the header's key word and the
// expected credentials. 0 when the arguments are valid (outcome in *out; a
// header without marker 10 gives bodyOk false), -1 for a missing argument, a
// UID over 31 or a user name or password over 255 characters.
int32_t DeviceOpenNewLogin(const uint8_t *header24, const uint8_t *body688, const char *uid, const char *expectUser,
                           const char *expectPassword, DeviceLoginResult *out);

// True when header byte 16 carries the new-generation marker.
bool DeviceIsNewLoginHeader(const uint8_t *header24);
// The key word of a new-generation request header (bytes 20-23, little-endian).
uint32_t DeviceKeyWord(const uint8_t *header24);

// Key A's decryption of a cipher that may begin with anything, in place: the
// first min(length / 16, 25) blocks, as the context's Encrypt with key A made
// them. The context's own Decrypt leaves a buffer beginning 00 00 00 01 as it is.
void DeviceDecryptKeyA(CP2PCrypto *crypto, uint8_t *buffer, int32_t length);

// Sets up a constructed context as the device's session context.
// Generation 0: key A of the UID (user, password and login may be null).
// Generation 1: key A of login->keyWord and the credentials, the random values
// of login and the session key, as the client's InitV22 + InitExt leave it.
// 0, or -1 for a missing argument, another generation or over-long texts.
int32_t DeviceMakeSessionCrypto(CP2PCrypto *crypto, int32_t generation, const char *uid, const char *user,
                                const char *password, const DeviceLoginResult *login);

}  // namespace rdz::sim
