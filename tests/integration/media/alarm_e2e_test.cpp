// Alarm and HSR pushes end to end: the simulator pushes on channel 4 while a
// stream runs, the library's push thread hands each record to its own callback.
// Order and user values, a schedule that starts with the stream, nothing after the
// stop, records of wrong sizes, an out-of-step channel on PPPP, a flood, and a
// device that answers the encoder query 0x3101 with garbage.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PPCS_API.h"
#include "PPPP_API.h"
#include "RiDizIvo.h"
#include "session/session.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "camera_sim.h"
#include "config_json.h"
#include "sim_login_env.h"
#include "proto/device_wire.h"

namespace rdz {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Network;

struct Kind {
  const char *name;
  Network network;
  const char *prefix;
  uint32_t logins;
};

void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

const Kind kKinds[] = {
    {"pppp_plain", Network::kPppp, "XXXX", sim::kLoginPlain},
    {"pppp_encrypted", Network::kPppp, "SSSS", sim::kLoginNewGen},
    {"ppcs_plain", Network::kPpcs, "AAAA", sim::kLoginPlain},
    {"ppcs_encrypted", Network::kPpcs, "TTTT", sim::kLoginOldGen},
};

// One callback as the host saw it.
struct Call {
  bool hsr = false;
  void *user = nullptr;
  Bytes body;
};

struct Calls {
  std::mutex mu;
  std::vector<Call> calls;
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return calls.size();
  }
  std::vector<Call> Copy() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

Calls *g_calls = nullptr;
int g_alarmUser = 0;
int g_hsrUser = 0;

void OnAlarm(QVP2P_HANDLE, const void *alarm, uint32_t length, void *user) {
  const auto *b = static_cast<const uint8_t *>(alarm);
  std::lock_guard<std::mutex> lock(g_calls->mu);
  g_calls->calls.push_back({false, user, Bytes(b, b + length)});
}

void OnHsr(QVP2P_HANDLE, const void *payload, uint32_t length, void *user) {
  const auto *b = static_cast<const uint8_t *>(payload);
  std::lock_guard<std::mutex> lock(g_calls->mu);
  g_calls->calls.push_back({true, user, Bytes(b, b + length)});
}

// Polls a condition for at most limitMs; true when it held.
template <class F>
bool WaitFor(F &&ready, uint32_t limitMs = 5000) {
  const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!ready()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

sim::PushRecord Alarm(uint32_t n) { return sim::AlarmPush({1, 0, 1700000000u + n, n % 2}); }
sim::PushRecord Hsr(uint32_t n) { return sim::HsrPush({1, 0, n, n, 2 * n, 10, 20}); }

class PushFixture {
 protected:
  void Configure(const Kind &kind) {
    static int serial = 0;
    kind_ = kind;
    char uid[40];
    std::snprintf(uid, sizeof uid, "%s-%06d-ALRMA", kind.prefix, 713000 + ++serial);
    dev_.uid = uid;
    dev_.network = kind.network;
    dev_.logins = kind.logins;
    dev_.syntheticFps = 25;
    dev_.syntheticFrameBytes = 500;
    dev_.audio = false;
    g_calls = &calls_;
  }

  // A camera stops its stream at 0x1002, and the library's stop then waits out its
  // receive thread's frame read (15 s). Unless a test needs the device's own stop,
  // the device answers 0x1002 and streams and pushes on, so that the stop is quick
  // and every push after it still reaches the client's channel 4.
  void Login(bool deviceStops = false) {
    if (!deviceStops) dev_.commands[0x1002] = sim::CommandRule{};
    ASSERT_EQ(sim_.Start({dev_}), 0);
    ASSERT_EQ(QVP2P_Login(&handle_, dev_.uid.c_str(), dev_.user.c_str(), dev_.password.c_str()), 0);
    ASSERT_EQ(QVP2P_SetReconnect(handle_, 0), 0);
    // Registered before the stream starts: nothing pushed at its start is lost.
    ASSERT_EQ(QVP2P_SetDataCallBack(handle_, OnAlarm, &g_alarmUser), 0);
    ASSERT_EQ(QVP2P_SetHSRCallBack(handle_, OnHsr, &g_hsrUser), 0);
  }

  void Teardown() {
    if (handle_ != nullptr) {
      QVP2P_StopStream(handle_);
      EXPECT_EQ(QVP2P_Logout(handle_), 0);
      handle_ = nullptr;
    }
    sim_.Stop();
    g_calls = nullptr;
  }

  SessionHandle *S() const { return static_cast<SessionHandle *>(handle_); }

  // Pushes a good alarm with this number and waits for it: everything pushed
  // before it has been through the client. False when it never came.
  bool Fence(uint32_t n, uint32_t limitMs = 5000) {
    const sim::PushRecord mark = Alarm(n);
    if (sim_.PushRaw(dev_.uid, mark) != 1) return false;
    return WaitFor([&] {
      std::lock_guard<std::mutex> lock(calls_.mu);
      return !calls_.calls.empty() && !calls_.calls.back().hsr && calls_.calls.back().body == mark.body;
    }, limitMs);
  }

  // Bad bytes of four kinds on channel 4, each followed by five good records, which
  // all arrive in order.
  void GoodRecordsAfterBadBytes() {
    Login();
    ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
    ASSERT_TRUE(Fence(1));
    struct Bad {
      const char *name;
      Bytes bytes;
    };
    Bytes badHead = sim::PlainPushFrame(Alarm(5));
    wire::StoreU32(badHead.data(), 0x12345678);
    Bytes oversize = sim::PlainPushFrame({0xF006, Bytes(6000, 0x5A)});
    std::mt19937 random(11);
    Bytes garbage(200000);
    for (auto &b : garbage) b = static_cast<uint8_t>(random());
    const Bad bads[] = {
        {"bad head", badHead},
        {"30 odd bytes", Bytes(30, 0xEE)},
        {"a body longer than the buffer", oversize},
        {"200000 random bytes", garbage},
    };
    uint32_t n = 100;
    for (const Bad &bad : bads) {
      SCOPED_TRACE(bad.name);
      ASSERT_EQ(sim_.WriteRaw(dev_.uid, 4, bad.bytes), 0);
      ASSERT_TRUE(ClientChannelQuiet());
      const size_t before = calls_.Count();
      for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(sim_.PushRaw(dev_.uid, Alarm(n + i)), 1);
      ASSERT_TRUE(WaitFor([&] { return calls_.Count() >= before + 5; })) << calls_.Count() - before << " of 5";
      const std::vector<Call> got = calls_.Copy();
      ASSERT_EQ(got.size(), before + 5);
      for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[before + i].body, Alarm(n + i).body) << i;
      n += 10;
    }
    // The same bad bytes with the records right behind them in one write: no quiet
    // channel in between to fall back into step by a time-out. The records are
    // written plain, so this runs on plain sessions.
    for (const Bad &bad : bads) {
      if (kind_.logins != sim::kLoginPlain) break;
      SCOPED_TRACE(std::string(bad.name) + ", records behind");
      Bytes burst = bad.bytes;
      for (uint32_t i = 0; i < 5; ++i) {
        const Bytes rec = sim::PlainPushFrame(Alarm(n + i));
        burst.insert(burst.end(), rec.begin(), rec.end());
      }
      const size_t before = calls_.Count();
      ASSERT_EQ(sim_.WriteRaw(dev_.uid, 4, burst), 0);
      ASSERT_TRUE(WaitFor([&] { return calls_.Count() >= before + 5; })) << calls_.Count() - before << " of 5";
      const std::vector<Call> got = calls_.Copy();
      ASSERT_EQ(got.size(), before + 5);
      for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[before + i].body, Alarm(n + i).body) << i;
      n += 10;
    }
    EXPECT_TRUE(VideoFlows());
  }

