// The live-session list behind session_registry.h.
#include "session/session_registry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace rdz {
namespace {

struct Entry {
  int32_t holds = 0;       // calls in flight, on every thread
  bool releasing = false;  // a logout has claimed it
};

struct Registry {
  std::mutex mutex;
  std::condition_variable released;  // a hold ended
  std::unordered_map<const SessionHandle *, Entry> live;
};

Registry &TheRegistry() {
  static Registry r;
  return r;
}

// The sessions the calling thread holds, one entry per hold; calls of the library
// into itself nest a few deep at most.
constexpr int kMaxHoldsPerThread = 32;
thread_local const SessionHandle *t_holds[kMaxHoldsPerThread];
thread_local int t_holdCount = 0;

int32_t HoldsOfThisThread(const SessionHandle *s) {
  return static_cast<int32_t>(std::count(t_holds, t_holds + t_holdCount, s));
}

}  // namespace

void RegisterSession(SessionHandle *s) {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live[s] = Entry{};
}

SessionRef::SessionRef(QVP2P_HANDLE handle) noexcept {
  auto *s = static_cast<const SessionHandle *>(handle);
  if (s == nullptr) return;
  if (t_holdCount == kMaxHoldsPerThread) return;
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.live.find(s);
  if (it == r.live.end()) return;
  if (it->second.releasing && HoldsOfThisThread(s) == 0) return;
  ++it->second.holds;
  t_holds[t_holdCount++] = s;
  s_ = FromHandle(handle);
}

namespace {

// With the registry's lock: removes the latest hold of s from this thread's list.
void DropThreadHold(const SessionHandle *s) {
  for (int i = t_holdCount - 1; i >= 0; --i) {
    if (t_holds[i] != s) continue;
    for (int j = i; j + 1 < t_holdCount; ++j) t_holds[j] = t_holds[j + 1];
    --t_holdCount;
    return;
  }
}

}  // namespace

SessionRef::~SessionRef() {
  if (s_ == nullptr) return;
  Registry &r = TheRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(s_);
    if (it != r.live.end()) --it->second.holds;
    DropThreadHold(s_);
  }
  r.released.notify_all();
}

void SessionRef::Unregister() {
  if (s_ == nullptr) return;
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.erase(s_);
  DropThreadHold(s_);
  s_ = nullptr;
}

int32_t ClaimForRelease(SessionHandle *s) {
  Registry &r = TheRegistry();
  std::unique_lock<std::mutex> lock(r.mutex);
  auto it = r.live.find(s);
  if (it == r.live.end() || it->second.releasing) return QVP2P_ERROR_PARAM;
  // The caller's own hold is one; another of this thread would be freed under it.
  const int32_t mine = HoldsOfThisThread(s);
  if (mine != 1) return QVP2P_ERROR_THREAD;
  it->second.releasing = true;
  s->bReleasing.store(true, std::memory_order_release);
  r.released.wait(lock, [&] { return r.live.at(s).holds == mine; });
  return 0;
}

bool MayCall(const SessionHandle *s) {
  return !s->bReleasing.load(std::memory_order_acquire) || HoldsOfThisThread(s) > 0;
}

void UnregisterSession(SessionHandle *s) {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.erase(s);
}

size_t LiveSessionCount() {
  Registry &r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.size();
}

}  // namespace rdz
