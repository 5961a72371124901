// Small pieces of the browser media that need no pipeline: what an H.264
// access unit says about its stream, what an SDP offer asks for, the candidates
// of a trickled SDP fragment, and the addresses a WebRTC ICE agent gathers on.
#pragma once

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rdz::gateway {

// The first sequence parameter set of an Annex B access unit (without its start
// code), or empty.
std::string FindSps(const uint8_t *data, size_t size);
// "PPCCLL" in lower-case hex: profile, constraint flags and level of an SPS;
// empty when the SPS is too short.
std::string ProfileLevelId(const std::string &sps);
// The type for MediaSource.addSourceBuffer of an H.264 stream with this SPS.
std::string MseMime(const std::string &sps);

// What the media sections of an offer ask for.
struct OfferMedia {
  std::string kind;  // "video", "audio", ...
  std::string mid;
  std::vector<int> h264;           // H.264 payload types with packetization mode 1
  std::vector<std::string> h264Profiles;  // their profile-level-id ("" when absent)
  bool pcma = false;               // payload type 8 offered
  bool receives = true;            // the offerer takes media (not sendonly or inactive)
};
struct OfferSummary {
  std::vector<OfferMedia> media;
  bool ice = false;          // ICE user name fragment and password
  bool fingerprint = false;  // a DTLS fingerprint
};
// False with the reason when the text is no SDP offer a WebRTC peer could make.
bool ReadOffer(const std::string &text, OfferSummary *out, std::string *why);
// The payload type of the offer's H.264 format (mode 1) that best carries a
// stream of this profile-level-id: the same profile and constraints, then the
// same profile, else the first; -1 when the offer has none.
int ChooseH264(const OfferMedia &m, const std::string &profileLevelId);

// The candidates of an application/trickle-ice-sdpfrag body, each with the index
// of the media section it belongs to (its a=mid, looked up in mids; 0 when the
// fragment names none). False when the fragment carries no candidate line and
// no end-of-candidates either.
struct TrickledCandidate {
  unsigned mline = 0;
  std::string candidate;  // "candidate:..."
};
bool ReadTrickle(const std::string &fragment, const std::vector<std::string> &mids,
                 std::vector<TrickledCandidate> *out);

// Rewrites the a=fmtp line of one payload type in an SDP text.
std::string ReplaceFmtp(const std::string &sdp, int pt, const std::string &params);

// Makes the ICE agent of a webrtcbin gather on this machine's addresses and,
// with loopback, on 127.0.0.1 as well (an agent left alone skips loopback, and
// finds nothing at all where loopback is the only interface). UDP candidates only.
// False when the agent could not be told.
bool SetIceAddresses(GstElement *webrtcbin, bool loopback);

}  // namespace rdz::gateway