  // The client's channel 4 holds nothing unread, for longer than one read of the
  // push thread: it read or drained whatever the device wrote.
  bool ClientChannelQuiet() {
    const int32_t id = S()->m_s32Handle.load();
    auto unread = [&] {
      uint32_t read = 0;
      if (kind_.network == Network::kPppp) {
        PPPP_Check_Buffer(id, 4, nullptr, &read);
      } else {
        PPCS_Check_Buffer(id, 4, nullptr, &read);
      }
      return read;
    };
    int quiet = 0;
    return WaitFor([&] {
      quiet = unread() == 0 ? quiet + 1 : 0;
      return quiet >= 40;  // 400 ms
    });
  }

  bool VideoFlows() {
    const uint64_t before = sim_.Streams(dev_.uid).sessions.begin()->second.videoFrames;
    return WaitFor([&] { return S()->u32LastFrameTime.load() != 0 &&
                                sim_.Streams(dev_.uid).sessions.begin()->second.videoFrames > before + 5; });
  }

  Kind kind_{};
  sim::Simulator sim_;
  sim::DeviceConfig dev_;
  QVP2P_HANDLE handle_ = nullptr;
  Calls calls_;
};

class Pushes : public PushFixture, public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { Configure(GetParam()); }
  void TearDown() override { Teardown(); }
};

