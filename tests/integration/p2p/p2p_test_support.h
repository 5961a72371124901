// Shared pieces of the P2P tests: one table of operations per library, so a
// case runs on both networks, an in-process P2P server on loopback, and a
// fixture that opens client/device session pairs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "PPCS_API.h"
#include "PPPP_API.h"
#include "core/wire.h"
#include "server/p2p_server.h"

namespace rdz::p2p::test {

struct Api {
  const char *name;
  Network network;
  int32_t (*Initialize)(const char *);
  int32_t (*InitializeExt)(const char *, int32_t, int32_t, int32_t, int32_t, const char *);
  uint32_t (*GetAPIVersion)();
  int32_t (*NetworkDetect)(void *, uint16_t);
  int32_t (*DeInitialize)();
  int32_t (*Connect)(const char *, char, uint16_t);
  int32_t (*ConnectByServer)(const char *, char, uint16_t, const char *);
  int32_t (*Check)(int32_t, void *);
  int32_t (*Check_Buffer)(int32_t, uint8_t, uint32_t *, uint32_t *);
  int32_t (*Write)(int32_t, uint8_t, const char *, int32_t);
  int32_t (*Read)(int32_t, uint8_t, char *, int32_t *, uint32_t);
  int32_t (*ForceClose)(int32_t);
  int32_t (*Listen)(const char *, uint32_t, uint32_t, const char *);
  int32_t (*Listen_Break)(const char *);
  int32_t (*SetDeviceAddress)(const char *);
  int32_t (*Fault)(int32_t, uint32_t, uint8_t, uint32_t);
  int32_t (*Wait)(int32_t, uint8_t, uint32_t, uint32_t);
  int32_t (*Wait_Break)(int32_t);
};

inline const Api kPpcs = {"PPCS",          Network::kPpcs, PPCS_Initialize, PPCS_InitializeExt, PPCS_GetAPIVersion,
                          PPCS_NetworkDetect, PPCS_DeInitialize, PPCS_Connect, PPCS_ConnectByServer, PPCS_Check,
                          PPCS_Check_Buffer, PPCS_Write, PPCS_Read, PPCS_ForceClose, PPCS_Listen, PPCS_Listen_Break,
                          PPCS_SetDeviceAddress, PPCS_Fault, PPCS_Wait, PPCS_Wait_Break};
inline const Api kPppp = {"PPPP",          Network::kPppp, PPPP_Initialize, PPPP_InitializeExt, PPPP_GetAPIVersion,
                          PPPP_NetworkDetect, PPPP_DeInitialize, PPPP_Connect, PPPP_ConnectByServer, PPPP_Check,
                          PPPP_Check_Buffer, PPPP_Write, PPPP_Read, PPPP_ForceClose, PPPP_Listen, PPPP_Listen_Break,
                          PPPP_SetDeviceAddress, PPPP_Fault, PPPP_Wait, PPPP_Wait_Break};

inline std::string ApiName(const ::testing::TestParamInfo<const Api *> &info) { return info.param->name; }

// The fields of the 84-byte session record.
struct Record {
  int32_t socket = 0;
  uint16_t remoteFamily = 0, localFamily = 0;
  net::Endpoint remote{}, local{};
  uint32_t seconds = 0;
  std::string uid;
  uint8_t role = 0, mode = 0;
};

inline Record ParseRecord(const uint8_t *b) {
  Record r;
  std::memcpy(&r.socket, b, 4);
  auto sockaddr = [b](int at, uint16_t *family, net::Endpoint *e) {
    *family = static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
    e->port = static_cast<uint16_t>((b[at + 2] << 8) | b[at + 3]);
    e->addr = (uint32_t{b[at + 4]} << 24) | (uint32_t{b[at + 5]} << 16) | (uint32_t{b[at + 6]} << 8) | b[at + 7];
  };
  sockaddr(4, &r.remoteFamily, &r.remote);
  sockaddr(20, &r.localFamily, &r.local);
  std::memcpy(&r.seconds, b + 36, 4);
  r.uid.assign(reinterpret_cast<const char *>(b + 40), strnlen(reinterpret_cast<const char *>(b + 40), 40));
  r.role = b[80];
  r.mode = b[81];
  return r;
}

// A byte pattern that differs per channel and position, so that misrouted or
// reordered bytes show.
inline uint8_t PatternByte(int channel, size_t i) { return static_cast<uint8_t>((i * 131u + channel * 17u + (i >> 11)) & 0xFF); }
inline std::vector<char> Pattern(int channel, size_t n, size_t from = 0) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(PatternByte(channel, from + i));
  return v;
}

// Writes all bytes, retrying while the queue is full.
inline int32_t WriteAll(const Api &api, int32_t s, uint8_t ch, const char *p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const int32_t w = api.Write(s, ch, p + done, static_cast<int32_t>(std::min<size_t>(n - done, 32768)));
    if (w == P2P_ERROR_TIME_OUT) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (w < 0) return w;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Reads exactly n bytes within the time limit; the last result code.
inline int32_t ReadAll(const Api &api, int32_t s, uint8_t ch, char *p, size_t n, uint32_t timeoutMs = 10000) {
  int32_t len = static_cast<int32_t>(n);
  return api.Read(s, ch, p, &len, timeoutMs);
}

struct SessionPair {
  int32_t client = -1;
  int32_t device = -1;
};

// A P2P server on 127.0.0.1 (ephemeral port, relay on 127.2.0.1) and both libraries initialised with its text.
class P2pFixture : public ::testing::TestWithParam<const Api *> {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.listen = {net::Endpoint{0x7F000001, 0}};
    std::string error;
    ASSERT_TRUE(server_.start(o, &error)) << error;
    text_ = server_.serverText();
    ASSERT_EQ(kPpcs.Initialize(text_.c_str()), 0);
    ASSERT_EQ(kPppp.Initialize(text_.c_str()), 0);
  }
  void TearDown() override {
    kPpcs.DeInitialize();
    kPppp.DeInitialize();
    server_.stop();
  }
  const Api &api() const { return *GetParam(); }

  // Registers a device for uid (Listen with time-out 0 returns once the server has it),
  // then connects a client to it.
  SessionPair open(const char *uid, uint32_t flags = 0, const Api *a = nullptr) {
    const Api &x = a != nullptr ? *a : api();
    SessionPair p;
    EXPECT_EQ(x.Listen(uid, 0, flags, nullptr), P2P_ERROR_TIME_OUT);
    auto device = std::async(std::launch::async, [&x, uid, flags] { return x.Listen(uid, 5000, flags, nullptr); });
    p.client = x.Connect(uid, 1, 0);
    p.device = device.get();
    EXPECT_GE(p.client, 0);
    EXPECT_GE(p.device, 0);
    return p;
  }
  Record record(int32_t session, int32_t *rc = nullptr) const {
    uint8_t info[P2P_SESSION_INFO_SIZE];
    std::memset(info, 0xAB, sizeof info);
    const int32_t r = api().Check(session, info);
    if (rc != nullptr) *rc = r;
    return r == 0 ? ParseRecord(info) : Record{};
  }

  P2pServer server_;
  std::string text_;
};

}  // namespace rdz::p2p::test
