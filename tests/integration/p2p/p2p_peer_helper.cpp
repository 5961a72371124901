// A device in its own process, for tests that kill it:
//   p2p_peer_helper PPCS|PPPP SERVER_TEXT UID
// Registers UID, prints "ready", accepts one client, prints "session", then
// echoes channel 0 until it is killed.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "PPCS_API.h"
#include "PPPP_API.h"

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  const bool ppcs = std::strcmp(argv[1], "PPCS") == 0;
  auto init = ppcs ? PPCS_Initialize : PPPP_Initialize;
  auto listen = ppcs ? PPCS_Listen : PPPP_Listen;
  auto read = ppcs ? PPCS_Read : PPPP_Read;
  auto write = ppcs ? PPCS_Write : PPPP_Write;
  if (init(argv[2]) != 0) return 1;
  if (listen(argv[3], 0, 0, nullptr) != P2P_ERROR_TIME_OUT) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  const int32_t s = listen(argv[3], 30000, 0, nullptr);
  if (s < 0) return 1;
  std::printf("session\n");
  std::fflush(stdout);
  char buf[4096];
  for (;;) {
    int32_t len = sizeof buf;
    const int32_t rc = read(s, 0, buf, &len, 1000);
    if (len > 0) write(s, 0, buf, len);
    if (rc != 0 && rc != P2P_ERROR_TIME_OUT) return 0;
  }
}
