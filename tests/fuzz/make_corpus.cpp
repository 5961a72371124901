// Writes the seed corpus of the fuzz targets from real traffic: the bytes the client
// library reads from the camera simulator (a login, command replies, the list and
// packet replies, a search, a live stream, a download) and from the UID directory
// server, each with the parameter bytes its target reads from the end of an input
// (FuzzedDataProvider); and the framed TCP streams of the P2P libraries (server links,
// lookups, sessions), taken by a forwarder between them. Run by tests/fuzz/make_corpus.sh.
//   rdz_make_corpus <corpus-dir>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RiDizIvo.h"
#include "media/recordings.h"
#include "session/session.h"
#include "session/session_handle.h"
#include "base/os.h"
#include "camera_sim.h"
#include "core/wire.h"
#include "login_loop.h"
#include "p2p_api_common.h"
#include "p2p_test_server.h"
#include "rdz/settings.h"
#include "sdcard/sdcard.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_binding.h"
#include "proto/device_wire.h"
#include "uid_directory_server.h"
#include "uidservice/uid_server_query.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// ---- What the client reads and writes, per channel ------------------------------------

std::mutex g_mu;
rdz::P2PBinding g_real[2];
rdz::P2PBinding g_table[2];
std::map<int, Bytes> g_read, g_written;  // by channel

template <int L>
int32_t Read(int32_t session, uint8_t channel, char *buffer, int32_t *length, uint32_t timeoutMs) {
  int32_t r = g_real[L].Read(session, channel, buffer, length, timeoutMs);
  if (length != nullptr && *length > 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_read[channel].insert(g_read[channel].end(), buffer, buffer + *length);
  }
  return r;
}

template <int L>
int32_t Write(int32_t session, uint8_t channel, const char *data, int32_t length) {
  int32_t r = g_real[L].Write(session, channel, data, length);
  if (r > 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_written[channel].insert(g_written[channel].end(), data, data + r);
  }
  return r;
}

void InstallRecorder() {
  for (int l = 0; l < 2; ++l) {
    auto lib = static_cast<rdz::P2PLibrary>(l);
    g_real[l] = rdz::Binding(lib);
    g_table[l] = g_real[l];
  }
  g_table[0].Read = Read<0>;
  g_table[0].Write = Write<0>;
  g_table[1].Read = Read<1>;
  g_table[1].Write = Write<1>;
  rdz::test_seams::InstallP2PBinding(rdz::P2PLibrary::kPpcs, &g_table[0]);
  rdz::test_seams::InstallP2PBinding(rdz::P2PLibrary::kPppp, &g_table[1]);
}

Bytes TakeRead(int channel) {
  std::lock_guard<std::mutex> lock(g_mu);
  Bytes b;
  b.swap(g_read[channel]);
  return b;
}

Bytes TakeWritten(int channel) {
  std::lock_guard<std::mutex> lock(g_mu);
  Bytes b;
  b.swap(g_written[channel]);
  return b;
}

void Forget() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_read.clear();
  g_written.clear();
}

// ---- What the P2P libraries send each other, per TCP connection -------------------------

// A forwarder on loopback in front of one endpoint that keeps both directions of
// every connection. In front of the P2P server it also points each device
// registration at a forwarder of its own, so that sessions pass one too.
class Tap {
 public:
  struct Stream {
    std::string name;
    Bytes bytes;
  };

