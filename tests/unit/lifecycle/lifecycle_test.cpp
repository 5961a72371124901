// QVP2P_Init and QVP2P_DeInit over both fake libraries.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "fake_p2p.h"
#include "base/os.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "uidservice/uid_cache.h"

namespace rdz {
namespace {

using testing::FakeP2P;
using testing::P2POp;

constexpr char kHostText[] = "HPAAAAABHNHI";

class Lifecycle : public ::testing::Test {
 protected:
  // Reduces a call log to its operations, so that a whole start sequence can be compared in one
  // go, extra calls included.
  std::vector<P2POp> Ops(const FakeP2P &f) const {
    std::vector<P2POp> ops;
    for (const auto &c : f.Calls()) ops.push_back(c.op);
    return ops;
  }
  // GoogleTest builds a new fixture for every test, so both call logs belong to one test alone.
  FakeP2P ppcs{P2PLibrary::kPpcs};
  FakeP2P pppp{P2PLibrary::kPppp};
};

TEST_F(Lifecycle, InitStartsPpcsWithTheHostTextThenPpppWithTheBuiltInTexts) {
  ASSERT_EQ(QVP2P_Init(2, kHostText), 0);
  // Each fake keeps its own log, so this fixes the order within one library. That PPCS goes first
  // shows in the failed PPCS start, which leaves PPPP without a call.
  EXPECT_EQ(Ops(ppcs), (std::vector<P2POp>{P2POp::kInitialize, P2POp::kGetAPIVersion, P2POp::kNetworkDetect}));
  EXPECT_EQ(ppcs.CallsOf(P2POp::kInitialize)[0].text, kHostText);
  EXPECT_EQ(Ops(pppp), (std::vector<P2POp>{P2POp::kInitializeExt, P2POp::kGetAPIVersion, P2POp::kNetworkDetect}));
  const auto ext = pppp.CallsOf(P2POp::kInitializeExt)[0];
  EXPECT_EQ(ext.text, settings::kPpppInitText);
  EXPECT_EQ(ext.numbers, (std::vector<int32_t>{64, 8, 512, 1024}));
  EXPECT_EQ(ext.vendorText, settings::kPpppVendorText);
}

TEST_F(Lifecycle, WrongVersionOrMissingTextStartsNothing) {
  // Versions 1 and 3 are the neighbours of the accepted 2, so neither an older nor a newer number
  // gets through.
  EXPECT_EQ(QVP2P_Init(1, kHostText), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_Init(3, kHostText), QVP2P_ERROR_PARAM);
  EXPECT_EQ(QVP2P_Init(2, nullptr), QVP2P_ERROR_PARAM);
  EXPECT_TRUE(ppcs.Calls().empty());
  EXPECT_TRUE(pppp.Calls().empty());
}

TEST_F(Lifecycle, FailedPpcsStartLeavesPpppUntouched) {
  for (P2POp failing : {P2POp::kInitialize, P2POp::kNetworkDetect}) {
    ppcs.ClearCalls();
    ppcs.Script(failing, {-2});
    EXPECT_EQ(QVP2P_Init(2, kHostText), QVP2P_ERROR_INIT);
    EXPECT_TRUE(pppp.Calls().empty());
    // This also holds in the kNetworkDetect round, where kInitialize came before the failure: a
    // failed PPCS start is not followed by a stop.
    EXPECT_EQ(ppcs.CountOf(P2POp::kDeInitialize), 0u);
  }
}

TEST_F(Lifecycle, FailedPpppStartIsUndoneButPpcsStaysStarted) {
  for (P2POp failing : {P2POp::kInitializeExt, P2POp::kNetworkDetect}) {
    ppcs.ClearCalls();
    pppp.ClearCalls();
    pppp.Script(failing, {-5});
    EXPECT_EQ(QVP2P_Init(2, kHostText), QVP2P_ERROR_INIT);
    // PPPP is stopped once in both rounds, even when kInitializeExt itself was the call that
    // failed.
    EXPECT_EQ(pppp.CountOf(P2POp::kDeInitialize), 1u);
    EXPECT_EQ(ppcs.CountOf(P2POp::kDeInitialize), 0u);
    EXPECT_EQ(ppcs.CountOf(P2POp::kNetworkDetect), 1u);
  }
}

TEST_F(Lifecycle, DeInitStopsBothAlwaysAndReportsEitherRefusal) {
  struct Case {
    int32_t ppcs, pppp, expected;
  };
  // The last case shows that two refusals still give -1 and are not added up to -2.
  for (const Case c : {Case{0, 0, 0}, Case{-1, 0, -1}, Case{0, -1, -1}, Case{-1, -1, -1}}) {
    ppcs.ClearCalls();
    pppp.ClearCalls();
    ppcs.Script(P2POp::kDeInitialize, {c.ppcs});
    pppp.Script(P2POp::kDeInitialize, {c.pppp});
    EXPECT_EQ(QVP2P_DeInit(), c.expected) << c.ppcs << " " << c.pppp;
    EXPECT_EQ(ppcs.CountOf(P2POp::kDeInitialize), 1u);
    EXPECT_EQ(pppp.CountOf(P2POp::kDeInitialize), 1u);
  }
}

// The cache file lives beside the executable; the test points that at a folder of its own.
class LifecycleCache : public Lifecycle {
 protected:
  void SetUp() override {
    std::random_device seed;
    const auto path = std::filesystem::temp_directory_path() / ("rdz-lifecycle-" + std::to_string(seed()));
    // A folder that already exists makes this fail, so a test never works in, or later deletes, a
    // folder it did not create.
    ASSERT_TRUE(std::filesystem::create_directory(path));
    dir_ = path.string();
    test_seams::SetExecutableDirOverride(dir_.c_str());
  }
  void TearDown() override {
    test_seams::SetExecutableDirOverride(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    // The UID records are not tied to a handle or a fixture, so they are emptied here to keep them
    // from reaching a later test.
    UIDServeList empty;
    ReplaceRecords(&empty);
  }
  void WriteCacheFile(const std::string &list) {
    // Base64 turns 3 bytes into 4 characters, and one spare group and a terminator are added: 10
    // bytes get 4 * (3 + 1) + 1 = 17. The vector starts zeroed, which ends the text for fputs.
    std::vector<char> text(4 * (list.size() / 3 + 1) + 1);
    uint32_t n = 0;
    Base64Encode(reinterpret_cast<const uint8_t *>(list.data()), static_cast<int32_t>(list.size()), text.data(), &n);
    std::FILE *f = std::fopen((std::filesystem::path(dir_) / "qvnet.dat").string().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.data(), f);
    std::fclose(f);
  }
  std::string dir_;
};

TEST_F(LifecycleCache, InitLoadsTheUidCacheOnlyAfterBothLibrariesStarted) {
  WriteCacheFile("uid:LCKA:ser:HPAAAAABHNHM:sdk:1:pwd:0:\n\n");
  UIDServeRecord rec{};
  // The cache file is already in place, so the failed lookup below comes from the failed start and
  // not from a missing file.
  pppp.Script(P2POp::kInitializeExt, {-1});
  EXPECT_EQ(QVP2P_Init(2, kHostText), QVP2P_ERROR_INIT);
  EXPECT_EQ(LookupUIDServe("LCKA-000001-ABCDE", &rec), -1);

  ASSERT_EQ(QVP2P_Init(2, kHostText), 0);
  // The record is stored under LCKA alone and is found for a full UID with that prefix; its ser
  // field becomes szServer and its sdk field s32Platform.
  ASSERT_EQ(LookupUIDServe("LCKA-000001-ABCDE", &rec), 0);
  EXPECT_STREQ(rec.szServer, "HPAAAAABHNHM");
  EXPECT_EQ(rec.s32Platform, 1);
}

TEST_F(LifecycleCache, AMissingCacheFileDoesNotFailInit) {
  // No WriteCacheFile call comes before this, so the test's folder is empty.
  EXPECT_EQ(QVP2P_Init(2, kHostText), 0);
}

}  // namespace
}  // namespace rdz
