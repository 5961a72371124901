// Internal forms of the crypto context's derivations, shared by the client and
// device sides of this module and by its tests. Not for other subsystems.
#pragma once

#include <cstdint>

#include "rdz/settings.h"
#include "security/p2p_crypto.h"

namespace rdz::security_internal {

// Sizes of the login block's parts.
inline constexpr int kMaxAesBlocks = 25;
inline constexpr int kUidKeyChars = 32;
inline constexpr int kMaxUidChars = 31;
inline constexpr int kNameChars = 256;
inline constexpr int kMaxNameChars = 255;
inline constexpr int kCredentialChars = kNameChars + kUidKeyChars;  // 288
inline constexpr int kRandSize = 32;
inline constexpr int kBlobSize = kCredentialChars + kRandSize;  // 320
inline constexpr int kMd5InputLimit = 1024;

// What distinguishes the two key derivations of the new generation.
struct KeyRecipe {
  const char *constant;           // upper-case hexadecimal characters
  int32_t maxPositions;           // digest positions taken at most
  const settings::Range *round1;  // four bands each
  const settings::Range *round2;
};
const KeyRecipe &KeyARecipe();
const KeyRecipe &KeyBRecipe();

// The key of a derivation from the joined text, over an explicit recipe.
// 0, or the digest's failure code.
int32_t DeriveV22Key(const char *joinedText, const KeyRecipe &recipe, const uint8_t *rand32, uint8_t *key16);

// Binds like InitV22, but with the given key word and, when randA and randB are
// given, those random values instead of fresh ones. Nothing happens when a text
// is missing.
void BindV22(CP2PCrypto *crypto, const char *uid, const char *user, const char *password, uint32_t keyWord,
             const uint8_t *randA, const uint8_t *randB);

// AesDecryptBlocks without its refusal of a leading 00 00 00 01: for texts whose
// encrypted form may begin with anything.
int32_t AesDecryptBlocksAlways(AesKeyContext *ctx, uint8_t *buffer, int32_t length);

// The UID padded with "0" to 32 characters (a longer one cut), then a zero byte.
void PadUid(const char *uid, uint8_t *out33);
// The UID cut to 32 characters, with its terminator.
void CopyUid(const char *uid, char *out33);

// Fills a credential text: name, then "0" up to 256 characters, then the UID,
// then "0" up to 32 characters. Inputs must be within the limits.
void MakeCredentialText(const char *name, const char *uid, char *out288);

// Splits a blob into its hidden random value and its encrypted text.
void SplitBlob(const uint8_t *blob320, const settings::Range *table, uint8_t *rand32, uint8_t *text288);

}  // namespace rdz::security_internal
