// The directory query against directory servers on the built-in endpoints
// (127.0.0.1 and 127.0.0.2, port 33001), in-process and as a separate program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "RiDizIvo.h"
#include "base/os.h"
#include "base/process.h"
#include "rdz/settings.h"
#include "security/p2p_crypto.h"
#include "uid_directory_server.h"
#include "uidservice/uid_cache.h"
#include "uidservice/tunables.h"
#include "uidservice/uid_server_query.h"

namespace rdz {
namespace {

namespace fs = std::filesystem;
using tools::DirectoryFault;
using tools::DirectoryServerOptions;
using tools::UidDirectoryServer;

// Both bodies list the prefix ABCD but with different servers, so the server text in a result
// tells which endpoint's reply was used.
const std::string kGoodBody = "uid:ABCD:ser:SRV-ABCD:sdk:1:pwd:1:\nuid:WXYZ:ser:SRV-WXYZ:sdk:0:pwd:0:\n\n";
const std::string kSecondBody = "uid:ABCD:ser:SRV-SECOND:sdk:0:pwd:0:\n\n";

std::string ToBase64(const std::string &bytes) {
  // Four characters for each started group of three bytes, plus a terminator: the 71 bytes of
  // kGoodBody need 24 groups, so 97 chars. The vector starts zeroed, and the returned string ends
  // at the first zero byte.
  std::vector<char> out((bytes.size() + 2) / 3 * 4 + 1);
  uint32_t n = 0;
  Base64Encode(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int32_t>(bytes.size()), out.data(), &n);
  return std::string(out.data());
}

// Stores diagnostic lines under a mutex, so that a test can search them while another thread may
// still be adding some.
struct TraceLog {
  std::mutex mutex;
  std::vector<std::string> lines;
  static void Sink(const char *line, void *user) {
    auto *log = static_cast<TraceLog *>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->lines.emplace_back(line);
  }
  bool Contains(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Runs each test with an empty record cache, its own temporary directory for the context file, and
// up to two directory servers on the built-in endpoints. The endpoints, the cache and the hooks
// are shared by the whole process, so TearDown puts each of them back. The port lock is taken when
// the fixture is constructed, before SetUp, and is held until the fixture is destroyed.
class UidQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.held());
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("rdz-uidq-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    // Moves the context file into the temporary directory, which is where File() looks for it.
    test_seams::SetExecutableDirOverride(dir_.string().c_str());
    test_seams::SetTraceSink(&TraceLog::Sink, &trace_);
    ClearCache();
  }
  void TearDown() override {
    first_.Stop();
    second_.Stop();
    test_seams::ResetUidDirectory();
    // The hook points into this fixture, so it has to be gone before trace_ is destroyed.
    test_seams::SetTraceSink(nullptr, nullptr);
    test_seams::SetExecutableDirOverride(nullptr);
    ClearCache();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Empties the records in memory only. The context file stays, which the tests that call
  // LoadUIDCache straight afterwards rely on.
  static void ClearCache() {
    UIDServeList none;
    ReplaceRecords(&none);
  }
  static void Serve(UidDirectoryServer &server, const char *addr, const std::string &body,
                    DirectoryFault fault = DirectoryFault::kNone, int dripMs = 1000) {
    DirectoryServerOptions o;
    o.addr = addr;
    o.port = settings::kUidDirectoryPort;
    o.body = body;
    o.fault = fault;
    o.dripMs = dripMs;
    std::string error;
    // A failed Open ends only this helper, because a fatal assertion returns from the function it
    // stands in. The calling test carries on without a server on that address.
    ASSERT_EQ(server.Open(o, &error), 0) << addr << ": " << error;
    server.StartThread();
  }
  void ServeFirst(const std::string &body, DirectoryFault fault = DirectoryFault::kNone) {
    Serve(first_, settings::kUidDirectoryEndpoints[0], body, fault);
  }
  void ServeSecond(const std::string &body, DirectoryFault fault = DirectoryFault::kNone) {
    Serve(second_, settings::kUidDirectoryEndpoints[1], body, fault);
  }

  fs::path File() const { return dir_ / uidservice::kContextFileName; }
  std::string ReadFile() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::string ServerOf(const char *uid) {
    UIDServeRecord out;
    if (QVP2P_LocalQueryUIDServe(uid, &out) != 0) return "<none>";
    return out.szServer;
  }
  // Fills the cache and the file from a good first reply, then stops that server.
  void PrimeWithGoodReply() {
    // A local server is used so that the first address is free again afterwards: the test can then
    // put a different server there or leave it without a listener.
    UidDirectoryServer primer;
    Serve(primer, settings::kUidDirectoryEndpoints[0], kGoodBody);
    UIDServeRecord out;
    ASSERT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-1", &out), 0);
    primer.Stop();
    ASSERT_EQ(ReadFile(), ToBase64(kGoodBody));
  }

  // The fixed directory port, for the life of a test.
  proc::FileLock lock_{proc::PortLockPath(std::to_string(settings::kUidDirectoryPort))};
  fs::path dir_;
  TraceLog trace_;
  // Both servers are declared after lock_, so they are destroyed before the port lock is released.
  UidDirectoryServer first_;
  UidDirectoryServer second_;
};

TEST_F(UidQueryTest, GoodReplyFillsCacheAndContextFile) {
  ServeFirst(kGoodBody);
  ServeSecond(kSecondBody);
  UIDServeRecord out;
  // Filling the record with a nonzero pattern makes the checks below fail for any field that the
  // query leaves unwritten.
  std::memset(&out, 0x33, sizeof out);
  ASSERT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-123456-XYZWV", &out), 0);
  EXPECT_STREQ(out.szUidPrefix, "ABCD");
  EXPECT_STREQ(out.szServer, "SRV-ABCD");
  EXPECT_EQ(out.s32Platform, 1);
  EXPECT_EQ(out.s32Encrypt, 1);
  // WXYZ was not the prefix asked for, so finding it shows that the whole reply was cached and not
  // just the matching line.
  EXPECT_EQ(ServerOf("WXYZ-1"), "SRV-WXYZ");
  EXPECT_EQ(first_.requests(), 1u);
  EXPECT_EQ(second_.connections(), 0u);
  EXPECT_EQ(ReadFile(), ToBase64(kGoodBody));

  // A fresh process would load the same records from the file.
  ClearCache();
  // Confirms that memory is empty, so the records found after LoadUIDCache can only have come from
  // the file.
  EXPECT_EQ(ServerOf("ABCD"), "<none>");
  ASSERT_EQ(LoadUIDCache(), 0);
  EXPECT_EQ(ServerOf("ABCD"), "SRV-ABCD");
  EXPECT_EQ(ServerOf("WXYZ"), "SRV-WXYZ");
}

TEST_F(UidQueryTest, MissingArgumentsGiveMinusOneWithoutAQuery) {
  ServeFirst(kGoodBody);
  UIDServeRecord out;
  EXPECT_EQ(QVP2P_RemoteQueryUIDServe(nullptr, &out), -1);
  EXPECT_EQ(QVP2P_RemoteQueryUIDServe("ABCD", nullptr), -1);
  EXPECT_EQ(QVP2P_LocalQueryUIDServe(nullptr, &out), -1);
  EXPECT_EQ(first_.connections(), 0u);
}

// A reply without a valid line changes neither the cache nor the file: the next
// start loads what this process still answers from.
TEST_F(UidQueryTest, ReplyWithoutValidLineKeepsRecordsAndTheFile) {
  PrimeWithGoodReply();
  // One line has no keys, and the other has a ten-character prefix that is not accepted.
  const std::string junk = "no keys here\nuid:TOOLONGPFX:ser:S:sdk:0:pwd:0:\n\n";
  ServeFirst(junk);
  UIDServeRecord out;
  ASSERT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-9", &out), 0);
  // The request did reach the server, so the old record below is the answer after a useless reply
  // and not a sign that the query was skipped.
  EXPECT_EQ(first_.requests(), 1u);
  EXPECT_STREQ(out.szServer, "SRV-ABCD");
  EXPECT_EQ(ReadFile(), ToBase64(kGoodBody));
  ClearCache();
  EXPECT_EQ(LoadUIDCache(), 0);
  EXPECT_EQ(ServerOf("ABCD"), "SRV-ABCD");
}

TEST_F(UidQueryTest, ReplyWithZeroBodyBytesSucceedsAndLeavesCacheAndFile) {
  PrimeWithGoodReply();
  ServeFirst("");
  UIDServeList list;
  // Starts with bytes in it, so that the empty check below proves the call clears the output.
  std::vector<uint8_t> body{1, 2, 3};
  EXPECT_EQ(QueryUIDServer(&list, &body), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(body.empty());
  UIDServeRecord out;
  EXPECT_EQ(QVP2P_RemoteQueryUIDServe("ABCD", &out), 0);
  // One request came from QueryUIDServer and one from QVP2P_RemoteQueryUIDServe, which therefore
  // asks the server even when the prefix is already cached.
  EXPECT_EQ(first_.requests(), 2u);
  EXPECT_EQ(ReadFile(), ToBase64(kGoodBody));
  // The exchange itself succeeds, but no record matches NONE, so the lookup that follows it fails.
  EXPECT_EQ(QVP2P_RemoteQueryUIDServe("NONE-1", &out), -1);
}

TEST_F(UidQueryTest, ConnectFailureOnFirstEndpointDoesNotTryTheSecond) {
  PrimeWithGoodReply();
  ServeSecond(kSecondBody);  // nothing listens on the first endpoint
  UIDServeRecord out;
  // A failed connect makes the whole call fail even though ABCD is cached. This differs from a
  // failed receive, where the next endpoint is tried and the cache may still answer.
  EXPECT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-1", &out), -1);
  EXPECT_EQ(second_.connections(), 0u);
  EXPECT_TRUE(trace_.Contains("connect server failure"));
  EXPECT_EQ(ServerOf("ABCD"), "SRV-ABCD");
  EXPECT_EQ(ReadFile(), ToBase64(kGoodBody));
}

TEST_F(UidQueryTest, UnresolvableEndpointIsAConnectFailure) {
  ServeSecond(kSecondBody);
  test_seams::SetUidDirectory({"", settings::kUidDirectoryEndpoints[1]}, settings::kUidDirectoryPort,
                              uidservice::kQueryWaitMs);
  UIDServeList list;
  std::vector<uint8_t> body;
  EXPECT_EQ(QueryUIDServer(&list, &body), -1);
  EXPECT_EQ(second_.connections(), 0u);
}

// A faulty first endpoint: the second answers. Faulty on both: nothing received, old cache answers.
struct FaultCase {
  const char *name;
  DirectoryFault fault;
  const char *trace;
};

class UidQueryFaults : public UidQueryTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(UidQueryFaults, FaultyFirstEndpointFallsBackToTheSecond) {
  ServeFirst(kGoodBody, GetParam().fault);
  ServeSecond(kSecondBody);
  UIDServeRecord out;
  ASSERT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-1", &out), 0);
  EXPECT_STREQ(out.szServer, "SRV-SECOND");
  // The first endpoint did receive the request, so the fallback was caused by its reply and not by
  // the connect.
  EXPECT_EQ(first_.requests(), 1u);
  EXPECT_EQ(second_.requests(), 1u);
  EXPECT_TRUE(trace_.Contains(GetParam().trace));
  EXPECT_EQ(ReadFile(), ToBase64(kSecondBody));
}

TEST_P(UidQueryFaults, FaultyBothEndpointsReceiveNothing) {
  PrimeWithGoodReply();
  ServeFirst(kSecondBody, GetParam().fault);
  ServeSecond(kSecondBody, GetParam().fault);
  UIDServeList list;
  std::vector<uint8_t> body;
  // When no endpoint gives a usable reply the result is still 0 with empty outputs. Only a connect
  // failure gives -1, so callers must look at the outputs as well.
  EXPECT_EQ(QueryUIDServer(&list, &body), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(body.empty());
  UIDServeRecord out;
  EXPECT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-1", &out), 0);
  EXPECT_STREQ(out.szServer, "SRV-ABCD");
  EXPECT_EQ(ReadFile(), ToBase64(kGoodBody));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UidQueryFaults,
    ::testing::Values(FaultCase{"CloseAfterHead", DirectoryFault::kCloseAfterHead, "recv uid body failure"},
                      FaultCase{"ShortBody", DirectoryFault::kShortBody, "recv uid body failure"},
                      FaultCase{"OversizeBody", DirectoryFault::kOversizeBody, "uid body too long"}),
    [](const ::testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.name); });

TEST_F(UidQueryTest, NeverAnsweringFirstEndpointTimesOutThenTheSecondAnswers) {
  // A short wait keeps this case quick; the real wait is covered below.
  test_seams::SetUidDirectory({settings::kUidDirectoryEndpoints[0], settings::kUidDirectoryEndpoints[1]},
                              settings::kUidDirectoryPort, 300);
  ServeFirst(kGoodBody, DirectoryFault::kNeverAnswer);
  ServeSecond(kSecondBody);
  UIDServeRecord out;
  ASSERT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-1", &out), 0);
  EXPECT_STREQ(out.szServer, "SRV-SECOND");
  // The wait ran out on the reply head, before any body was expected.
  EXPECT_TRUE(trace_.Contains("recv uid head failure"));
}

// A server that trickles its reply in, each byte well inside the per-wait limit,
// is given up once the exchange has used its bound; the next endpoint answers.
TEST_F(UidQueryTest, DrippingEndpointIsGivenUpAtTheExchangeBound) {
  // 50 ms a byte: the whole reply would take about 4 s, the bound is 400 ms.
  test_seams::SetUidDirectory({settings::kUidDirectoryEndpoints[0], settings::kUidDirectoryEndpoints[1]},
                              settings::kUidDirectoryPort, uidservice::kQueryWaitMs, 400);
  // Each byte arrives well within kQueryWaitMs, so only the 400 ms bound can end this exchange. At
  // 50 ms a byte, about eight bytes arrive in that time.
  Serve(first_, settings::kUidDirectoryEndpoints[0], kGoodBody, DirectoryFault::kDrip, 50);
  ServeSecond(kSecondBody);
  UIDServeRecord out;
  ASSERT_EQ(QVP2P_RemoteQueryUIDServe("ABCD-1", &out), 0);
  EXPECT_STREQ(out.szServer, "SRV-SECOND");
  EXPECT_EQ(first_.requests(), 1u);
  EXPECT_EQ(second_.requests(), 1u);
  // Matches the head and the body message alike, because timing decides which part is being read
  // when the bound is reached.
  EXPECT_TRUE(trace_.Contains("recv uid"));
  EXPECT_EQ(ReadFile(), ToBase64(kSecondBody));
  // Both dripping: nothing received, the cache and the file stay.
  second_.Stop();
  // The first server is still dripping, so now neither endpoint finishes. The file still holds the
  // second server's body from the first half of the test.
  Serve(second_, settings::kUidDirectoryEndpoints[1], kGoodBody, DirectoryFault::kDrip, 50);
  UIDServeList list;
  std::vector<uint8_t> body;
  EXPECT_EQ(QueryUIDServer(&list, &body), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(ReadFile(), ToBase64(kSecondBody));
}

TEST_F(UidQueryTest, TwoNeverAnsweringEndpointsGiveNothingAfterTwoFullWaits) {
  ServeFirst(kGoodBody, DirectoryFault::kNeverAnswer);
  ServeSecond(kGoodBody, DirectoryFault::kNeverAnswer);
  UIDServeList list;
  std::vector<uint8_t> body;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QueryUIDServer(&list, &body), 0);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(first_.requests(), 1u);
  EXPECT_EQ(second_.requests(), 1u);
  // One full wait for each reply head.
  EXPECT_GE(waited, 2 * uidservice::kQueryWaitMs - 200);
  // This test never primes the cache, so a file here could only have been written by the empty
  // result.
  EXPECT_FALSE(fs::exists(File()));
}

#ifdef RDZ_UID_DIRECTORY_SERVER_PATH
// The server program answers like the in-process server.
TEST_F(UidQueryTest, ServerProgramAnswersTheQuery) {
  const fs::path listFile = dir_ / "list.txt";
  // The temporary stream is closed at the end of this statement, so the list is complete on disk
  // before the program starts. Binary mode keeps the line ends unchanged.
  std::ofstream(listFile, std::ios::binary) << kGoodBody;
  proc::ProcessOptions options;
  options.argv = {RDZ_UID_DIRECTORY_SERVER_PATH,
                  "--addr",
                  settings::kUidDirectoryEndpoints[0],
                  "--port",
                  std::to_string(settings::kUidDirectoryPort),
                  "--list",
                  listFile.string()};
  // The pipe is needed for ReadLine below.
  options.stdoutTo = proc::Output::kPipe;
  proc::ChildProcess server;
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
  // The program prints one line once it listens.
  std::string ready;
  // Waiting for this line keeps the query from connecting too early: a refused connect would give
  // -1 without a second try.
  ASSERT_EQ(server.ReadLine(&ready, 10000), proc::LineResult::kLine);
  EXPECT_NE(ready.find("listening"), std::string::npos) << ready;

  UIDServeRecord rec;
  EXPECT_EQ(QVP2P_RemoteQueryUIDServe("WXYZ-5", &rec), 0);
  EXPECT_STREQ(rec.szServer, "SRV-WXYZ");
  ASSERT_TRUE(server.Terminate());
  // Waiting for the exit ends the program's use of the port and of the list file before TearDown
  // removes the directory.
  EXPECT_TRUE(server.Wait(10000).exited);
}
#endif

}  // namespace
}  // namespace rdz