  // addr and port in host order. 0, or -1.
  int32_t Start(uint32_t addr, uint16_t port, bool server, std::string name) {
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(addr);
    to_.sin_port = htons(port);
    server_ = server;
    name_ = std::move(name);
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = to_;
    at.sin_port = 0;
    socklen_t len = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&at), &len) != 0)
      return -1;
    port_ = ntohs(at.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
    return 0;
  }

  // Ends every connection; the forwarders of the devices first.
  void Stop() {
    for (auto &t : devices_) t.second->Stop();
    ::shutdown(listener_, SHUT_RDWR);
    if (accept_.joinable()) accept_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : pumps_) t.join();
    pumps_.clear();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

  uint16_t port() const { return port_; }

  // Every stream so far, this forwarder's and its devices'.
  std::vector<Stream> Streams() {
    std::vector<Stream> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &s : streams_) out.push_back(*s);
    for (auto &t : devices_) {
      std::vector<Stream> more = t.second->Streams();
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  }

  // Names the streams of connections accepted from now on.
  void SetLabel(const std::string &label) {
    std::lock_guard<std::mutex> lock(mu_);
    label_ = label;
    for (auto &t : devices_) t.second->SetLabel(label);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      const int in = ::accept(listener_, nullptr, nullptr);
      if (in < 0) return;
      const int out = ::socket(AF_INET, SOCK_STREAM, 0);
      if (out < 0 || ::connect(out, reinterpret_cast<const sockaddr *>(&to_), sizeof to_) != 0) {
        ::close(in);
        if (out >= 0) ::close(out);
        continue;
      }
      std::lock_guard<std::mutex> lock(mu_);
      const std::string base = label_ + "_" + name_ + std::to_string(connections_++);
      streams_.push_back(std::make_unique<Stream>(Stream{base + "_up", {}}));
      Stream *up = streams_.back().get();
      streams_.push_back(std::make_unique<Stream>(Stream{base + "_down", {}}));
      Stream *down = streams_.back().get();
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([this, in, out, up] { Pump(in, out, up, server_); });
      pumps_.emplace_back([this, in, out, down] { Pump(out, in, down, false); });
    }
  }

  // Copies from one socket to the other until either ends. With `frames`, passes
  // whole frames only, and rewrites the advertised endpoint of each registration.
  void Pump(int from, int to, Stream *keep, bool frames) {
    Bytes pending;
    uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        keep->bytes.insert(keep->bytes.end(), buf, buf + n);
      }
      pending.insert(pending.end(), buf, buf + n);
      size_t ready = pending.size();
      if (frames) {
        ready = 0;
        while (ready + rdz::p2p::kHeaderSize <= pending.size()) {
          const size_t end = ready + rdz::p2p::kHeaderSize + rdz::wire::LoadU32(pending.data() + ready + 4);
          if (end > pending.size()) break;
          if (pending[ready + 1] == static_cast<uint8_t>(rdz::p2p::FrameType::kRegister)) Redirect(&pending[ready]);
          ready = end;
        }
      }
      if (ready > 0 && ::send(to, pending.data(), ready, MSG_NOSIGNAL) != static_cast<ssize_t>(ready)) break;
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(ready));
    }
    ::shutdown(to, SHUT_WR);
  }

  // A registration: u8 network, u8 flags, u32 address, u16 port (little-endian), UID.
  void Redirect(uint8_t *frame) {
    if (rdz::wire::LoadU32(frame + 4) < 8) return;
    uint8_t *p = frame + rdz::p2p::kHeaderSize + 2;
    const uint32_t addr = rdz::wire::LoadU32(p);
    const uint16_t port = static_cast<uint16_t>(p[4] | (p[5] << 8));
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t key = (uint64_t{addr} << 16) | port;
    auto it = devices_.find(key);
    if (it == devices_.end()) {
      auto t = std::make_unique<Tap>();
      t->label_ = label_;
      if (t->Start(addr, port, false, "session") != 0) return;
      it = devices_.emplace(key, std::move(t)).first;
    }
    const uint16_t via = it->second->port();
    p[4] = static_cast<uint8_t>(via);
    p[5] = static_cast<uint8_t>(via >> 8);
  }

  sockaddr_in to_{};
  bool server_ = false;
  std::string name_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::string label_ = "init";
  int connections_ = 0;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
  std::map<uint64_t, std::unique_ptr<Tap>> devices_;
};

Tap g_tap;

// ---- Seeds ------------------------------------------------------------------------

