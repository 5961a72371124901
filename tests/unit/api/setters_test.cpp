#include <gtest/gtest.h>

#include <memory>

#include "RiDizIvo.h"
#include "session/session_handle.h"
#include "session/session_registry.h"

namespace rdz {
namespace {

void EventFn(QVP2P_HANDLE, int32_t, void *) {}
void StreamFn(QVP2P_HANDLE, int32_t, const void *, uint32_t, void *) {}
void DataFn(QVP2P_HANDLE, const void *, uint32_t, void *) {}

// Reads one registration pair back from the record.
template <typename Fn>
std::pair<Fn, void *> Pair(SessionHandle &s, std::atomic<Fn> SessionHandle::*fn, std::atomic<void *> SessionHandle::*user) {
  // These are two separate loads, not one atomic read of the pair; that is enough here because
  // nothing else writes to the record meanwhile.
  return {(s.*fn).load(), (s.*user).load()};
}

TEST(CallbackSetters, StoreFunctionAndUserInTheirOwnPair) {
  auto s = std::make_unique<SessionHandle>();
  // Declared after s, so it is destroyed first and the session is still alive when its listing
  // ends.
  test_seams::ListedSession listed(s.get());
  QVP2P_HANDLE h = s.get();
  // Several setters get the same function, so the distinct user address is what shows a value
  // stored in the wrong pair. The ints themselves are never read.
  int u[8];
  EXPECT_EQ(QVP2P_SetEventCallBack(h, EventFn, &u[0]), 0);
  EXPECT_EQ(QVP2P_SetRemoteEventCallBack(h, EventFn, &u[1]), 0);
  EXPECT_EQ(QVP2P_SetStreamCallBack(h, StreamFn, &u[2]), 0);
  EXPECT_EQ(QVP2P_SetRemoteStreamCallBack(h, StreamFn, &u[3]), 0);
  EXPECT_EQ(QVP2P_SetDataCallBack(h, DataFn, &u[4]), 0);
  EXPECT_EQ(QVP2P_SetHSRCallBack(h, DataFn, &u[5]), 0);
  EXPECT_EQ(QVP2P_SetDownloadCallback(h, StreamFn, &u[6]), 0);
  EXPECT_EQ(QVP2P_SetDownloadEventCallback(h, EventFn, &u[7]), 0);

  using S = SessionHandle;
  EXPECT_EQ(Pair(*s, &S::pfnEvent, &S::pEventUser), std::make_pair(EventCallBack{EventFn}, (void *)&u[0]));
  EXPECT_EQ(Pair(*s, &S::pfnRemoteEvent, &S::pRemoteEventUser), std::make_pair(EventCallBack{EventFn}, (void *)&u[1]));
  EXPECT_EQ(Pair(*s, &S::pfnStream, &S::pStreamUser), std::make_pair(StreamCallBack{StreamFn}, (void *)&u[2]));
  EXPECT_EQ(Pair(*s, &S::pfnRemoteStream, &S::pRemoteStreamUser), std::make_pair(StreamCallBack{StreamFn}, (void *)&u[3]));
  EXPECT_EQ(Pair(*s, &S::pfnData, &S::pDataUser), std::make_pair(DataCallBack{DataFn}, (void *)&u[4]));
  EXPECT_EQ(Pair(*s, &S::pfnHSR, &S::pHSRUser), std::make_pair(HSRCallBack{DataFn}, (void *)&u[5]));
  EXPECT_EQ(Pair(*s, &S::pfnDownload, &S::pDownloadUser), std::make_pair(StreamCallBack{StreamFn}, (void *)&u[6]));
  EXPECT_EQ(Pair(*s, &S::pfnDownloadEvent, &S::pDownloadEventUser),
            std::make_pair(EventCallBack{EventFn}, (void *)&u[7]));
}

TEST(CallbackSetters, ZeroFunctionIsStoredLikeAnyOther) {
  auto s = std::make_unique<SessionHandle>();
  test_seams::ListedSession listed(s.get());
  int user = 0;
  ASSERT_EQ(QVP2P_SetEventCallBack(s.get(), EventFn, nullptr), 0);
  // A null function still replaces the earlier one, and the new user pointer is stored with it.
  EXPECT_EQ(QVP2P_SetEventCallBack(s.get(), nullptr, &user), 0);
  EXPECT_EQ(s->pfnEvent.load(), nullptr);
  EXPECT_EQ(s->pEventUser.load(), &user);
}

TEST(CallbackSetters, NullHandleIsRefused) {
  EXPECT_EQ(QVP2P_SetEventCallBack(nullptr, EventFn, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetRemoteEventCallBack(nullptr, EventFn, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetStreamCallBack(nullptr, StreamFn, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetRemoteStreamCallBack(nullptr, StreamFn, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetDataCallBack(nullptr, DataFn, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetHSRCallBack(nullptr, DataFn, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetDownloadCallback(nullptr, StreamFn, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_SetDownloadEventCallback(nullptr, EventFn, nullptr), QVP2P_ERROR_PARAM);
}

// One setter call: the value passed and the result expected from it.
struct SettingCase {
  const char *what;
  int32_t (QVP2P_STDCALL *setter)(QVP2P_HANDLE, int32_t);
  int32_t value;
  int32_t expected;
};

TEST(SessionSettings, Table) {
  const SettingCase cases[] = {
      {"connect time-out 0", QVP2P_SetConnectTimeout, 0, QVP2P_ERROR_PARAM},
      {"connect time-out -5", QVP2P_SetConnectTimeout, -5, QVP2P_ERROR_PARAM},
      {"connect time-out 1", QVP2P_SetConnectTimeout, 1, 0},
      {"reconnect 0 (off)", QVP2P_SetReconnect, 0, 0},
      {"reconnect -1", QVP2P_SetReconnect, -1, QVP2P_ERROR_PARAM},
      {"reconnect 30000", QVP2P_SetReconnect, 30000, 0},
  };
  for (const auto &c : cases) {
    auto s = std::make_unique<SessionHandle>();
  test_seams::ListedSession listed(s.get());
    // Neither start value occurs in the table, so a refused call that wrote its value anyway would
    // show up below.
    s->s32ConnectTimeout = 5000;
    s->s32ReconnectInterval = 10000;
    EXPECT_EQ(c.setter(s.get(), c.value), c.expected) << c.what;
    EXPECT_EQ(c.setter(nullptr, c.value), QVP2P_ERROR_PARAM) << c.what;
    const int32_t stored = c.setter == QVP2P_SetConnectTimeout ? s->s32ConnectTimeout : s->s32ReconnectInterval;
    const int32_t before = c.setter == QVP2P_SetConnectTimeout ? 5000 : 10000;
    // An accepted value must be stored and a refused one must leave the field alone: reconnect -1
    // leaves 10000, while connect time-out 1 replaces 5000.
    EXPECT_EQ(stored, c.expected == 0 ? c.value : before) << c.what;
  }
}

}  // namespace
}  // namespace rdz
