// rdz_camera_sim as a separate process: it reports each device when it listens,
// answers logins from this process, and ends when its standard input closes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/os.h"
#include "base/process.h"
#include "sim_login_env.h"

namespace rdz {
namespace {

// Starts the simulator as a child process on a device file and checks it from outside, by its
// output lines, by logins and by its exit code. StartSim launches the child with both pipes open,
// and NextLine turns a read into a string the tests can compare. The first test waits for both
// listening lines, in the order of the file, before it logs in; then it closes the input and
// expects one last line and exit code 0. The second gives a bad file and expects exit code 1 with
// the input still open.
constexpr int kLineMs = 10000;
constexpr int kExitMs = 10000;

// The simulator program on a device file, its stdin and stdout piped; the
// destructor kills and reaps it if it still runs.
void StartSim(proc::ChildProcess *sim, const std::string &devicesFile) {
  proc::ProcessOptions options;
  options.argv = {RDZ_CAMERA_SIM_PATH, "--devices", devicesFile};
  options.stdinFrom = proc::Input::kPipe;
  options.stdoutTo = proc::Output::kPipe;
  std::string error;
  ASSERT_TRUE(sim->Start(options, &error)) << error;
}

// End of output and timeout come back as marker texts, so a failed comparison shows which of the
// two happened.
std::string NextLine(proc::ChildProcess *sim) {
  std::string line;
  const proc::LineResult r = sim->ReadLine(&line, kLineMs);
  return r == proc::LineResult::kLine ? line : r == proc::LineResult::kEnd ? "<end>" : "<timeout>";
}

TEST(SimProgram, ListensAnswersAndStopsWhenInputCloses) {
  const std::string path = ::testing::TempDir() + "rdz_sim_program_devices_" + std::to_string(CurrentProcessId()) + ".json";
  {
    std::ofstream f(path);
    f << R"({"devices": [
      {"uid": "AAAA-010001-BCDEF", "network": "ppcs", "logins": ["plain"], "password": "p1"},
      {"uid": "SSSS-010002-BCDEF", "network": "pppp", "logins": ["new"], "password": "p2"}]})";
  }
  proc::ChildProcess sim;
  ASSERT_NO_FATAL_FAILURE(StartSim(&sim, path));
  std::string line = NextLine(&sim);
  ASSERT_EQ(line.rfind("listening PPCS AAAA-010001-BCDEF ", 0), 0u) << line;
  line = NextLine(&sim);
  ASSERT_EQ(line.rfind("listening PPPP SSSS-010002-BCDEF ", 0), 0u) << line;

  struct Login {
    sim::Network network;
    const char *uid;
    const char *password;
  };
  for (const Login &l :
       {Login{sim::Network::kPpcs, "AAAA-010001-BCDEF", "p1"}, Login{sim::Network::kPppp, "SSSS-010002-BCDEF", "p2"}}) {
    auto tun = testenv::MakeTunnel(l.network);
    auto crypto = testenv::MakeLoginCrypto(l.uid);
    const auto r = testenv::OpenSession(*tun, l.uid, "admin", l.password, -1, 1, crypto.get());
    EXPECT_EQ(r.result, 1) << l.uid;
    if (r.session >= 0) tun->DAZA_Close(r.session);
  }

  sim.CloseInput();
  EXPECT_EQ(NextLine(&sim), "stopped");
  const proc::WaitResult r = sim.Wait(kExitMs);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  std::remove(path.c_str());
}

TEST(SimProgram, BadDeviceFileFails) {
  const std::string path = ::testing::TempDir() + "rdz_sim_program_bad_" + std::to_string(CurrentProcessId()) + ".json";
  {
    std::ofstream f(path);
    f << R"({"devices": [{"network": "pppp"}]})";
  }
  proc::ChildProcess sim;
  ASSERT_NO_FATAL_FAILURE(StartSim(&sim, path));
  const proc::WaitResult r = sim.Wait(kExitMs);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace rdz
