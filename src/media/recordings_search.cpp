// Recording search: the request on channel 0 and the packets of its answer joined
// into the host's buffer; and the session check of every recording operation.
#include <algorithm>
#include <cstring>
#include <new>

#include "RiDizIvo.h"
#include "media/recordings.h"
#include "session/session.h"
#include "base/os.h"
#include "security/p2p_crypto.h"
#include "transport/p2p_tun.h"
#include "proto/device_wire.h"
#include "session/command_channel.h"

namespace rdz {

using namespace recordings;

namespace {

constexpr int32_t kRefused = -1;

int32_t ResultOf(const uint8_t *frame) {
  return static_cast<int32_t>(wire::LoadU32(frame + wire::kCmdOffResult));
}

// The body length of a response; never more than a command frame carries.
uint32_t BodyLengthOf(const uint8_t *frame) {
  return std::min(wire::LoadU32(frame + wire::kCmdOffLen), wire::kMaxCmdBody);
}

void Decrypt(CP2PCrypto *crypto, uint8_t *body, uint32_t length) {
  if (crypto != nullptr && length > 0) crypto->Decrypt(body, static_cast<int32_t>(length));
}

bool ValidSearch(const SessionHandle *s, const void *request, uint32_t requestLength, const void *result,
                 uint32_t resultSize) {
  return s != nullptr && request != nullptr && result != nullptr && requestLength != 0 && resultSize != 0 &&
         s->pTunnel != nullptr;
}

// Steps 2 and 3 of both searches: the device session, then the request. 1 when the
// request went out, else the result to return. *epoch is the session's, taken after
// a reopen, so that the answers' wait ends only if the session is replaced after it.
int32_t SendSearch(SessionHandle *s, uint32_t command, const void *request, uint32_t requestLength,
                   uint32_t *epoch) {
  int32_t r = EnsureSession(s);
  if (r < 0) return r;
  *epoch = s->u32SessionEpoch.load();
  r = SendRequest(s, wire::kChannelCommand, static_cast<int32_t>(command), request, requestLength);
  if (r <= 0) {
    RDZ_TRACE("recording search request failed: %d\r\n", r);
    return r;
  }
  return 1;
}

}  // namespace

CP2PCrypto *SessionCipher(SessionHandle *s) {
  return IsEncryptedSession(s) ? s->pCrypto.get() : nullptr;
}

int32_t EnsureSession(SessionHandle *s) {
  // SessionOpen keeps a sound device session and closes a broken one before it
  // logs in again.
  return SessionOpen(s);
}

// ---- Packet joining --------------------------------------------------------------------

bool SearchJoiner::Add(const uint8_t *frame) {
  if (ResultOf(frame) == kRefused) return true;
  uint32_t n = BodyLengthOf(frame);
  // A body shorter than its packet header carries neither data nor an end flag.
  if (n < kSearchHeadSize) return false;
  std::memcpy(work_, frame + wire::kCmdHeaderSize, n);
  Decrypt(crypto_, work_, n);
  if (static_cast<uint64_t>(total_) + n <= size_) {
    std::memcpy(result_ + total_, work_ + kSearchHeadSize, n - kSearchHeadSize);
    total_ += n - kSearchHeadSize;
  }
  // A last packet that did not fit still ends the search.
  return work_[kSearchOffEndFlag] == 1;
}

SearchExStore::SearchExStore(CP2PCrypto *crypto)
    : crypto_(crypto), store_(new (std::nothrow) uint8_t[kSearchExStoreCount * kRespSlotSize]) {}

bool SearchExStore::Add(const uint8_t *frame) {
  if (ResultOf(frame) == kRefused) return true;
  uint32_t n = BodyLengthOf(frame);
  if (n == 0) return false;
  // Past the 400th the responses are still taken, so that none of them is left for
  // the next command to find in the slot, but their data is not kept.
  if (count_ < kSearchExStoreCount) {
    std::memcpy(store_.get() + count_ * kRespSlotSize, frame, kRespSlotSize);
    ++count_;
  }
  if (n < kSearchHeadSize) return false;
  std::memcpy(work_, frame + wire::kCmdHeaderSize, n);
  Decrypt(crypto_, work_, std::min(n, kSearchExFlagDecrypt));
  return work_[kSearchOffEndFlag] == 1;
}

uint32_t SearchExStore::Join(uint8_t *result, uint32_t size) {
  uint32_t total = 0;
  for (size_t i = 0; i < count_; ++i) {
    const uint8_t *frame = store_.get() + i * kRespSlotSize;
    uint32_t n = BodyLengthOf(frame);
    if (n < kSearchHeadSize) continue;
    uint32_t data = n - kSearchHeadSize;
    if (static_cast<uint64_t>(total) + data > size) break;
    std::memcpy(work_, frame + wire::kCmdHeaderSize, n);
    Decrypt(crypto_, work_, n);
    std::memcpy(result + total, work_ + kSearchHeadSize, data);
    total += data;
  }
  return total;
}

int32_t Search(SessionHandle *s, const void *request, uint32_t requestLength, void *result, uint32_t resultSize) {
  if (!ValidSearch(s, request, requestLength, result, resultSize)) return QVP2P_ERROR_PARAM;
  // Listed before the request goes out, so that the reader keeps each packet in the
  // slot until this search took it, instead of replacing it with the next one.
  ResponseWaitScope scope(s, kCmdSearch);
  uint32_t epoch = 0;
  int32_t sent = SendSearch(s, kCmdSearch, request, requestLength, &epoch);
  if (sent != 1) return sent;
  SearchJoiner joiner(SessionCipher(s), static_cast<uint8_t *>(result), resultSize);
  uint8_t frame[kRespSlotSize];
  uint32_t limit = ScaledTimeoutMs(kSearchTimeoutMs);
  uint32_t elapsed = 0;
  RDZ_TRACE("QVP2P_PBSearch Enter while\n");
  while (TakeNextResponse(s, kCmdSearch, limit, &elapsed, frame, epoch)) {
    if (joiner.Add(frame)) break;
  }
  RDZ_TRACE("QVP2P_PBSearch Leave while\n");
  return static_cast<int32_t>(joiner.total());
}

int32_t SearchEx(SessionHandle *s, const void *request, uint32_t requestLength, void *result, uint32_t resultSize) {
  if (!ValidSearch(s, request, requestLength, result, resultSize)) return QVP2P_ERROR_PARAM;
  ResponseWaitScope scope(s, kCmdSearchEx);
  uint32_t epoch = 0;
  int32_t sent = SendSearch(s, kCmdSearchEx, request, requestLength, &epoch);
  if (sent != 1) return sent;
  SearchExStore store(SessionCipher(s));
  if (!store.ok()) return -1;
  uint8_t frame[kRespSlotSize];
  uint32_t limit = ScaledTimeoutMs(kSearchTimeoutMs);
  uint32_t elapsed = 0;
  while (TakeNextResponse(s, kCmdSearchEx, limit, &elapsed, frame, epoch)) {
    if (store.Add(frame)) {
      RDZ_TRACE("QVP2P_PBSearchEx endflag\n");
      break;
    }
  }
  return static_cast<int32_t>(store.Join(static_cast<uint8_t *>(result), resultSize));
}

}  // namespace rdz
