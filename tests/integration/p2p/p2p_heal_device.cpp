// Devices in their own process, for tests that restart the P2P server under them:
//   p2p_heal_device PPCS|PPPP SERVER_TEXT UID[:relay]...
// Registers every UID (":relay": reachable only through the relay), prints
// "ready", then takes any number of clients per UID and echoes channel 0 of
// each session until it closes. Runs until it is killed.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PPCS_API.h"
#include "PPPP_API.h"

namespace {

struct Ops {
  int32_t (*listen)(const char *, uint32_t, uint32_t, const char *);
  int32_t (*read)(int32_t, uint8_t, char *, int32_t *, uint32_t);
  int32_t (*write)(int32_t, uint8_t, const char *, int32_t);
  int32_t (*forceClose)(int32_t);
  int32_t (*checkBuffer)(int32_t, uint8_t, uint32_t *, uint32_t *);
};

// Echoes what has arrived, waiting for one byte when nothing has.
void Echo(Ops ops, int32_t s) {
  char buf[4096];
  for (;;) {
    uint32_t ready = 0;
    if (ops.checkBuffer(s, 0, nullptr, &ready) != 0) break;
    int32_t len = ready == 0 ? 1 : static_cast<int32_t>(ready < sizeof buf ? ready : sizeof buf);
    const int32_t rc = ops.read(s, 0, buf, &len, ready == 0 ? 200 : 0);
    if (len > 0 && ops.write(s, 0, buf, len) < 0) break;
    if (rc != 0 && rc != P2P_ERROR_TIME_OUT) break;
  }
  ops.forceClose(s);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  const bool ppcs = std::strcmp(argv[1], "PPCS") == 0;
  const Ops ops = ppcs ? Ops{PPCS_Listen, PPCS_Read, PPCS_Write, PPCS_ForceClose, PPCS_Check_Buffer}
                       : Ops{PPPP_Listen, PPPP_Read, PPPP_Write, PPPP_ForceClose, PPPP_Check_Buffer};
  if ((ppcs ? PPCS_Initialize : PPPP_Initialize)(argv[2]) != 0) return 1;
  struct Device {
    std::string uid;
    uint32_t flags;
  };
  std::vector<Device> devices;
  for (int i = 3; i < argc; ++i) {
    std::string uid = argv[i];
    uint32_t flags = 0;
    const size_t colon = uid.find(':');
    if (colon != std::string::npos) {
      if (uid.substr(colon + 1) != "relay") return 2;
      flags = P2P_LISTEN_RELAY_ONLY;
      uid.resize(colon);
    }
    if (ops.listen(uid.c_str(), 0, flags, nullptr) != P2P_ERROR_TIME_OUT) return 1;
    devices.push_back({uid, flags});
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> acceptors;
  for (const Device &d : devices) {
    acceptors.emplace_back([ops, d] {
      for (;;) {
        const int32_t s = ops.listen(d.uid.c_str(), 1000, d.flags, nullptr);
        if (s >= 0) std::thread(Echo, ops, s).detach();
      }
    });
  }
  for (std::thread &t : acceptors) t.join();
}
