// The record exchanged between a session's connect-and-login and its tunnel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdz {

class CP2PCrypto;

struct LoginInfo {
  char szRemoteAddr[64];      // "%d.%d.%d.%d", written by the PPPP login
  char szLocalAddr[64];       // "%d.%d.%d.%d", written by the PPPP login
  int32_t s32Mode;            // session mode byte, sign-extended
  uint8_t au8Reserved132[12];
  int32_t s32LoginKind;       // -1 automatic, 0 plain, 1 encrypted
  int32_t s32NewGeneration;   // 1: make the encrypted login in the new generation
  uint8_t au8Reserved152[8];
  int32_t s32Cleared160;      // cleared at each PPPP login
  uint8_t au8SessionInfo[84]; // the P2P library's session record
  CP2PCrypto *pCrypto;        // the session's crypto context
};

static_assert(offsetof(LoginInfo, s32Mode) == 128);
static_assert(offsetof(LoginInfo, s32LoginKind) == 144);
static_assert(offsetof(LoginInfo, s32NewGeneration) == 148);
static_assert(offsetof(LoginInfo, s32Cleared160) == 160);
static_assert(offsetof(LoginInfo, au8SessionInfo) == 164);
static_assert(offsetof(LoginInfo, pCrypto) == 248);
static_assert(sizeof(LoginInfo) == 248 + sizeof(void *));

}  // namespace rdz
