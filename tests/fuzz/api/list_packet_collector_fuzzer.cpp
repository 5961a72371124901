// Reply streams (command frames back to back, as on channel 0) through the 0x417C
// list collector and the 0x4116 packet collector: bodies short of their heads, past
// a command frame, refusals, claimed counts past the body, end flags anywhere,
// buffers of any size (exactly sized, so ASan catches a write past them), plain and
// encrypted. On plain sessions
// the collected bytes are checked against the rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "session/session.h"
#include "session/session_handle.h"
#include "session/tunables.h"
#include "security/p2p_crypto.h"
#include "proto/device_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHead = rdz::wire::kCmdHeaderSize;
constexpr uint32_t kRecord = 68;

struct Reply {
  Bytes frame;  // a whole response slot
  uint32_t n;   // the body length the collectors may use
  bool refused;
};

// The next reply of the stream as the device writes it: a 24-byte header, then the
// body bytes that follow (as many as the header claims and the stream holds).
bool NextReply(std::vector<uint8_t> &stream, size_t *at, Reply *r) {
  if (stream.size() - *at < kHead) return false;
  r->frame.assign(rdz::kRespSlotSize, 0);
  std::copy(stream.begin() + static_cast<long>(*at), stream.begin() + static_cast<long>(*at + kHead), r->frame.begin());
  *at += kHead;
  const uint32_t len = rdz::wire::LoadU32(r->frame.data() + rdz::wire::kCmdOffLen);
  r->n = std::min(len, rdz::wire::kMaxCmdBody);
  const size_t take = std::min<size_t>(r->n, stream.size() - *at);
  std::copy(stream.begin() + static_cast<long>(*at), stream.begin() + static_cast<long>(*at + take),
            r->frame.begin() + kHead);
  *at += take;
  r->refused = static_cast<int32_t>(rdz::wire::LoadU32(r->frame.data() + rdz::wire::kCmdOffResult)) == -1;
  return true;
}

// The list on a plain session: records while they fit, to the end flag.
Bytes ExpectedList(const std::vector<Reply> &replies, uint32_t size, bool *refused) {
  Bytes out(std::min<uint32_t>(size, 8), 0);
  uint32_t count = 0;
  *refused = false;
  for (const Reply &r : replies) {
    if (out.size() >= size) break;
    if (r.refused) {
      *refused = true;
      break;
    }
    if (r.n < 8) continue;
    const uint8_t *body = r.frame.data() + kHead;
    const uint32_t records = std::min(rdz::wire::LoadU32(body), (r.n - 8) / kRecord);
    if (out.size() + static_cast<uint64_t>(records) * kRecord > size) break;
    out.insert(out.end(), body + 8, body + 8 + records * kRecord);
    count += records;
    if (rdz::wire::LoadU32(body + 4) == 1) break;
  }
  if (size >= 4) rdz::wire::StoreU32(out.data(), count);
  return out;
}

// The packets on a plain session: whole packets while they fit, to the end flag.
Bytes ExpectedPackets(const std::vector<Reply> &replies, uint32_t size) {
  Bytes out;
  for (const Reply &r : replies) {
    if (r.refused) break;
    if (r.n < 12) continue;
    const uint8_t *body = r.frame.data() + kHead;
    if (out.size() + r.n <= size) out.insert(out.end(), body + 12, body + r.n);
    if (rdz::wire::LoadU32(body + 8) == 1) break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static rdz::CP2PCrypto *crypto = [] {
    auto *c = new rdz::CP2PCrypto();
    c->Init("AAAA-000001-ABCDE");
    return c;
  }();
  FuzzedDataProvider in(data, size);
  const bool packets = in.ConsumeBool();
  const bool encrypted = in.ConsumeBool();
  const uint32_t bufferSize = in.ConsumeIntegralInRange<uint32_t>(1, 12000);
  std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();
  std::vector<Reply> replies;
  Reply r;
  for (size_t at = 0; replies.size() < 100 && NextReply(stream, &at, &r);) replies.push_back(r);
  rdz::CP2PCrypto *cipher = encrypted ? crypto : nullptr;
  auto buffer = std::make_unique<uint8_t[]>(bufferSize);
  std::memset(buffer.get(), 0, bufferSize);

  if (packets) {
    auto collector = std::make_unique<rdz::PacketCollector>(cipher, buffer.get(), bufferSize);
    for (const Reply &r : replies) {
      if (collector->Add(r.frame.data())) break;
    }
    if (collector->total() > bufferSize) std::abort();
    if (!encrypted) {
      const Bytes want = ExpectedPackets(replies, bufferSize);
      if (want.size() != collector->total() || !std::equal(want.begin(), want.end(), buffer.get())) std::abort();
    }
    return 0;
  }

  rdz::ListCollector list(cipher, buffer.get(), bufferSize);
  bool refused = false;
  for (Reply &r : replies) {
    if (list.full()) break;
    if (list.Add(r.frame.data())) {
      refused = list.refused();
      break;
    }
  }
  const uint32_t records = bufferSize >= 4 ? rdz::wire::LoadU32(buffer.get()) : 0;
  if (records > 0 && 8 + static_cast<uint64_t>(records) * kRecord > bufferSize) std::abort();
  if (!encrypted) {
    // Add decrypts in place: the model reads the same (plain) frames.
    bool wantRefused = false;
    const Bytes want = ExpectedList(replies, bufferSize, &wantRefused);
    if (refused != wantRefused || !std::equal(want.begin(), want.end(), buffer.get())) std::abort();
    if (std::any_of(buffer.get() + want.size(), buffer.get() + bufferSize, [](uint8_t b) { return b != 0; })) {
      std::abort();
    }
  }
  return 0;
}