// The device's schedule, from its JSON: 100 records from the stream's start, alarms
// and HSR records in turn, every 10 ms.
std::string ScheduleDevice(const std::string &uid, const char *network) {
  std::string pushes;
  for (uint32_t i = 0; i < 100; ++i) {
    const uint32_t n = i / 2;
    char e[200];
    if (i % 2 == 0) {
      std::snprintf(e, sizeof e, R"({"at_ms": %u, "kind": "alarm", "type": 1, "time": %u, "status": %u})", i * 10,
                    1700000000u + n, n % 2);
    } else {
      std::snprintf(e, sizeof e,
                    R"({"at_ms": %u, "kind": "hsr", "area": %u, "x": %u, "y": %u, "width": 10, "height": 20})",
                    i * 10, n, n, 2 * n);
    }
    pushes += (i == 0 ? "" : ",") + std::string(e);
  }
  return R"({"devices": [{"uid": ")" + uid + R"(", "network": ")" + network + R"(", "pushes": [)" + pushes + "]}]}";
}

TEST_P(Pushes, AScheduleArrivesInOrderEachToItsCallbackAndNothingAfterTheStop) {
  sim::SimFile file;
  std::string error;
  ASSERT_TRUE(sim::ParseDevices(ScheduleDevice(dev_.uid, dev_.network == Network::kPppp ? "pppp" : "ppcs"), &file,
                                &error))
      << error;
  ASSERT_EQ(file.devices.size(), 1u);
  dev_.pushes = file.devices[0].pushes;
  ASSERT_EQ(dev_.pushes.size(), 100u);
  Login();
  ASSERT_EQ(sim_.PushAlarm(dev_.uid, {}), 0) << "no stream runs: no session takes pushes";
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return calls_.Count() >= 100; })) << calls_.Count() << " of 100";

  const std::vector<Call> got = calls_.Copy();
  ASSERT_EQ(got.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const bool hsr = i % 2 == 1;
    EXPECT_EQ(got[i].hsr, hsr);
    EXPECT_EQ(got[i].user, hsr ? static_cast<void *>(&g_hsrUser) : static_cast<void *>(&g_alarmUser));
    EXPECT_EQ(got[i].body, (hsr ? Hsr(i / 2) : Alarm(i / 2)).body);
  }
  EXPECT_EQ(sim_.PushesSent(dev_.uid), 100u);

  // On demand while streaming, then nothing once the stream is stopped.
  EXPECT_EQ(sim_.PushHsr(dev_.uid, {7, 0, 1, 2, 3, 4, 5}), 1);
  ASSERT_TRUE(Fence(900));
  ASSERT_EQ(calls_.Count(), 102u);
  EXPECT_EQ(calls_.Copy()[100].body, sim::HsrPush({7, 0, 1, 2, 3, 4, 5}).body);
  // The device pushes on after the library's stop: nothing reaches a callback.
  ASSERT_EQ(QVP2P_StopStream(handle_), 0);
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(sim_.PushAlarm(dev_.uid, {}), 1);
  EXPECT_EQ(sim_.PushesSent(dev_.uid), 112u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(calls_.Count(), 102u);
}

