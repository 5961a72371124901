// Random sequences of search responses through both joiners: body lengths short of
// the packet header, past a command frame, refusals, end flags anywhere, result
// buffers of any size (exactly sized, so ASan catches a write past them), plain
// and encrypted. On plain sessions the joined bytes are checked against the rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "media/recordings.h"
#include "session/session_handle.h"
#include "security/p2p_crypto.h"
#include "proto/device_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Response {
  Bytes frame;  // a whole response slot
  uint32_t n;   // the body length the joiners may use
  bool refused;
};

Response NextResponse(FuzzedDataProvider &in) {
  Response r{Bytes(rdz::kRespSlotSize, 0), 0, false};
  uint32_t len = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 40) : in.ConsumeIntegral<uint32_t>();
  r.refused = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  uint32_t result = r.refused ? 0xFFFFFFFFu : in.ConsumeIntegral<uint8_t>() == 0 ? 7u : 0u;
  rdz::wire::StoreCmdHeader(r.frame.data(), 0x2001, len, result);
  r.n = std::min(len, rdz::wire::kMaxCmdBody);
  Bytes body = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, r.n));
  std::copy(body.begin(), body.end(), r.frame.begin() + rdz::wire::kCmdHeaderSize);
  if (r.n > 8 && in.ConsumeIntegralInRange<int>(0, 7) == 0) r.frame[rdz::wire::kCmdHeaderSize + 8] = 1;
  return r;
}

// PBSearch on a plain session: whole packets while they fit, to the end flag.
Bytes Expected(const std::vector<Response> &responses, uint32_t size) {
  Bytes out;
  for (const Response &r : responses) {
    if (r.refused) break;
    if (r.n < 12) continue;
    const uint8_t *body = r.frame.data() + rdz::wire::kCmdHeaderSize;
    if (out.size() + r.n <= size) out.insert(out.end(), body + 12, body + r.n);
    if (body[8] == 1) break;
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
  const bool encrypted = in.ConsumeBool();
  const uint32_t resultSize = in.ConsumeIntegralInRange<uint32_t>(1, 6000);
  const int count = in.ConsumeIntegralInRange<int>(0, 420);
  std::vector<Response> responses;
  while (static_cast<int>(responses.size()) < count && in.remaining_bytes() > 0) {
    responses.push_back(NextResponse(in));
  }
  rdz::CP2PCrypto *cipher = encrypted ? crypto : nullptr;

  auto result = std::make_unique<uint8_t[]>(resultSize);
  rdz::SearchJoiner joiner(cipher, result.get(), resultSize);
  for (const Response &r : responses) {
    if (joiner.Add(r.frame.data())) break;
  }
  if (joiner.total() > resultSize) std::abort();
  if (!encrypted) {
    Bytes want = Expected(responses, resultSize);
    if (want.size() != joiner.total() || !std::equal(want.begin(), want.end(), result.get())) std::abort();
  }

  auto ex = std::make_unique<uint8_t[]>(resultSize);
  rdz::SearchExStore store(cipher);
  if (!store.ok()) return 0;
  for (const Response &r : responses) {
    if (store.Add(r.frame.data())) break;
  }
  if (store.stored() > rdz::recordings::kSearchExStoreCount) std::abort();
  if (store.Join(ex.get(), resultSize) > resultSize) std::abort();
  return 0;
}
