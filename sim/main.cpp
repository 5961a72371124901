// rdz_camera_sim: runs the devices of a JSON file until SIGINT, SIGTERM or the
// end of standard input.
//
//   rdz_camera_sim --devices FILE [--ppcs-init-text TEXT] [--ignore-stdin]
//                  [--log-level error|warning|info|debug]
//   rdz_camera_sim --help | --version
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
#include "media/encoder.h"

#ifndef RDZ_PACKAGE_VERSION
#error "RDZ_PACKAGE_VERSION: the build defines the package version"
#endif

namespace {

// Set by the signal handler or the stdin thread, polled by main; it never goes back to false.
std::atomic<bool> g_quit{false};

extern "C" void OnSignal(int) {
  // A handler may interrupt any code, so it does no more than this store; main does the stopping.
  g_quit.store(true);
}

constexpr const char *kUsage =
    "usage: rdz_camera_sim --devices FILE [--ppcs-init-text TEXT] [--ignore-stdin]\n"
    "                      [--log-level error|warning|info|debug]\n"
    "       rdz_camera_sim --help | --version\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int Help() {
  std::printf(
      "rdz_camera_sim: runs the simulated cameras of a JSON file on the P2P networks until\n"
      "SIGINT, SIGTERM or the end of standard input. It prints \"listening NETWORK UID TEXT\"\n"
      "for each device, then \"stopped\" at the end.\n\n"
      "%s\n"
      "Options:\n"
      "  --devices FILE         the devices and their options (JSON)\n"
      "  --ppcs-init-text TEXT  the PPCS server text in place of the file's\n"
      "  --ignore-stdin         keep running at the end of standard input\n"
      "  --log-level LEVEL      what FFmpeg prints on stderr: error (the default),\n"
      "                         warning, info or debug\n"
      "  --help                 print this help and exit\n"
      "  --version              print the program's version and exit\n\n"
      "Environment:\n"
      "  RDZ_P2P_SERVER_ADDR    A.B.C.D:PORT of one P2P server in place of the servers\n"
      "                         of the server text\n"
      "  RDZ_P2P_DEVICE_ADDR    the local address the devices bind (default 127.1.0.1)\n"
      "  RDZ_TRACE              stderr or a file: the trace lines of the P2P libraries\n\n"
      "Exit status:\n"
      "  0  stopped by a signal or the end of standard input\n"
      "  1  the devices file could not be loaded, or the devices not started\n"
      "  2  usage\n",
      kUsage);
  return 0;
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
    if (arg == "--devices" && i + 1 < argc) {
      devicesPath = argv[++i];
    } else if (arg == "--ppcs-init-text" && i + 1 < argc) {
      initText = argv[++i];
      haveInitText = true;
    } else if (arg == "--ignore-stdin") {
      watchStdin = false;
    } else if (arg == "--log-level" && i + 1 < argc) {
      static const char *const kLevels[] = {"error", "warning", "info", "debug"};
      int level = -1;
      for (int l = 0; l < 4; ++l)
        if (std::strcmp(argv[i + 1], kLevels[l]) == 0) level = l;
      if (level < 0) return Usage();
      rdz::sim::media::SetLogLevel(level);
      ++i;
    } else if (arg == "--help" || arg == "-h") {
      return Help();
    } else if (arg == "--version") {
      std::printf("rdz_camera_sim %s\n", RDZ_PACKAGE_VERSION);
      return 0;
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
  if (haveInitText) file.options.ppcsInitText = initText;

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
  std::fflush(stdout);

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