// Records of wrong sizes: an alarm that is not 44 bytes reaches no callback; an
// HSR record goes to its callback whole, whatever its length up to what fits.
TEST_P(Pushes, RecordsOfWrongSizesAndACallbackLessSessionNeverCrash) {
  Login();
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  struct Case {
    uint32_t command;
    uint32_t length;
    bool delivered;
  };
  const Case cases[] = {
      {0xF004, 40, false}, {0xF004, 45, false}, {0xF004, 0, false},  {0xF004, 5120, false},
      {0xF006, 8, true},   {0xF006, 0, false},  {0xF006, 5120, true}, {0xF006, 27, true},
      {0x1234, 44, false},
  };
  uint32_t fence = 1000;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.length));
    const size_t before = calls_.Count();
    Bytes body(c.length);
    for (uint32_t i = 0; i < c.length; ++i) body[i] = static_cast<uint8_t>(i * 3 + 1);
    ASSERT_EQ(sim_.PushRaw(dev_.uid, {c.command, body}), 1);
    ASSERT_TRUE(Fence(++fence));
    const std::vector<Call> got = calls_.Copy();
    ASSERT_EQ(got.size(), before + (c.delivered ? 2 : 1));
    if (c.delivered) {
      EXPECT_TRUE(got[before].hsr);
      EXPECT_EQ(got[before].user, &g_hsrUser);
      EXPECT_EQ(got[before].body, body);
    }
  }
  // Without callbacks the records are read and dropped.
  ASSERT_EQ(QVP2P_SetDataCallBack(handle_, nullptr, nullptr), 0);
  ASSERT_EQ(QVP2P_SetHSRCallBack(handle_, nullptr, nullptr), 0);
  const size_t before = calls_.Count();
  for (uint32_t i = 0; i < 20; ++i) ASSERT_EQ(sim_.PushRaw(dev_.uid, i % 2 ? Hsr(i) : Alarm(i)), 1);
  ASSERT_TRUE(ClientChannelQuiet());
  EXPECT_EQ(calls_.Count(), before);
  EXPECT_TRUE(VideoFlows());
}

// A flood of well-formed records of every size and code, as fast as the device
// writes them (the push thread takes about a hundred a second): no crash, the
// stream goes on, and the next good records arrive.
TEST_P(Pushes, AFloodOfRecordsLeavesTheSessionWorking) {
  Login();
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  std::mt19937 random(7);
  const uint32_t codes[] = {0xF004, 0xF006, 0xF005, 0};
  for (int i = 0; i < 150; ++i) {
    Bytes body(random() % 5121);
    for (auto &b : body) b = static_cast<uint8_t>(random());
    ASSERT_EQ(sim_.PushRaw(dev_.uid, {codes[random() % 4], body}), 1);
  }
  ASSERT_TRUE(Fence(2000, 15000));
  const size_t before = calls_.Count();
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(sim_.PushRaw(dev_.uid, Alarm(3000 + i)), 1);
  ASSERT_TRUE(WaitFor([&] { return calls_.Count() >= before + 10; }));
  const std::vector<Call> got = calls_.Copy();
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(got[before + i].body, Alarm(3000 + i).body) << i;
  EXPECT_TRUE(VideoFlows());
  uint8_t info[376] = {};
  EXPECT_GT(QVP2P_GetConfig(handle_, 0x4117, info, sizeof info), 0) << "the command channel still answers";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Pushes, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

// PPPP reports a response out of step (-1023) and the push thread drains channel 4:
// the records the device writes after the bad bytes arrive. Garbage floods too.
class PushesPppp : public PushFixture, public ::testing::Test {
 protected:
  void SetUp() override { Configure(kKinds[0]); }
  void TearDown() override { Teardown(); }
};

// The device's own stop (0x1002) ends its schedule: nothing more is written, and
// pushes on demand find no streaming session.
TEST_F(PushesPppp, TheDevicesStopEndsItsSchedule) {
  dev_.pushes.push_back({0, Alarm(1)});
  for (uint32_t i = 0; i < 50; ++i) dev_.pushes.push_back({600000 + i, Alarm(2 + i)});
  Login(/*deviceStops=*/true);
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  ASSERT_TRUE(WaitFor([&] { return calls_.Count() == 1; }));
  ASSERT_EQ(QVP2P_StopStream(handle_), 0);
  EXPECT_EQ(sim_.PushRaw(dev_.uid, Alarm(99)), 0);
  EXPECT_EQ(sim_.PushesSent(dev_.uid), 1u);
  EXPECT_EQ(calls_.Count(), 1u);
}

TEST_F(PushesPppp, GoodRecordsAfterABadHeadArrive) { GoodRecordsAfterBadBytes(); }

// PPCS reports the same bad bytes as a read error (-1010) and clears nothing: the
// push thread's next read finds the next record's header.
class PushesPpcs : public PushFixture, public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { Configure(kKinds[GetParam()]); }
  void TearDown() override { Teardown(); }
};

TEST_P(PushesPpcs, GoodRecordsAfterBadBytesArrive) { GoodRecordsAfterBadBytes(); }

