/*
 * Answers a session's login requests and its UID query. A login is recorded, classified by length
 * and marker, checked against a copy of the device's configuration, and answered in the clear; an
 * accepted one also installs the session's crypto context. The device's mutex guards the
 * configuration and the records, the session's cryptoMu the context, and the two are not held
 * together here.
 */
#include "login_side.h"

#include <cstring>

#include "login_codec.h"
#include "records.h"
#include "session_io.h"

namespace rdz::sim {

namespace {

LoginKind KindOf(const FrameHeader &h) {
  // Length decides first: with another length the marker is ignored. This also matters to the
  // encrypted openers, which get a bare pointer and no size.
  if (h.len != wire::kLoginBodySize) return LoginKind::kPlain;
  return h.marker == wire::kEncryptMarker ? LoginKind::kNewGen : LoginKind::kOldGen;
}

uint32_t KindBit(LoginKind kind) {
  switch (kind) {
    case LoginKind::kPlain:
      return kLoginPlain;
    case LoginKind::kOldGen:
      return kLoginOldGen;
    case LoginKind::kNewGen:
      return kLoginNewGen;
  }
  // A value outside the enum has no bit, so HandleLogin treats it as a kind the device does not
  // speak.
  return 0;
}

// The login body is recorded as received: it is encrypted or Base64 already.
void RecordRequest(SessionState *s, const uint8_t *head, const FrameHeader &h, const std::vector<uint8_t> &body) {
  RequestRecord req;
  req.session = s->id;
  req.command = h.cmdtype;
  req.marker = h.marker;
  std::memcpy(req.header.data(), head, 24);
  req.body = body;
  // The body is copied before the lock is taken; only the append needs it.
  std::lock_guard<std::mutex> lock(s->device->mu);
  s->device->requests.push_back(std::move(req));
}

// Checks the credentials; an accepted encrypted login yields its crypto state.
bool CheckLogin(LoginKind kind, const uint8_t *head, const std::vector<uint8_t> &body, const DeviceConfig &cfg,
                std::unique_ptr<CP2PCrypto> *crypto) {
  OpenedLogin opened;
  switch (kind) {
    case LoginKind::kPlain:
      return CheckPlainLogin(body.data(), static_cast<uint32_t>(body.size()), cfg.user, cfg.password);
    case LoginKind::kOldGen:
      if (!OpenOldLogin(body.data(), cfg.uid, cfg.user, cfg.password, &opened) || !opened.credentialsOk) return false;
      *crypto = MakeOldSessionCrypto(cfg.uid);
      // Without a context the session could not go on encrypted, so correct credentials are still
      // refused.
      return *crypto != nullptr;
    case LoginKind::kNewGen:
      if (!OpenNewLogin(head, body.data(), cfg.uid, cfg.user, cfg.password, &opened) || !opened.credentialsOk) {
        return false;
      }
      *crypto = MakeNewSessionCrypto(head, cfg.uid, cfg.user, cfg.password, opened);
      return *crypto != nullptr;
  }
  return false;
}

}  // namespace

bool HandleLogin(SessionState *s, const uint8_t *head, const FrameHeader &h, const std::vector<uint8_t> &body) {
  DeviceState *dev = s->device;
  RecordRequest(s, head, h, body);
  if (FaultAt(s, Step::kLogin)) return false;
  DeviceConfig cfg;
  {
    std::lock_guard<std::mutex> lock(dev->mu);
    // Working on a copy keeps the decryption outside the device's lock and gives the whole login
    // one consistent configuration.
    cfg = dev->cfg;
  }
  LoginRecord rec;
  rec.session = s->id;
  rec.kind = KindOf(h);
  const bool speaks = (cfg.logins & KindBit(rec.kind)) != 0;
  std::unique_ptr<CP2PCrypto> crypto;
  // The order matters: a kind that is not spoken, or a device rejecting all logins, never reaches
  // the credential check.
  const bool ok = speaks && !cfg.rejectAllLogins && CheckLogin(rec.kind, head, body, cfg, &crypto);
  // A refusal's marker sends the client to the generation the device speaks.
  FrameHeader reply{wire::kCmdHeadFlag, 0, wire::kCmdLogin, ok ? 0 : cfg.rejectResult};
  // Set on acceptance and refusal alike. An old-generation login gets the marker only if the
  // device speaks the new generation and not the old.
  if (rec.kind == LoginKind::kNewGen && speaks) reply.marker = wire::kEncryptMarker;
  if (rec.kind == LoginKind::kOldGen && !speaks && (cfg.logins & kLoginNewGen) != 0) {
    reply.marker = wire::kEncryptMarker;
  }
  rec.accepted = ok;
  rec.result = reply.result;
  rec.marker = reply.marker;
  {
    std::lock_guard<std::mutex> lock(dev->mu);
    dev->logins.push_back(rec);
  }
  if (ok) {
    std::lock_guard<std::mutex> lock(s->cryptoMu);
    // A plain login moves in null here, which leaves the session in the clear. A refused login
    // does not touch the existing context.
    s->crypto = std::move(crypto);
    s->loggedIn = true;
  }
  return SendCommandFrame(s, 0, reply, {}, /*encrypt=*/false);
}

// The checksum covers the decrypted body.
bool HandleUidQuery(SessionState *s) {
  if (FaultAt(s, Step::kUidQuery)) return false;
  std::string reported;
  bool badChecksum;
  {
    std::lock_guard<std::mutex> lock(s->device->mu);
    reported = s->device->cfg.reportedUid.empty() ? s->device->cfg.uid : s->device->cfg.reportedUid;
    badChecksum = s->device->cfg.badUidChecksum;
  }
  std::vector<uint8_t> reply(wire::kUidQueryBodySize, 0);
  PutText(reply, 0, wire::kUidQueryBodySize, reported);
  FrameHeader h{wire::kCmdHeadFlag, 0, wire::kCmdUidQuery, 0};
  // Adding 1 always changes the 16-bit value, even at the wrap from 0xFFFF to 0.
  h.checksum = static_cast<uint16_t>(wire::BodyChecksum(reply.data(), reply.size()) + (badChecksum ? 1 : 0));
  return SendCommandFrame(s, 0, h, reply, /*encrypt=*/true, /*keepChecksum=*/true);
}

}  // namespace rdz::sim
