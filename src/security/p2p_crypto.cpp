// The crypto context: masked AES blocks, the old-generation binding and the
// session's encrypt and decrypt in both generations.
#include "security/p2p_crypto.h"

#include <algorithm>
#include <cstring>

#include "rdz/settings.h"
#include "security/crypto_backend.h"
#include "security/crypto_internal.h"

namespace rdz {

using security_internal::kMaxAesBlocks;
using security_internal::kUidKeyChars;

// The backend builds its state inside au8Schedule, and AesRelease zeroes kAesStateSize bytes
// there, so a smaller array would be overrun.
static_assert(sizeof(AesKeyContext::au8Schedule) == crypto_backend::kAesStateSize);
static_assert(alignof(AesKeyContext) >= crypto_backend::kAesStateAlign);
static_assert(sizeof(settings::kBindingKeyText) - 1 == 10);
static_assert(settings::kGen1MaskTableSize == 43);

namespace {

constexpr int kAesBlock = 16;
constexpr int32_t kGen1Run = static_cast<int32_t>(settings::kGen1MaskTableSize);
constexpr uint8_t kRefusedPrefix[4] = {0x00, 0x00, 0x00, 0x01};

// Whole blocks only, at most 25: 100 bytes give 6 blocks (96 bytes), 1000 bytes give 25 (400
// bytes). The block functions leave the remainder unchanged.
int32_t BlockCount(int32_t length) {
  return length < kAesBlock ? 0 : std::min(length / kAesBlock, kMaxAesBlocks);
}

void ApplyBlockMask(uint8_t *bytes, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    bytes[i] ^= settings::kBlockMask;
}

// The mask table repeated, so that the mask runs as one flat XOR loop.
constexpr int32_t kGen1PatternRuns = 32;
// 43 * 32 = 1376 bytes. The size is a multiple of the table's length, so each chunk in
// ApplyGen1Mask starts at table entry 0 again and the mask runs on without a seam.
struct Gen1Pattern {
  uint8_t bytes[kGen1Run * kGen1PatternRuns];
  constexpr Gen1Pattern() : bytes() {
    for (int32_t i = 0; i < kGen1Run * kGen1PatternRuns; ++i)
      bytes[i] = settings::kGen1MaskTable[i % kGen1Run];
  }
};
constexpr Gen1Pattern kGen1Pattern;

// Self-inverse. Every run but the last takes the whole table and the last run
// its first length % 43 bytes, so a length that is a whole multiple of the run
// leaves its last run bare: the mask covers one prefix of the buffer.
void ApplyGen1Mask(uint8_t *buffer, int32_t length) {
  if (length < 1) return;
  // A length of 100 is masked whole, since 100 % 43 = 14; 86 is masked over its first 43 bytes and
  // 43 not at all.
  const int32_t masked = length % kGen1Run != 0 ? length : length - kGen1Run;
  constexpr int32_t kChunk = static_cast<int32_t>(sizeof kGen1Pattern.bytes);
  for (int32_t offset = 0; offset < masked; offset += kChunk) {
    const int32_t count = masked - offset < kChunk ? masked - offset : kChunk;
    uint8_t *chunk = buffer + offset;
    // Eight bytes at a time; memcpy keeps the unaligned access well-defined.
    int32_t k = 0;
    for (; k + 8 <= count; k += 8) {
      uint64_t word;
      uint64_t mask;
      std::memcpy(&word, chunk + k, 8);
      std::memcpy(&mask, kGen1Pattern.bytes + k, 8);
      word ^= mask;
      std::memcpy(chunk + k, &word, 8);
    }
    for (; k < count; ++k)
      chunk[k] ^= kGen1Pattern.bytes[k];
  }
}

}  // namespace

// "ABC" becomes ABC and 29 '0' characters. The fill must precede the copy.
void security_internal::PadUid(const char *uid, uint8_t *out33) {
  const size_t length = strnlen(uid, kUidKeyChars);
  std::memset(out33, '0', kUidKeyChars);
  std::memcpy(out33, uid, length);
  out33[kUidKeyChars] = 0;
}

void security_internal::CopyUid(const char *uid, char *out33) {
  const size_t length = strnlen(uid, kUidKeyChars);
  std::memcpy(out33, uid, length);
  out33[length] = '\0';
}

// The zeroed schedule is the backend's empty state, so no further set-up is needed before
// AesSetKey.
AesKeyContext::AesKeyContext() : au8Key(), au8Schedule() {}

AesKeyContext::~AesKeyContext() {
  crypto_backend::AesRelease(au8Schedule);
}

int32_t AesSetKey(AesKeyContext *ctx, const void *key, int32_t length) {
  if (ctx == nullptr) return -1;
  // Shorter keys are padded with zero bytes and longer ones cut: the ten-character binding text
  // gains six zeros, and of a 32-byte key the first 16 count.
  uint8_t raw[16] = {};
  if (key != nullptr && length > 0) std::memcpy(raw, key, static_cast<size_t>(std::min(length, 16)));
  std::memcpy(ctx->au8Key, raw, sizeof raw);
  if (crypto_backend::AesPrepare(ctx->au8Schedule, raw) != 0) {
    // Without a prepared key every block operation fails and leaves buffers as they are.
    crypto_backend::AesRelease(ctx->au8Schedule);
  }
  return 0;
}

int32_t AesEncryptBlocks(AesKeyContext *ctx, uint8_t *buffer, int32_t length) {
  if (ctx == nullptr || buffer == nullptr) return -1;
  const int32_t blocks = BlockCount(length);
  if (blocks < 1) return 0;
  // Worked on a copy so that a failing backend leaves the buffer as it was.
  uint8_t work[kMaxAesBlocks * kAesBlock];
  const int32_t bytes = blocks * kAesBlock;
  std::memcpy(work, buffer, static_cast<size_t>(bytes));
  // The mask goes on before AES here and comes off after it in AesDecryptBlocksAlways; the two
  // orders must mirror each other.
  ApplyBlockMask(work, bytes);
  if (crypto_backend::AesEcbEncrypt(ctx->au8Schedule, work, static_cast<size_t>(blocks)) == 0) {
    std::memcpy(buffer, work, static_cast<size_t>(bytes));
  }
  return 0;
}

int32_t security_internal::AesDecryptBlocksAlways(AesKeyContext *ctx, uint8_t *buffer, int32_t length) {
  if (ctx == nullptr || buffer == nullptr) return -1;
  const int32_t blocks = BlockCount(length);
  if (blocks < 1) return 0;
  uint8_t work[kMaxAesBlocks * kAesBlock];
  const int32_t bytes = blocks * kAesBlock;
  std::memcpy(work, buffer, static_cast<size_t>(bytes));
  if (crypto_backend::AesEcbDecrypt(ctx->au8Schedule, work, static_cast<size_t>(blocks)) != 0) return 0;
  ApplyBlockMask(work, bytes);
  std::memcpy(buffer, work, static_cast<size_t>(bytes));
  return 0;
}

// At least four bytes are needed for the prefix comparison. Lengths from 4 to 15 can pass it but
// hold no whole block, so the buffer then stays as it is and the result is 0.
int32_t AesDecryptBlocks(AesKeyContext *ctx, uint8_t *buffer, int32_t length) {
  if (ctx == nullptr || buffer == nullptr || length < 4) return -1;
  if (std::memcmp(buffer, kRefusedPrefix, sizeof kRefusedPrefix) == 0) return -1;
  return security_internal::AesDecryptBlocksAlways(ctx, buffer, length);
}

CP2PCrypto::CP2PCrypto()
    : szUid(),
      au8UidKey(),
      s32KeyAReady(0),
      au8RandA(),
      au8RandB(),
      s32ExtReady(0),
      s32Generation(0),
      au8SessionKey(),
      szBaseKey(),
      csLock() {
  MutexInit(&csLock);
}

CP2PCrypto::~CP2PCrypto() {
  MutexDestroy(&csLock);
  // Key material does not outlive the context.
  volatile uint8_t *keys[] = {au8UidKey, au8SessionKey, au8RandA, au8RandB};
  // Must list the same members in the same order as keys. The volatile writes are kept by the
  // compiler although the object is about to end.
  const size_t sizes[] = {sizeof au8UidKey, sizeof au8SessionKey, sizeof au8RandA, sizeof au8RandB};
  for (size_t k = 0; k < 4; ++k) {
    for (size_t i = 0; i < sizes[k]; ++i)
      keys[k][i] = 0;
  }
}

// Binds from the UID alone. The padded UID is encrypted under the fixed text, and its first 16
// bytes then key stKeyCtxA. BindV22 fills the same context and fields, so the later of the two
// calls decides.
void CP2PCrypto::Init(const char *uid) {
  if (uid == nullptr) return;
  security_internal::CopyUid(uid, szUid);
  std::memset(au8RandA, 0, sizeof au8RandA);
  std::memset(au8RandB, 0, sizeof au8RandB);
  QV_V22_GetRands(au8RandA, au8RandB);
  security_internal::PadUid(uid, au8UidKey);
  AesSetKey(&stKeyCtxA, settings::kBindingKeyText, static_cast<int32_t>(sizeof(settings::kBindingKeyText) - 1));
  AesEncryptBlocks(&stKeyCtxA, au8UidKey, kUidKeyChars);
  AesSetKey(&stKeyCtxA, au8UidKey, kUidKeyChars);
  s32KeyAReady = 1;
}

int32_t CP2PCrypto::SetGeneration(int32_t generation) {
  // 1 selects the session key and mask in Encrypt and Decrypt; any other value selects key A.
  s32Generation = generation;
  return 0;
}

// The result is 0 in every case, so it does not tell whether anything was encrypted. In generation
// 1, a 100-byte buffer has its first 96 bytes encrypted and then all 100 masked.
int32_t CP2PCrypto::Encrypt(uint8_t *buffer, int32_t length) {
  if (s32Generation == 1) {
    if (s32ExtReady == 0) {
      RDZ_TRACE("not call InitExt \n");
      return 0;
    }
    if (buffer == nullptr || length < 1) return 0;
    MutexGuard guard(&csLock);
    // InitExt leaves stKeyCtxB keyed with key A of its derivation, so the session key has to be
    // set before use.
    AesSetKey(&stKeyCtxB, au8SessionKey, 16);
    AesEncryptBlocks(&stKeyCtxB, buffer, length);
    ApplyGen1Mask(buffer, length);
    return 0;
  }
  if (s32KeyAReady == 0 || buffer == nullptr || length < 1) return 0;
  MutexGuard guard(&csLock);
  AesEncryptBlocks(&stKeyCtxA, buffer, length);
  return 0;
}

int32_t CP2PCrypto::Decrypt(uint8_t *buffer, int32_t length) {
  if (s32Generation == 1) {
    if (s32ExtReady == 0) {
      RDZ_TRACE("not call InitExt \n");
      return 0;
    }
    if (buffer == nullptr || length < 1) return 0;
    MutexGuard guard(&csLock);
    // The mask went on last, so it comes off first; the prefix check and AES then see the bytes
    // that AES produced.
    ApplyGen1Mask(buffer, length);
    AesSetKey(&stKeyCtxB, au8SessionKey, 16);
    AesDecryptBlocks(&stKeyCtxB, buffer, length);
    return 0;
  }
  if (s32KeyAReady == 0 || buffer == nullptr || length < 1) return 0;
  MutexGuard guard(&csLock);
  AesDecryptBlocks(&stKeyCtxA, buffer, length);
  return 0;
}

}  // namespace rdz
