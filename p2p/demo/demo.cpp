// rdz_p2p_demo: a device through each P2P library and a client to each, on the
// built-in server texts (or the texts given), data on every channel both ways.
//
//   rdz_p2p_demo [PPPP-TEXT PPCS-TEXT]
//
// The PPPP device is reached directly, the PPCS device only through the relay.
// Exits 0 when every byte arrived intact.
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PPCS_API.h"
#include "PPPP_API.h"
#include "core/server_text.h"
#include "rdz/settings.h"

namespace {

// One library's entry points as function pointers, so that the same Run and Exchange drive either
// network.
struct Lib {
  const char *name;
  int32_t (*Initialize)(const char *);
  int32_t (*DeInitialize)();
  int32_t (*Connect)(const char *, char, uint16_t);
  int32_t (*Check)(int32_t, void *);
  int32_t (*Write)(int32_t, uint8_t, const char *, int32_t);
  int32_t (*Read)(int32_t, uint8_t, char *, int32_t *, uint32_t);
  int32_t (*ForceClose)(int32_t);
  int32_t (*Listen)(const char *, uint32_t, uint32_t, const char *);
  int32_t (*Listen_Break)(const char *);
};

// The initialisers are matched by position, so their order must follow the members of Lib.
const Lib kPppp = {"PPPP", PPPP_Initialize, PPPP_DeInitialize, PPPP_Connect, PPPP_Check, PPPP_Write,
                   PPPP_Read, PPPP_ForceClose, PPPP_Listen, PPPP_Listen_Break};
const Lib kPpcs = {"PPCS", PPCS_Initialize, PPCS_DeInitialize, PPCS_Connect, PPCS_Check, PPCS_Write,
                   PPCS_Read, PPCS_ForceClose, PPCS_Listen, PPCS_Listen_Break};

// Reads the port from bytes 2 and 3, high byte first, and the IPv4 address from bytes 4 to 7. Port
// bytes 31 and 144 give 31 * 256 + 144 = 8080.
std::string Address(const uint8_t *sa) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", sa[4], sa[5], sa[6], sa[7], (sa[2] << 8) | sa[3]);
  return buf;
}

// Prints nothing when Check fails. In the record it fills, the remote address starts at byte 4 and
// the local one at byte 20; a zero in byte 81 means a direct session.
void Show(const Lib &lib, const char *who, int32_t session) {
  uint8_t info[P2P_SESSION_INFO_SIZE];
  if (lib.Check(session, info) != 0) return;
  std::printf("  %s %-6s session %d: %s, local %s, remote %s\n", lib.name, who, session,
              info[81] == 0 ? "direct " : "relayed", Address(info + 20).c_str(), Address(info + 4).c_str());
}

// A Write may take fewer bytes than offered, so done advances by its result and the next call
// continues from there.
bool WriteAll(const Lib &lib, int32_t s, uint8_t ch, const std::vector<char> &data) {
  size_t done = 0;
  while (done < data.size()) {
    const int32_t w = lib.Write(s, ch, data.data() + done, static_cast<int32_t>(std::min<size_t>(32768, data.size() - done)));
    // A time-out is no failure here: the same piece is offered again after a short pause. Other
    // negative results end the transfer.
    if (w == P2P_ERROR_TIME_OUT) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (w < 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// A pattern that both ends can compute: tag 1 starts 31, 38, 45. Tags 0 to 15 differ at every
// position, so bytes that land on the wrong channel or direction fail the comparison.
std::vector<char> Data(int tag, size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 7 + tag * 31) & 0xFF);
  return v;
}

// Every channel, both ways at once; true when all arrived intact.
bool Exchange(const Lib &lib, int32_t client, int32_t device) {
  constexpr size_t kBytes = 1u << 20;
  std::vector<std::future<bool>> jobs;
  for (int ch = 0; ch < P2P_CHANNELS; ++ch) {
    for (int way = 0; way < 2; ++way) {
      const int32_t from = way == 0 ? client : device;
      const int32_t to = way == 0 ? device : client;
      // Gives each channel and direction its own tag: channel 3 from device to client is 3 * 2 + 1
      // = 7.
      const int tag = ch * 2 + way;
      // Writers and readers run at the same time, since 1 MiB per direction on all channels should
      // flow while the other jobs make progress.
      jobs.push_back(std::async(std::launch::async, [&lib, from, ch, tag] {
        return WriteAll(lib, from, static_cast<uint8_t>(ch), Data(tag, kBytes));
      }));
      jobs.push_back(std::async(std::launch::async, [&lib, to, ch, tag] {
        std::vector<char> got(kBytes);
        int32_t len = static_cast<int32_t>(kBytes);
        return lib.Read(to, static_cast<uint8_t>(ch), got.data(), &len, 20000) == 0 && got == Data(tag, kBytes);
      }));
    }
  }
  bool ok = true;
  // j.get() stands before ok, so every job is still waited for after one has failed.
  for (auto &j : jobs) ok = j.get() && ok;
  std::printf("  %s: 8 channels x 2 directions x %zu bytes %s\n", lib.name, kBytes, ok ? "verified" : "FAILED");
  return ok;
}

bool Run(const Lib &lib, const char *text, const char *uid, uint32_t flags) {
  if (lib.Initialize(text) != 0) {
    std::printf("%s: Initialize failed\n", lib.name);
    return false;
  }
  bool ok = false;
  // With a zero time-out no client is expected yet: P2P_ERROR_TIME_OUT is the result that lets the
  // run go on, and any other counts as a failed registration.
  if (lib.Listen(uid, 0, flags, nullptr) == P2P_ERROR_TIME_OUT) {
    // The device waits on its own thread because Connect runs on this one. The lambda captures by
    // reference, and device.get() below ends it before those variables go.
    auto device = std::async(std::launch::async, [&] { return lib.Listen(uid, 5000, flags, nullptr); });
    const int32_t client = lib.Connect(uid, 1, 0);
    const int32_t dev = device.get();
    std::printf("%s device %s (%s):\n", lib.name, uid, flags & P2P_LISTEN_RELAY_ONLY ? "relay only" : "direct");
    if (client >= 0 && dev >= 0) {
      Show(lib, "client", client);
      Show(lib, "device", dev);
      ok = Exchange(lib, client, dev);
      lib.ForceClose(client);
      lib.ForceClose(dev);
    } else {
      std::printf("  connect failed: client %d, device %d\n", client, dev);
    }
  } else {
    std::printf("%s: the device could not register\n", lib.name);
  }
  // Reached on success and failure alike once Initialize has succeeded, so the next Run starts
  // after this library is shut down.
  lib.Listen_Break(uid);
  lib.DeInitialize();
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  // Both texts must be given together; with any other argument count both defaults apply.
  const char *ppppText = argc == 3 ? argv[1] : rdz::settings::kPpppInitText;
  const char *ppcsText = argc == 3 ? argv[2] : rdz::settings::kPpcsHostDefaultText;
  const bool direct = Run(kPppp, ppppText, "XXXX-000001-ABCDE", 0);
  // Runs even if the first network failed, because the results are combined only afterwards.
  const bool relayed = Run(kPpcs, ppcsText, "TTTT-000002-ABCDE", P2P_LISTEN_RELAY_ONLY);
  std::printf("%s\n", direct && relayed ? "demo: OK" : "demo: FAILED");
  return direct && relayed ? 0 : 1;
}
