#include "session_loop.h"

#include <cstring>

#include "command_table.h"
#include "login_side.h"
#include "session_io.h"
#include "talk/talk_channel.h"

namespace rdz::sim {

namespace {

// Records the request, its body decrypted when the session is encrypted.
RequestRecord Record(SessionState *s, const uint8_t *head, const FrameHeader &h, const std::vector<uint8_t> &body) {
  RequestRecord rec;
  rec.session = s->id;
  rec.command = h.cmdtype;
  rec.marker = h.marker;
  std::memcpy(rec.header.data(), head, 24);
  rec.body = body;
  if (h.marker == wire::kEncryptMarker && !rec.body.empty()) {
    // This lock ends with the block, so the cipher mutex and the device mutex are not held
    // together here.
    std::lock_guard<std::mutex> lock(s->cryptoMu);
    if (s->crypto) {
      s->crypto->Decrypt(rec.body.data(), static_cast<int32_t>(rec.body.size()));
      rec.encrypted = true;
    }
  }
  std::lock_guard<std::mutex> lock(s->device->mu);
  s->device->requests.push_back(rec);
  return rec;
}

// False when the session must end.
bool Dispatch(SessionState *s, const uint8_t *head, const FrameHeader &h, const std::vector<uint8_t> &body) {
  // Login gets the body as received and skips Record; the command handler gets the decrypted copy.
  if (h.cmdtype == wire::kCmdLogin) return HandleLogin(s, head, h, body);
  const RequestRecord rec = Record(s, head, h, body);
  // A refusal before login keeps the session open as long as the reply can be written.
  if (!s->loggedIn) return SendCommandFrame(s, 0, FrameHeader{wire::kCmdHeadFlag, 0, h.cmdtype, kResultRefused}, {});
  if (h.cmdtype == wire::kCmdUidQuery) return HandleUidQuery(s);
  return HandleCommand(s, h, rec.body);
}

}  // namespace

void SessionLoop(SessionState *s) {
  DeviceState *dev = s->device;
  const P2pOps &ops = *dev->ops;
  std::vector<uint8_t> body;
  if (!FaultAt(s, Step::kConnect)) {
    TalkChannelOf(s);
    for (;;) {
      uint8_t head[wire::kCmdHeaderSize];
      if (ReadExact(ops, s->id, 0, head, sizeof head, dev->stop) != 0) break;
      const FrameHeader h = ParseHeader(head);
      // The length is checked before the buffer is sized by it. A bad header ends the session, as
      // the start of the next frame is then unknown.
      if (h.headFlag != wire::kCmdHeadFlag || h.len > wire::kMaxCmdBody) break;
      body.assign(h.len, 0);
      if (h.len > 0 && ReadExact(ops, s->id, 0, body.data(), h.len, dev->stop) != 0) break;
      if (!Dispatch(s, head, h, body)) break;
    }
  }
  // Closing first sets the flag that a stream's loop polls, so its thread is already on its way
  // out when the modules are dropped.
  CloseSession(s);
  // Modules (a running stream) stop before the session counts as finished.
  s->DropModules();
  // The release store pairs with the acquire load in SessionOpen.
  s->done.store(true, std::memory_order_release);
}

}  // namespace rdz::sim
