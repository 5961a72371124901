// The sessions the library has handed out and not yet released. A handle is the
// record's address; an export accepts it only while it is listed here, and holds it
// for the length of its call, so that a logout on another thread waits for the call
// to end before the record goes.
#pragma once

#include <cstdint>

#include "RiDizIvo.h"
#include "session/session_handle.h"

namespace rdz {

// Lists a new session's record. May throw std::bad_alloc.
void RegisterSession(SessionHandle *s);

// A call's hold on a live session. Empty for a handle that is not listed, or that a
// logout is releasing (unless this thread already holds it: a nested call of the
// library's own, or the logout's own event callback).
class SessionRef {
 public:
  explicit SessionRef(QVP2P_HANDLE handle) noexcept;
  ~SessionRef();
  SessionRef(const SessionRef &) = delete;
  SessionRef &operator=(const SessionRef &) = delete;

  SessionHandle *get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }
  // Ends this hold and takes the session off the list; its address may be reused
  // from now on, so the record is released after this.
  void Unregister();

 private:
  SessionHandle *s_ = nullptr;
};

// The logout's claim on a session, taken through a SessionRef of the calling thread:
// refuses (QVP2P_ERROR_PARAM) when another logout has the session, and
// QVP2P_ERROR_THREAD when this thread holds the session in another call too (a
// callback on the host's thread inside an export of the same session). Otherwise
// it turns every later call away, waits until no other call holds the session and
// returns 0; the caller then ends its hold with SessionRef::Unregister.
int32_t ClaimForRelease(SessionHandle *s);

// False on a thread that does not hold s in a call while a logout releases it: the
// session's workers, which the logout stops and joins, then send nothing more.
bool MayCall(const SessionHandle *s);

// Takes a record off the list that no call holds (a test's own record).
void UnregisterSession(SessionHandle *s);

// The number of listed sessions.
size_t LiveSessionCount();

namespace test_seams {
// Lists a record that a test made itself, for the guard's scope, so that the
// exports take its handle.
class ListedSession {
 public:
  explicit ListedSession(SessionHandle *s) : s_(s) { RegisterSession(s); }
  ~ListedSession() { UnregisterSession(s_); }
  ListedSession(const ListedSession &) = delete;
  ListedSession &operator=(const ListedSession &) = delete;

 private:
  SessionHandle *s_;
};
}  // namespace test_seams

}  // namespace rdz
