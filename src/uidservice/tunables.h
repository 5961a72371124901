// Sizes, time-outs and protocol texts of the UID directory client and the context file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/uid_directory.h"

namespace rdz::uidservice {

// Every wait of a directory query: connect, each send and each receive.
inline constexpr int32_t kQueryWaitMs = 5000;
// The whole exchange with one endpoint, connect to last body byte. Three full waits:
// a server that answers each step within kQueryWaitMs finishes far inside it (the
// request and the largest reply are 20 KiB each), while one that trickles bytes
// can hold the host's call for at most this long per endpoint.
inline constexpr int32_t kQueryExchangeMs = 3 * kQueryWaitMs;

// The request and the reply head (shared with the directory server).
using uid_directory::kBodyMax;
using uid_directory::kReplyHeadSize;
using uid_directory::kRequestCodeHi;
using uid_directory::kRequestCodeLo;
using uid_directory::kRequestSize;

// Limits of one list line and its values.
inline constexpr size_t kLineMax = 1023;
inline constexpr size_t kPrefixMax = 8;
inline constexpr size_t kServerMax = 511;
inline constexpr size_t kNumberMax = 10;

inline constexpr char kKeyUid[] = "uid:";
inline constexpr char kKeyServer[] = "ser:";
inline constexpr char kKeyPlatform[] = "sdk:";
inline constexpr char kKeyEncrypt[] = "pwd:";

// Longest UID that is looked up.
inline constexpr size_t kLookupUidMax = 63;

inline constexpr char kContextFileName[] = "qvnet.dat";
// Characters of the context file's path, without the terminator.
inline constexpr size_t kContextPathMax = 259;
// Base64 text of the largest body; a longer context file is not read.
inline constexpr size_t kContextTextMax = (kBodyMax + 2) / 3 * 4;

}  // namespace rdz::uidservice
