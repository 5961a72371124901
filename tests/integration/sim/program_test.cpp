// rdz_camera_sim as a separate process: it reports each device when it listens,
// answers logins from this process, and ends when its standard input closes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_login_env.h"

extern char **environ;

namespace rdz {
namespace {

class SimProcess {
 public:
  bool Start(const std::string &devicesFile) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string prog = RDZ_CAMERA_SIM_PATH;
    std::string devicesArg = "--devices";
    std::vector<char *> argv = {prog.data(), devicesArg.data(), const_cast<char *>(devicesFile.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return rc == 0;
  }

  // Reads one line of the program's output, waiting at most limitMs.
  bool ReadLine(std::string *line, int limitMs) {
    line->clear();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char c;
      if (::read(stdout_, &c, 1) != 1) return false;
      if (c == '\n') return true;
      line->push_back(c);
    }
  }

  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // The exit status, or -1 when the process had to be killed.
  int Wait(int limitMs) {
    for (int waited = 0; waited < limitMs; waited += 20) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  ~SimProcess() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(SimProgram, ListensAnswersAndStopsWhenInputCloses) {
  const std::string path = ::testing::TempDir() + "rdz_sim_program_devices.json";
  {
    std::ofstream f(path);
    f << R"({"devices": [
      {"uid": "AAAA-010001-BCDEF", "network": "ppcs", "logins": ["plain"], "password": "p1"},
      {"uid": "SSSS-010002-BCDEF", "network": "pppp", "logins": ["new"], "password": "p2"}]})";
  }
  SimProcess proc;
  ASSERT_TRUE(proc.Start(path));
  std::string line;
  ASSERT_TRUE(proc.ReadLine(&line, 10000));
  EXPECT_EQ(line.rfind("listening PPCS AAAA-010001-BCDEF ", 0), 0u) << line;
  ASSERT_TRUE(proc.ReadLine(&line, 10000));
  EXPECT_EQ(line.rfind("listening PPPP SSSS-010002-BCDEF ", 0), 0u) << line;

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

  proc.CloseInput();
  ASSERT_TRUE(proc.ReadLine(&line, 10000));
  EXPECT_EQ(line, "stopped");
  EXPECT_EQ(proc.Wait(10000), 0);
  std::remove(path.c_str());
}

TEST(SimProgram, BadDeviceFileFails) {
  const std::string path = ::testing::TempDir() + "rdz_sim_program_bad.json";
  {
    std::ofstream f(path);
    f << R"({"devices": [{"network": "pppp"}]})";
  }
  SimProcess proc;
  ASSERT_TRUE(proc.Start(path));
  EXPECT_EQ(proc.Wait(10000), 1);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace rdz
