// The record exchanged between a session's connect-and-login and its tunnel, and
// the layout of the P2P session record it carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rdz {

class CP2PCrypto;

// The P2P library's session-information record (84 bytes, filled by Check).
namespace wire {
inline constexpr uint32_t kSessionInfoSize = 84;
inline constexpr size_t kInfoOffRemoteSockaddr = 4;  // IPv4 socket address
inline constexpr size_t kInfoOffRemoteIp = 8;        // first octet at 8
inline constexpr size_t kInfoOffLocalSockaddr = 20;
inline constexpr size_t kInfoOffLocalIp = 24;
inline constexpr size_t kInfoOffMode = 81;           // 0 direct, 1 relayed
inline constexpr size_t kSockaddrOffIp = 4;          // IPv4 bytes inside a socket address
}  // namespace wire

struct LoginInfo {
  char szRemoteAddr[64];      // "%d.%d.%d.%d", written by the PPPP login
  char szLocalAddr[64];       // "%d.%d.%d.%d", written by the PPPP login
  int32_t s32Mode;            // session mode byte, sign-extended
  uint8_t au8Reserved132[12];
  int32_t s32LoginKind;       // -1 automatic, 0 plain, 1 encrypted
  int32_t s32NewGeneration;   // 1: make the encrypted login in the new generation
  uint8_t au8Reserved152[8];
  int32_t s32Cleared160;      // cleared at each PPPP login
  uint8_t au8SessionInfo[wire::kSessionInfoSize];  // the P2P library's session record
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