INSTANTIATE_TEST_SUITE_P(Kinds, PushesPpcs, ::testing::Values(2, 3),
                         [](const auto &info) { return std::string(kKinds[info.param].name); });

// The device answers the encoder query of stream control with garbage; stream
// control asks it while the session's frame rate is 0 and judges with what it got.
struct GarbageReply {
  const char *name;
  sim::CommandRule rule;
  bool asksAgain;  // the reply leaves the frame rate 0
};

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) {
    uint8_t p[4];
    wire::StoreU32(p, w);
    b.insert(b.end(), p, p + 4);
  }
  return b;
}

sim::CommandRule Reply(Bytes body) {
  sim::CommandRule r;
  r.body = std::move(body);
  return r;
}

sim::CommandRule Raw(Bytes bytes) {
  sim::CommandRule r;
  r.kind = sim::CommandRule::Kind::kRaw;
  r.body = std::move(bytes);
  return r;
}

void PrintTo(const GarbageReply &g, std::ostream *os) { *os << g.name; }

const GarbageReply kGarbage[] = {
    {"five_bytes", Reply(Bytes(5, 0xAB)), true},
    {"all_ones", Reply(Bytes(28, 0xFF)), false},
    {"frame_4000", Reply(Words({0, 1, 0, 4000, 100, 1, 1})), false},
    {"frame_1_huge_bit_rate", Reply(Words({0, 1, 0, 1, 0xFFFFFFFF, 9, 0})), false},
    {"longer_than_the_record", Reply(Bytes(3000, 0x11)), true},
    {"refused", sim::CommandRule{sim::CommandRule::Kind::kRefuse, {}}, true},
    // Not a frame: on PPPP the response reader finds the head out of step and drains.
    {"raw_bytes", Raw(Bytes(64, 0x55)), true},
};

class GarbageEncoderQuery : public PushFixture, public ::testing::TestWithParam<GarbageReply> {
 protected:
  void SetUp() override { Configure(kKinds[0]); }
  void TearDown() override {
    AdvanceClockBack();
    test_seams::SetCommandTimeoutScale(1000);
    Teardown();
  }
  void AdvanceClockBack() {
    test_seams::AdvanceClock(-advanced_);
    advanced_ = 0;
  }
  int64_t advanced_ = 0;
};

TEST_P(GarbageEncoderQuery, StreamControlGoesOnAndTheStreamFlows) {
  Login();
  // The start reads 0x3101 too (and fails on garbage): the device turns bad after it.
  ASSERT_EQ(QVP2P_StartStream(handle_, 1, 0), 0);
  // Unanswered queries end sooner.
  test_seams::SetCommandTimeoutScale(100);
  ASSERT_EQ(sim_.SetCommandRule(dev_.uid, 0x3101, GetParam().rule), 0);
  // A zero encoder record makes stream control ask 0x3101 on every pass.
  const Bytes zero(28, 0);
  ASSERT_EQ(QVP2P_SetConfig(handle_, 0x3102, zero.data(), static_cast<int32_t>(zero.size())), 0);
  sim_.ClearRecords(dev_.uid);
  auto asked = [&] {
    size_t n = 0;
    for (const auto &r : sim_.Requests(dev_.uid)) n += r.command == 0x3101 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor([&] { return asked() > 0; })) << "stream control asked the device";
  // Windows end on the local clock: eight of them, each with frames in it.
  for (int w = 0; w < 8; ++w) {
    ASSERT_TRUE(VideoFlows()) << "window " << w;
    test_seams::AdvanceClock(2100);
    advanced_ += 2100;
  }
  // A whole record with a frame rate is taken and judged with; anything else is
  // asked again on the next pass.
  if (GetParam().asksAgain) {
    EXPECT_TRUE(WaitFor([&] { return asked() > 1; }));
  } else {
    EXPECT_EQ(asked(), 1u);
  }
  EXPECT_EQ(S()->s32NeedReconnect.load(), 0);
  ASSERT_EQ(QVP2P_StopStream(handle_), 0);
  uint8_t info[376] = {};
  EXPECT_GT(QVP2P_GetConfig(handle_, 0x4117, info, sizeof info), 0) << "the command channel still answers";
}

INSTANTIATE_TEST_SUITE_P(Replies, GarbageEncoderQuery, ::testing::ValuesIn(kGarbage),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rdz
