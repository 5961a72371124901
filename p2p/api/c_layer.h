// The exported C functions of one P2P library over its own Core instance.
// No exception leaves them: allocation failures become -20, anything else -5.
#pragma once

#include <new>

#include "core/core.h"
#include "p2p_api_common.h"

namespace rdz::p2p {

// Runs one call into Core and turns its outcome into a plain integer, so that C callers can link
// against the API. The macro below wraps each Core call in a lambda that captures the C arguments
// by reference and passes it here. On the normal path the code from Core goes back unchanged,
// whether success, a session id, a wait mask or an error. GetAPIVersion returns a constant and
// needs no guard. Instance sits in an unnamed namespace, so each source file that expands the
// macro gets its own Core, with separate sessions, servers and initialised state.
template <typename Fn>
int32_t Guard(Fn &&fn) noexcept {
  // The lambda calls Instance() itself, so building the Core on the first call also happens inside
  // this try block. If that construction throws, the function-local static stays uninitialised and
  // the next API call tries again. Capturing by reference is enough because fn runs to its end
  // before Guard returns and nothing here keeps it. Moving the Instance() call out of the lambda
  // would let a failed construction cross the C boundary as an exception.
  try {
    return fn();
  } catch (const std::bad_alloc &) {
    // This handler has to stand before the catch-all, because handlers are tried in order and the
    // first match wins. It also takes classes derived from bad_alloc, such as the one thrown for
    // an impossible array length. By the time it runs, unwinding has released the lock guards held
    // inside Core, so a later call can take the same mutexes. Changes to members made before the
    // throw are not rolled back here.
    return P2P_ERROR_OUT_OF_MEMORY;
  } catch (...) {
    // Catches what is left, for example the std::system_error that std::thread throws when no
    // thread can be started. The exception's text and type are dropped. The same code also reports
    // plain argument errors, so a caller that sees -5 cannot conclude that an argument was bad.
    // ConnectByServer returns it for a null serverText before Core is asked, hence even when the
    // library is not initialised, whereas Core's own methods report the missing initialisation
    // first.
    return P2P_ERROR_INVALID_PARAMETER;
  }
}

}  // namespace rdz::p2p

// The instance is never destroyed: its threads may outlive static destruction
// when a host exits without DeInitialize.
#define RDZ_P2P_DEFINE_C_API(PREFIX, NETWORK)                                                                     \
  namespace {                                                                                                     \
  rdz::p2p::Core &Instance() {                                                                                    \
    static rdz::p2p::Core *core = new rdz::p2p::Core(NETWORK);                                                    \
    return *core;                                                                                                 \
  }                                                                                                               \
  }                                                                                                               \
  extern "C" {                                                                                                    \
  int32_t PREFIX##_Initialize(const char *initText) {                                                             \
    return rdz::p2p::Guard([&] { return Instance().initialize(initText); });                                      \
  }                                                                                                               \
  int32_t PREFIX##_InitializeExt(const char *initText, int32_t a, int32_t b, int32_t c, int32_t d,                \
                                 const char *vendorText) {                                                        \
    return rdz::p2p::Guard([&] { return Instance().initializeExt(initText, a, b, c, d, vendorText); });           \
  }                                                                                                               \
  uint32_t PREFIX##_GetAPIVersion(void) { return P2P_API_VERSION; }                                               \
  int32_t PREFIX##_NetworkDetect(void *info, uint16_t) {                                                          \
    return rdz::p2p::Guard([&] { return Instance().networkDetect(info); });                                       \
  }                                                                                                               \
  int32_t PREFIX##_DeInitialize(void) {                                                                           \
    return rdz::p2p::Guard([&] { return Instance().deinitialize(); });                                            \
  }                                                                                                               \
  int32_t PREFIX##_Connect(const char *uid, char, uint16_t) {                                                     \
    return rdz::p2p::Guard([&] { return Instance().connect(uid, nullptr); });                                     \
  }                                                                                                               \
  int32_t PREFIX##_ConnectByServer(const char *uid, char, uint16_t, const char *serverText) {                     \
    return rdz::p2p::Guard([&] {                                                                                  \
      return serverText == nullptr ? P2P_ERROR_INVALID_PARAMETER : Instance().connect(uid, serverText);           \
    });                                                                                                           \
  }                                                                                                               \
  int32_t PREFIX##_Check(int32_t session, void *info84) {                                                         \
    return rdz::p2p::Guard([&] { return Instance().check(session, info84); });                                    \
  }                                                                                                               \
  int32_t PREFIX##_Check_Buffer(int32_t session, uint8_t channel, uint32_t *writeWaiting, uint32_t *readReady) {  \
    return rdz::p2p::Guard([&] { return Instance().checkBuffer(session, channel, writeWaiting, readReady); });    \
  }                                                                                                               \
  int32_t PREFIX##_Write(int32_t session, uint8_t channel, const char *data, int32_t length) {                    \
    return rdz::p2p::Guard([&] { return Instance().write(session, channel, data, length); });                     \
  }                                                                                                               \
  int32_t PREFIX##_Read(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs) {    \
    return rdz::p2p::Guard([&] { return Instance().read(session, channel, buffer, length, timeoutMs); });         \
  }                                                                                                               \
  int32_t PREFIX##_ForceClose(int32_t session) {                                                                  \
    return rdz::p2p::Guard([&] { return Instance().forceClose(session); });                                       \
  }                                                                                                               \
  int32_t PREFIX##_Listen(const char *uid, uint32_t timeoutMs, uint32_t flags, const char *serverText) {          \
    return rdz::p2p::Guard([&] { return Instance().listen(uid, timeoutMs, flags, serverText); });                 \
  }                                                                                                               \
  int32_t PREFIX##_Listen_Break(const char *uid) {                                                                \
    return rdz::p2p::Guard([&] { return Instance().listenBreak(uid); });                                          \
  }                                                                                                               \
  int32_t PREFIX##_SetDeviceAddress(const char *address) {                                                        \
    return rdz::p2p::Guard([&] { return Instance().setDeviceAddress(address); });                                 \
  }                                                                                                               \
  int32_t PREFIX##_Wait(int32_t session, uint8_t channel, uint32_t events, uint32_t timeoutMs) {                  \
    return rdz::p2p::Guard([&] { return Instance().wait(session, channel, events, timeoutMs); });                 \
  }                                                                                                               \
  int32_t PREFIX##_Wait_Break(int32_t session) {                                                                  \
    return rdz::p2p::Guard([&] { return Instance().waitBreak(session); });                                        \
  }                                                                                                               \
  int32_t PREFIX##_Fault(int32_t session, uint32_t kind, uint8_t channel, uint32_t value) {                       \
    return rdz::p2p::Guard([&] { return Instance().fault(session, kind, channel, value); });                      \
  }                                                                                                               \
  }
