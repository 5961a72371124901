// rdz_camera_sim: runs the devices of a JSON file until SIGINT, SIGTERM or the
// end of standard input.
//
//   rdz_camera_sim --devices FILE [--ppcs-init-text TEXT] [--ignore-stdin]
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "camera_sim.h"
#include "config_json.h"

namespace {

// Set by the signal handler or the stdin thread, polled by main; it never goes back to false.
std::atomic<bool> g_quit{false};

extern "C" void OnSignal(int) {
  // A handler may interrupt any code, so it does no more than this store; main does the stopping.
  g_quit.store(true);
}

int Usage() {
  std::fprintf(stderr, "usage: rdz_camera_sim --devices FILE [--ppcs-init-text TEXT] [--ignore-stdin]\n");
  return 2;
}

const char *NetworkName(rdz::sim::Network n) {
  return n == rdz::sim::Network::kPpcs ? "PPCS" : "PPPP";
}

}  // namespace

int main(int argc, char **argv) {
  std::string devicesPath;
  std::string initText;
  bool haveInitText = false;
  bool watchStdin = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that lacks its value fails this test and ends in Usage, with exit code 2.
    if (arg == "--devices" && i + 1 < argc) {
      devicesPath = argv[++i];
    } else if (arg == "--ppcs-init-text" && i + 1 < argc) {
      initText = argv[++i];
      haveInitText = true;
    } else if (arg == "--ignore-stdin") {
      watchStdin = false;
    } else {
      return Usage();
    }
  }
  if (devicesPath.empty()) return Usage();

  rdz::sim::SimFile file;
  std::string error;
  if (!rdz::sim::LoadDevicesFile(devicesPath, &file, &error)) {
    std::fprintf(stderr, "rdz_camera_sim: %s\n", error.c_str());
    return 1;
  }
  // The flag decides, not the text, so an empty argument also replaces the file's value.
  if (haveInitText) file.options.ppcsInitText = initText;

  // Installed before Start, so a signal during the start is remembered and ends the wait loop at
  // once.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  rdz::sim::Simulator sim;
  const int32_t rc = sim.Start(file.devices, file.options);
  if (rc != 0) {
    std::fprintf(stderr, "rdz_camera_sim: start failed (%d)\n", rc);
    return 1;
  }
  for (const auto &d : file.devices) {
    std::printf("listening %s %s %s\n", NetworkName(d.network), d.uid.c_str(), sim.ServerTextFor(d).c_str());
  }
  // Into a pipe stdout is fully buffered; without the flush a parent process would not see the
  // addresses while the simulator runs.
  std::fflush(stdout);

  // With stdin closed or at its end from the start, the simulator would stop right away;
  // --ignore-stdin is for that case.
  if (watchStdin) {
    // Blocks in read until the end of input; the process may end while it waits.
    std::thread([] {
      char buffer[256];
      while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
      }
      g_quit.store(true);
    }).detach();
  }
  while (!g_quit.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sim.Stop();
  std::printf("stopped\n");
  return 0;
}
