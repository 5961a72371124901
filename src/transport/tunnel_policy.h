// The policy of a tunnel engine: everything in which the tunnels over PPCS_API
// and PPPP_API differ inside the flows they share. One instance per library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rdz/settings.h"
#include "transport/p2p_binding.h"
#include "transport/p2p_tun.h"

namespace rdz {

// A set of library codes; anyNegative takes every negative code.
struct CodeSet {
  int32_t codes[6];
  int32_t count;
  bool anyNegative;

  constexpr bool Has(int32_t r) const {
    if (anyNegative) return r < 0;
    for (int32_t i = 0; i < count; ++i) {
      if (codes[i] == r) return true;
    }
    return false;
  }
};

// What the success value of a login is made from.
enum class LoginValue {
  kSessionNetworkType,  // the session record's network type (CSYSTun)
  kLoginPath,           // the login path (CKWSTun); the finish also fills in the mode and addresses
};

// Everything in which the two libraries' tunnels differ inside the shared flows.
struct TunnelPolicy {
  P2PLibrary library;
  int32_t platform;          // GetPlatform
  const char *name;          // "PPCS" or "PPPP", for diagnostics
  const char *connectTrace;  // the connect diagnostic's tag
  int32_t initialLastResult;

  // Send and receive loops: Check_Buffer codes that end a loop with -1006, the
  // code after which it pauses and asks again, and the fatal Write codes. Other
  // negative codes start the next pass at once. A library that is not initialised
  // (stopped under a running session) and a session that is gone are in both
  // sets: no answer of the library can change after them.
  CodeSet checkLost;
  int32_t checkRetryCode;
  CodeSet writeLost;
  // The receive loop and the drain ask Check_Buffer for the waiting count too.
  bool askWaiting;
  // The receive loop reads only a remainder that is already buffered whole.
  bool readWholeRemainder;
  uint32_t pollPauseMs;        // after a retry code, an empty buffer, a sent piece
  uint32_t waitWholePauseMs;   // remainder not buffered whole yet
  uint32_t readRetryPauseMs;   // after a short read that ended with checkRetryCode
  uint32_t readFailPauseMs;    // after a short read that ended with another code

  // Readers.
  bool acceptsAudioBundle;  // live and playback readers take 0x43215678
  int32_t badHeadCode;      // DAZA_RecvResponse on a bad head flag

  // DAZA_ClearBuffered: the one channel it drains (-1: any), the empty passes it
  // allows (the loop ends below 0), the piece per read (capped by the readable
  // count when pieceByReadable), the read time-out, and whether a failed read ends it.
  int32_t clearChannel;
  int32_t clearTries;
  uint32_t clearPiece;
  bool clearPieceByReadable;
  uint32_t clearReadTimeoutMs;
  bool clearStopsOnReadError;

  // DAZA_Close refuses a negative id; DAZA_ConnectCheck asks the library.
  bool closeRefusesNegativeId;
  bool connectCheckAsks;

  // Logins.
  const settings::PrefixText *serverTexts;  // built-in server text per UID prefix
  size_t serverTextCount;
  uint32_t loginTimeoutMs;
  uint32_t dualLoginTimeoutMs;
  bool dualRefusesNegativeId;
  LoginValue loginValue;
  // The session record is read once at the connect and kept in the login record
  // (else at each handshake), and the login clears the record's word at 160.
  bool recordAtConnect;
  // The encrypted login speaks the new generation where the device asked for it
  // (else a device that asks gets -1025 each time).
  bool speaksNewGeneration;
  // An accepted login asks the device for its UID and compares it.
  bool checksDeviceUid;

  // What the session and media floors ask (CP2PTun::DAZA_Rules).
  const SessionRules *rules;
};

extern const TunnelPolicy kPpcsPolicy;
extern const TunnelPolicy kPpppPolicy;

}  // namespace rdz