// FuzzedDataProvider reads integers from the end of an input, most significant byte
// first, one byte for every 8 bits of the range.
class Params {
 public:
  Params &Int(uint64_t value, uint64_t min, uint64_t max) {
    const uint64_t range = max - min, v = value - min;
    int bytes = 0;
    for (int offset = 0; offset < 64 && (range >> offset) > 0; offset += 8) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) consumed_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Params &Bool(bool b) { return Int(b ? 1 : 0, 0, 255); }
  Bytes After(const Bytes &front) const {
    Bytes out = front;
    out.insert(out.end(), consumed_.rbegin(), consumed_.rend());
    return out;
  }

 private:
  Bytes consumed_;
};

std::string g_dir;
int g_files = 0;

void Seed(const std::string &target, const std::string &name, const Bytes &bytes) {
  fs::create_directories(g_dir + "/" + target);
  std::ofstream out(g_dir + "/" + target + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++g_files;
}

// Whole frames from the front of a stream, up to about `limit` bytes. headerSize and
// the length word's offset describe the framing.
Bytes Frames(const Bytes &stream, size_t limit, size_t headerSize, size_t lengthAt, size_t maxFrames = 1000) {
  size_t at = 0, frames = 0;
  while (at + headerSize <= stream.size() && frames < maxFrames) {
    size_t next = at + headerSize + rdz::wire::LoadU32(stream.data() + at + lengthAt);
    if (next > stream.size() || (next > limit && frames > 0)) break;
    at = next;
    ++frames;
  }
  return Bytes(stream.begin(), stream.begin() + static_cast<long>(at));
}

Bytes CmdFrames(const Bytes &s, size_t limit) { return Frames(s, limit, rdz::wire::kCmdHeaderSize, 4); }
Bytes AvFrames(const Bytes &s, size_t limit) { return Frames(s, limit, rdz::wire::kAvHeaderSize, 4); }
// Download records: marker, body length, kind, then the body.
Bytes Records(const Bytes &s, size_t limit, size_t maxFrames = 1000) { return Frames(s, limit, 12, 4, maxFrames); }

Bytes LastRecord(const Bytes &s) {
  size_t at = 0, last = 0;
  while (at + 12 <= s.size()) {
    size_t next = at + 12 + rdz::wire::LoadU32(s.data() + at + 4);
    if (next > s.size()) break;
    last = at;
    at = next;
  }
  return Bytes(s.begin() + static_cast<long>(last), s.begin() + static_cast<long>(at));
}

Bytes Cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Search replies in the layout of search_joiner_fuzzer: per response its length,
// "not refused", result 0 and the whole body; from the end the cipher flag, the
// result size and the count.
void SearchSeeds(const std::string &name, const Bytes &frames, int32_t joined, rdz::CP2PCrypto *session) {
  rdz::CP2PCrypto target;
  target.Init("AAAA-000001-ABCDE");
  Bytes bodies;
  std::vector<uint32_t> lengths;
  for (size_t at = 0; at + rdz::wire::kCmdHeaderSize <= frames.size();) {
    const uint32_t len = rdz::wire::LoadU32(frames.data() + at + rdz::wire::kCmdOffLen);
    Bytes body(frames.begin() + static_cast<long>(at + rdz::wire::kCmdHeaderSize),
               frames.begin() + static_cast<long>(at + rdz::wire::kCmdHeaderSize + len));
    if (session != nullptr && !body.empty()) {
      session->Decrypt(body.data(), static_cast<int32_t>(body.size()));
      target.Encrypt(body.data(), static_cast<int32_t>(body.size()));
    }
    bodies.insert(bodies.end(), body.begin(), body.end());
    lengths.push_back(len);
    at += rdz::wire::kCmdHeaderSize + len;
  }
  if (lengths.empty()) {
    std::fprintf(stderr, "%s: no search reply\n", name.c_str());
    return;
  }
  const uint32_t room[2] = {6000, std::max<uint32_t>(1, static_cast<uint32_t>(joined) / 2)};
  for (int i = 0; i < 2; ++i) {
    Params p;
    p.Bool(session != nullptr).Int(room[i], 1, 6000).Int(lengths.size(), 0, 420);
    for (uint32_t len : lengths) {
      const uint32_t n = std::min(len, rdz::wire::kMaxCmdBody);
      p.Bool(false).Int(len, 0, 0xFFFFFFFFu).Int(1, 0, 15).Int(1, 0, 255).Int(n, 0, n);
      if (n > 8) p.Int(1, 0, 7);
    }
    Seed("search_joiner_fuzzer", name + (i == 0 ? "_search" : "_search_half"), p.After(bodies));
  }
}

// Whole P2P frames from the front of a stream, up to about `limit` bytes (the front
// of the first frame when that alone is longer), after the byte that picks the
// decoder's piece size.
Bytes P2pFrames(const Bytes &stream, size_t limit, uint8_t piece) {
  Bytes framed = Frames(stream, limit, rdz::p2p::kHeaderSize, 4);
  if (framed.size() > limit || framed.empty()) framed.assign(stream.begin(), stream.begin() + static_cast<long>(std::min(limit, stream.size())));
  return Cat(Bytes{piece}, framed);
}

// ---- Devices ----------------------------------------------------------------------

struct Device {
  const char *name;
  const char *uid;
  rdz::sim::Network network;
  uint32_t logins;
  bool encrypted;
  int generation;  // of an encrypted session
};

const Device kDevices[] = {
    {"ppcs_plain", "AAAA-000201-SEEDA", rdz::sim::Network::kPpcs, rdz::sim::kLoginPlain, false, 0},
    {"ppcs_gen0", "TTTT-000202-SEEDB", rdz::sim::Network::kPpcs, rdz::sim::kLoginOldGen, true, 0},
    {"pppp_plain", "XXXX-000203-SEEDC", rdz::sim::Network::kPppp, rdz::sim::kLoginPlain, false, 0},
    {"pppp_gen1", "SSSS-000204-SEEDD", rdz::sim::Network::kPppp, rdz::sim::kLoginNewGen, true, 1},
};

void Session(const Device &d, const std::string &cardFolder) {
  const bool pppp = d.network == rdz::sim::Network::kPppp;
  rdz::sim::DeviceConfig dev;
  dev.uid = d.uid;
  dev.network = d.network;
  dev.logins = d.logins;
  dev.syntheticFps = 25;
  dev.syntheticGop = 5;
  dev.syntheticFrameBytes = 200;
  dev.recordsPerResponse = 2;
  dev.bytesPerPacket = 200;
  dev.packetData.assign(500, 0x5A);
  for (uint32_t i = 0; i < 5; ++i) dev.listRecords.push_back(rdz::sim::ListRecord{});
  dev.recordingsFolder = cardFolder;
  dev.extraRecords = 12;
  dev.sdcard.search.packetBytes = rdz::sim::kSearchPacketHeaderSize + 3 * rdz::sim::kSearchRecordSize;
  dev.sdcard.download.bytesPerSecond = 4000000;
  dev.sdcard.download.chunkBytes = 300;
  rdz::sim::Simulator sim;
  if (sim.Start({dev}) != 0) {
    std::fprintf(stderr, "%s: simulator did not start\n", d.name);
    return;
  }
  Forget();
  QVP2P_HANDLE h = nullptr;
  int32_t r = d.encrypted ? QVP2P_EncLogin(&h, d.uid, dev.user.c_str(), dev.password.c_str(), 1)
                          : QVP2P_Login(&h, d.uid, dev.user.c_str(), dev.password.c_str());
  if (r != 0) {
    std::fprintf(stderr, "%s: login %d\n", d.name, r);
    return;
  }
  const std::string n = d.name;
  const int kind = d.encrypted ? 1 + d.generation : 0;
  // The reader thread keeps reading channel 0; each exchange below waits for its reply.
  const Bytes login = TakeRead(0);
  const Bytes loginRequest = TakeWritten(0);
  Seed("transport_recv_fuzzer", n + "_login", Params().Bool(pppp).Int(0, 0, 4).Int(512, 1, 4096).Int(0, 0, 70000)
                                                     .Int(4, 1, 4).Int(1, 0, 7).After(CmdFrames(login, 2048)));
  Seed("fuzz_sim_device_login", n + "_request", CmdFrames(loginRequest, 1024));

  uint8_t buf[5120] = {};
  for (uint32_t command : {0xF005u, 0x4117u}) {
    QVP2P_GetConfig(h, command, buf, sizeof buf);
    char name[64];
    std::snprintf(name, sizeof name, "%s_%04x", d.name, command);
    const Bytes reply = TakeRead(0);
    Seed("config_reply_fuzzer", name, Params().Bool(pppp).Int(kind, 0, 2).Int(4000, 1, 6000).Int(4096, 1, 4096)
                                          .After(CmdFrames(reply, 4096)));
    if (d.encrypted && command == 0x4117u && reply.size() > rdz::wire::kCmdHeaderSize) {
      Seed("fuzz_security_login", n + "_body",
           Bytes(reply.begin() + rdz::wire::kCmdHeaderSize, reply.begin() + std::min<long>(reply.size(), 600)));
    }
  }
  QVP2P_GetConfig(h, 0x417C, buf, 1024);
  Seed("list_packet_collector_fuzzer", n + "_list",
       Params().Bool(false).Bool(d.encrypted).Int(1024, 1, 12000).After(CmdFrames(TakeRead(0), 4096)));
  QVP2P_GetConfig(h, 0x4116, buf, 4096);
  Seed("list_packet_collector_fuzzer", n + "_packets",
       Params().Bool(true).Bool(d.encrypted).Int(4096, 1, 12000).After(CmdFrames(TakeRead(0), 4096)));

  // A search of the whole card: the replies as they came, re-encrypted for the
  // target's context on an encrypted session; once with room for all, once with
  // room for about half.
  const Bytes search = rdz::sim::BuildSearchRequest({{2000, 1, 1, 0, 0, 0}, {2099, 12, 31, 23, 59, 59}});
  std::vector<uint8_t> found(6000);
  const int32_t joined = (pppp ? QVP2P_PBSearchEx : QVP2P_PBSearch)(h, search.data(), static_cast<uint32_t>(search.size()),
                                                                      found.data(), static_cast<uint32_t>(found.size()));
  SearchSeeds(n, CmdFrames(TakeRead(0), 12000), joined, d.encrypted ? rdz::SessionCipher(rdz::FromHandle(h)) : nullptr);

  // A second of the live stream.
  if (QVP2P_StartStream(h, 1, 0) == 0) {
    rdz::SleepMs(1200);
    QVP2P_StopStream(h);
    const Bytes live = AvFrames(TakeRead(2), 1500);
    Seed("media_recv_fuzzer", n + "_live",
         Params().Bool(pppp).Int(0, 0, 2).Bool(d.encrypted).Int(1, 0, 2).Int(1024, 1, 4096).After(live));
    Seed("transport_recv_fuzzer", n + "_live", Params().Bool(pppp).Int(1, 0, 4).Int(700, 1, 4096)
                                                   .Int(65536, 0, 70000).Int(4, 1, 4).Int(1, 0, 7).After(live));
    // The host's talk chunks: the device's audio payloads, as a host would send them.
    Params talk;
    talk.Bool(pppp).Int(12, 1, 40);
    Bytes chunks;
    for (size_t at = 0; at + 16 <= live.size();) {
      const uint32_t len = rdz::wire::LoadU32(live.data() + at + 4);
      if (rdz::wire::LoadU32(live.data() + at) != rdz::wire::kFlagVideo && len >= 150 && len <= 260) {
        talk.Int(2, 0, 3).Int(len, 150, 260);
        chunks.insert(chunks.end(), live.begin() + static_cast<long>(at + 16),
                      live.begin() + static_cast<long>(at + 16 + len));
      }
      at += 16 + len;
    }
    Seed("talk_batch_fuzzer", n + "_audio", talk.After(chunks));
  }
  TakeRead(0);

  // A download of the first recording: its first records and its end record.
  rdz::sim::SdCard card;
  rdz::sim::SdCardOptions o;
  o.folder = cardFolder;
  std::string error;
  if (card.Open(o, &error) == 0 && !card.Recordings().empty()) {
    const rdz::sim::Recording &rec = card.Recordings().front();
    // The recording file itself for the .av reader: its first whole records, and the
    // same cut inside a record; in pieces of 1000 bytes (the same for every device).
    std::ifstream av(rec.path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(av)), std::istreambuf_iterator<char>());
    size_t whole = 0;
    while (whole + 16 <= file.size() && whole < 12000) {
      const uint32_t length = static_cast<uint32_t>(file[whole + 4]) | static_cast<uint32_t>(file[whole + 5]) << 8 |
                              static_cast<uint32_t>(file[whole + 6]) << 16 | static_cast<uint32_t>(file[whole + 7]) << 24;
      if (whole + 16 + length > file.size()) break;
      whole += 16 + length;
    }
    const Bytes front(file.begin(), file.begin() + static_cast<long>(whole));
    Seed("av_reader_fuzzer", "recording_av", Params().Int(1000, 1, 4096).After(front));
    Seed("av_reader_fuzzer", "recording_av_cut",
         Params().Int(1000, 1, 4096).After(Bytes(front.begin(), front.begin() + static_cast<long>(whole * 2 / 3))));
    const Bytes request = rdz::sim::BuildDownloadRequest({rec.id, rec.start});
    auto start = d.encrypted ? QVP2P_StartDownloadEx : QVP2P_StartDownload;
    if (start(h, 0, request.data(), static_cast<uint32_t>(request.size())) == 0) {
      rdz::SleepMs(1500);
      QVP2P_StopDownload(h);
      const Bytes records = TakeRead(5);
      const Bytes seed = Cat(Records(records, 900, 4), LastRecord(records));
      Seed("download_record_fuzzer", n + "_download", Params().Bool(pppp).Int(1024, 1, 4096).After(seed));
      Seed("transport_recv_fuzzer", n + "_download", Params().Bool(pppp).Int(3, 0, 4).Int(1024, 1, 4096)
                                                         .Int(65536, 0, 70000).Int(4, 1, 4).Int(1, 0, 7).After(seed));
    }
  }
  QVP2P_Logout(h);
}

