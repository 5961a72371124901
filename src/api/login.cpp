// The login and logout exports.
#include "RiDizIvo.h"
#include "api/guard.h"
#include "session/session.h"

extern "C" {

QVP2P_API(int32_t) QVP2P_Login(QVP2P_HANDLE *handle, const char *uid, const char *user, const char *password) {
  return rdz::Guarded([&] { return rdz::Login(handle, uid, user, password, false, -1); });
}

QVP2P_API(int32_t) QVP2P_EncLogin(QVP2P_HANDLE *handle, const char *uid, const char *user, const char *password,
                                  int32_t loginKind) {
  return rdz::Guarded([&] { return rdz::Login(handle, uid, user, password, true, loginKind); });
}

QVP2P_API(int32_t) QVP2P_Logout(QVP2P_HANDLE handle) {
  return rdz::Guarded([&] { return rdz::Logout(handle); });
}

}  // extern "C"
