#include "transport/p2p_binding.h"

#include <atomic>

#if RDZ_HAVE_P2P_LIBS
#include "PPCS_API.h"
#include "PPPP_API.h"
#endif

namespace rdz {
namespace {

#if RDZ_HAVE_P2P_LIBS

constexpr P2PBinding kDefaultPpcs = {
    PPCS_Initialize, PPCS_InitializeExt, PPCS_GetAPIVersion, PPCS_NetworkDetect, PPCS_DeInitialize,
    PPCS_Connect,    PPCS_ConnectByServer, PPCS_Check,       PPCS_Check_Buffer,  PPCS_Write,
    PPCS_Read,       PPCS_ForceClose,      PPCS_Wait,         PPCS_Wait_Break,
};
constexpr P2PBinding kDefaultPppp = {
    PPPP_Initialize, PPPP_InitializeExt, PPPP_GetAPIVersion, PPPP_NetworkDetect, PPPP_DeInitialize,
    PPPP_Connect,    PPPP_ConnectByServer, PPPP_Check,       PPPP_Check_Buffer,  PPPP_Write,
    PPPP_Read,       PPPP_ForceClose,      PPPP_Wait,         PPPP_Wait_Break,
};

#else

// A build without the P2P libraries: every operation reports "not initialised".
constexpr int32_t kNotInitialized = -1;
int32_t NoInitialize(const char *) { return kNotInitialized; }
int32_t NoInitializeExt(const char *, int32_t, int32_t, int32_t, int32_t, const char *) { return kNotInitialized; }
uint32_t NoVersion() { return 0; }
int32_t NoNetworkDetect(void *, uint16_t) { return kNotInitialized; }
int32_t NoDeInitialize() { return kNotInitialized; }
int32_t NoConnect(const char *, char, uint16_t) { return kNotInitialized; }
int32_t NoConnectByServer(const char *, char, uint16_t, const char *) { return kNotInitialized; }
int32_t NoCheck(int32_t, void *) { return kNotInitialized; }
int32_t NoCheckBuffer(int32_t, uint8_t, uint32_t *, uint32_t *) { return kNotInitialized; }
int32_t NoWrite(int32_t, uint8_t, const char *, int32_t) { return kNotInitialized; }
int32_t NoRead(int32_t, uint8_t, char *, int32_t *length, uint32_t) {
  // Zeroes the count as well, so a caller that looks at the length finds no bytes to use.
  if (length != nullptr) *length = 0;
  return kNotInitialized;
}
int32_t NoForceClose(int32_t) { return kNotInitialized; }

constexpr P2PBinding kUnbound = {
    NoInitialize, NoInitializeExt, NoVersion,     NoNetworkDetect, NoDeInitialize, NoConnect,
    NoConnectByServer, NoCheck,   NoCheckBuffer, NoWrite,         NoRead,         NoForceClose,
};
constexpr const P2PBinding &kDefaultPpcs = kUnbound;
constexpr const P2PBinding &kDefaultPppp = kUnbound;

#endif

// Works on a copy, leaving the full table intact for when the wait functions are shown again.
constexpr P2PBinding WithoutWait(const P2PBinding &table) {
  P2PBinding t = table;
  t.Wait = nullptr;
  t.WaitBreak = nullptr;
  return t;
}
constexpr P2PBinding kPollingPpcs = WithoutWait(kDefaultPpcs);
constexpr P2PBinding kPollingPppp = WithoutWait(kDefaultPppp);

std::atomic<bool> g_waitHidden{false};

const P2PBinding *DefaultTable(P2PLibrary library) {
  const bool hidden = g_waitHidden.load(std::memory_order_acquire);
  if (library == P2PLibrary::kPpcs) return hidden ? &kPollingPpcs : &kDefaultPpcs;
  return hidden ? &kPollingPppp : &kDefaultPppp;
}

// Compares addresses, not contents: an installed copy of a default table still counts as a custom
// one.
bool IsDefaultTable(const P2PBinding *t) {
  return t == &kDefaultPpcs || t == &kDefaultPppp || t == &kPollingPpcs || t == &kPollingPppp;
}

std::atomic<const P2PBinding *> g_ppcs{&kDefaultPpcs};
std::atomic<const P2PBinding *> g_pppp{&kDefaultPppp};

std::atomic<const P2PBinding *> &Slot(P2PLibrary library) {
  return library == P2PLibrary::kPpcs ? g_ppcs : g_pppp;
}

}  // namespace

// The reference stays on the table it was loaded from, so a later swap is seen only by calling
// Binding again.
const P2PBinding &Binding(P2PLibrary library) { return *Slot(library).load(std::memory_order_acquire); }

namespace test_seams {
void InstallP2PBinding(P2PLibrary library, const P2PBinding *table) {
  // Only the pointer is stored, so the caller's table must outlive its use. Null restores the
  // default, which still respects HideP2PWait.
  Slot(library).store(table != nullptr ? table : DefaultTable(library), std::memory_order_release);
}

void HideP2PWait(bool hidden) {
  // Set before the loop, because DefaultTable reads this flag to choose the replacement.
  g_waitHidden.store(hidden, std::memory_order_release);
  for (P2PLibrary library : {P2PLibrary::kPpcs, P2PLibrary::kPppp}) {
    const P2PBinding *current = Slot(library).load(std::memory_order_acquire);
    // A table installed by a test is left in place; the flag takes effect there once null is
    // installed.
    if (IsDefaultTable(current)) Slot(library).store(DefaultTable(library), std::memory_order_release);
  }
}
}  // namespace test_seams

}  // namespace rdz
