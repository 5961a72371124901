// The seam between the tunnels and the two P2P libraries: one table of function
// pointers per library, filled from the real PPCS_API and PPPP_API by default.
// Tests install a table of their own (tests/support's scripted fake).
#pragma once

#include <cstdint>

namespace rdz {

enum class P2PLibrary : int { kPpcs = 0, kPppp = 1 };

// Every library operation the tunnels and the library start and stop use. Both
// libraries share the signatures; results are the libraries' own codes.
struct P2PBinding {
  int32_t (*Initialize)(const char *initText);
  int32_t (*InitializeExt)(const char *initText, int32_t a, int32_t b, int32_t c, int32_t d,
                           const char *vendorText);
  uint32_t (*GetAPIVersion)();
  int32_t (*NetworkDetect)(void *info, uint16_t udpPort);
  int32_t (*DeInitialize)();
  int32_t (*Connect)(const char *uid, char enableLanSearch, uint16_t udpPort);
  int32_t (*ConnectByServer)(const char *uid, char enableLanSearch, uint16_t udpPort, const char *serverText);
  int32_t (*Check)(int32_t session, void *info84);
  int32_t (*Check_Buffer)(int32_t session, uint8_t channel, uint32_t *writeWaiting, uint32_t *readReady);
  int32_t (*Write)(int32_t session, uint8_t channel, const char *data, int32_t length);
  int32_t (*Read)(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs);
  int32_t (*ForceClose)(int32_t session);
  // The wait extension; null in a library without it (and in the scripted fake),
  // where the tunnels poll. Wait: the mask of P2P_WAIT_* conditions that hold, 0
  // after the time-out, or negative. WaitBreak wakes every Wait on the session.
  int32_t (*Wait)(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs) = nullptr;
  int32_t (*WaitBreak)(int32_t session) = nullptr;
};

// The table in use for a library. Never null: without the real libraries in the
// build, every operation of the default table answers "not initialised" (-1).
const P2PBinding &Binding(P2PLibrary library);
inline const P2PBinding &Ppcs() { return Binding(P2PLibrary::kPpcs); }
inline const P2PBinding &Pppp() { return Binding(P2PLibrary::kPppp); }

namespace test_seams {
// Installs a table for a library; the table must outlive its use. Null restores
// the default table.
void InstallP2PBinding(P2PLibrary library, const P2PBinding *table);
inline void RestoreP2PBinding(P2PLibrary library) { InstallP2PBinding(library, nullptr); }
// Hides the wait extension of the default tables (both libraries), so that the
// tunnels over the real libraries poll; false shows it again. Installed tables
// are not affected.
void HideP2PWait(bool hidden);
}  // namespace test_seams

}  // namespace rdz