// ---- The directory --------------------------------------------------------------------

void Directory() {
  const std::string body =
      "uid:AAAA:ser:EFGHFDBFKGJBGNJOENHFFHEJHNNHGMMLHHEKAKBO:sdk:0:pwd:0:\n"
      "uid:TTTT:ser:EFGHFDBFKGJBGNJOENHFFHEJHNNHGMMLHHEKAKBO:sdk:0:pwd:1:\n"
      "uid:XXXX:ser:ABCDEFGHIJKLMNOP:sdk:1:pwd:0:\n"
      "uid:SSSS:ser:ABCDEFGHIJKLMNOP:sdk:1:pwd:1:\n";
  rdz::tools::UidDirectoryServer server;
  rdz::tools::DirectoryServerOptions o;
  o.body = body;
  std::string error;
  if (server.Open(o, &error) != 0) {
    std::fprintf(stderr, "directory: %s\n", error.c_str());
    return;
  }
  server.StartThread();
  rdz::test_seams::SetUidDirectory({"127.0.0.1"}, server.port(), 2000);
  rdz::UIDServeList list;
  Bytes reply;
  rdz::QueryUIDServer(&list, &reply);
  rdz::test_seams::ResetUidDirectory();
  server.Stop();
  if (reply.empty()) {
    std::fprintf(stderr, "directory: no reply\n");
    return;
  }
  Seed("uid_list_fuzzer", "directory_reply", Cat(Bytes{0}, reply));
  Seed("uid_list_fuzzer", "directory_reply_cut", Cat(Bytes{200}, reply));
  std::vector<char> text((reply.size() + 2) / 3 * 4 + 1, '\0');
  rdz::Base64Encode(reply.data(), static_cast<int32_t>(reply.size()), text.data(), nullptr);
  const std::string t(text.data());
  Seed("context_file_fuzzer", "directory_context", Bytes(t.begin(), t.end()));
  Seed("fuzz_security_login", "directory_base64", Bytes(t.begin(), t.end()));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  g_dir = argv[1];
  Directory();

  const std::string card = (fs::temp_directory_path() / ("rdz_corpus_card_" + std::to_string(rdz::CurrentProcessId()))).string();
  rdz::sim::SampleOptions sample;
  sample.clips = 1;
  std::string error;
  if (rdz::sim::MakeSampleFolder(card, sample, &error) != 0) std::fprintf(stderr, "sample card: %s\n", error.c_str());

  // A server of our own on a free port, and both libraries pointed at the forwarder in front of it.
  if (rdz::testenv::StartPrivateP2pTestServer(rdz::testenv::kRelayAddr) != 0) {
    std::fprintf(stderr, "no P2P server\n");
    return 1;
  }
  const std::string server = rdz::testenv::PrivateP2pTestServerAddress();
  const uint16_t serverPort = static_cast<uint16_t>(std::atoi(server.substr(server.find(':') + 1).c_str()));
  if (g_tap.Start(0x7F000001, serverPort, true, "server") != 0) {
    std::fprintf(stderr, "no forwarder\n");
    return 1;
  }
  const std::string via = "127.0.0.1:" + std::to_string(g_tap.port());
  ::setenv(P2P_SERVER_ADDR_ENV, via.c_str(), 1);
  if (QVP2P_Init(QVP2P_INTERFACE_VERSION, rdz::settings::kPpcsHostDefaultText) != 0) return 1;
  InstallRecorder();
  for (const Device &d : kDevices) {
    g_tap.SetLabel(d.name);
    Session(d, card);
  }
  rdz::test_seams::RestoreP2PBinding(rdz::P2PLibrary::kPpcs);
  rdz::test_seams::RestoreP2PBinding(rdz::P2PLibrary::kPppp);
  QVP2P_DeInit();
  rdz::testenv::StopP2pTestServer();
  g_tap.Stop();
  // Each stream that carried frames, in pieces of 1 to 64 bytes: from its start, and
  // from the first frames of kinds (type and channel) that the earlier windows lack.
  uint8_t piece = 0;
  for (const Tap::Stream &stream : g_tap.Streams()) {
    std::vector<int> covered;
    int windows = 0;
    for (size_t at = 0; at + rdz::p2p::kHeaderSize <= stream.bytes.size() && windows < 3;) {
      const int kind = stream.bytes[at + 1] << 8 | stream.bytes[at + 2];
      const size_t next = at + rdz::p2p::kHeaderSize + rdz::wire::LoadU32(stream.bytes.data() + at + 4);
      if (std::find(covered.begin(), covered.end(), kind) == covered.end()) {
        const Bytes window = P2pFrames(Bytes(stream.bytes.begin() + static_cast<long>(at), stream.bytes.end()), 900, piece);
        for (size_t w = 1; w + rdz::p2p::kHeaderSize <= window.size();) {
          covered.push_back(window[w + 1] << 8 | window[w + 2]);
          w += rdz::p2p::kHeaderSize + rdz::wire::LoadU32(window.data() + w + 4);
        }
        Seed("p2p_frame_decoder_fuzz", stream.name + (windows == 0 ? "" : "_" + std::to_string(windows)), window);
        piece = static_cast<uint8_t>((piece + 23) % 64);
        ++windows;
      }
      at = next;
    }
  }
  std::error_code ec;
  fs::remove_all(card, ec);
  std::printf("%d seed files in %s\n", g_files, g_dir.c_str());
  return 0;
}
