#include "web_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rdz::gateway {
namespace {

std::string Sdp(const std::vector<std::string> &lines) {
  std::string out;
  for (const auto &l : lines) out += l + "\r\n";
  return out;
}

const std::vector<std::string> kHead = {"v=0", "o=- 4611 2 IN IP4 127.0.0.1", "s=-", "t=0 0",
                                        "a=group:BUNDLE 0 1", "a=ice-ufrag:abcd", "a=ice-pwd:0123456789abcdefghijkl",
                                        "a=fingerprint:sha-256 AA:BB"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<std::string> kVideo = {
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104", "c=IN IP4 0.0.0.0", "a=mid:0", "a=recvonly",
    "a=rtpmap:96 H264/90000", "a=fmtp:96 packetization-mode=0;profile-level-id=42e01f",
    "a=rtpmap:102 H264/90000", "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
    "a=rtpmap:104 H264/90000", "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};
const std::vector<std::string> kAudio = {"m=audio 0 UDP/TLS/RTP/SAVPF 111 8", "c=IN IP4 0.0.0.0", "a=mid:1",
                                         "a=bundle-only", "a=recvonly", "a=rtpmap:111 opus/48000/2",
                                         "a=rtpmap:8 PCMA/8000"};

TEST(WebOffer, ReadsWhatEachSectionTakes) {
  OfferSummary o;
  std::string why;
  ASSERT_TRUE(ReadOffer(Sdp(With(With(kHead, kVideo), kAudio)), &o, &why)) << why;
  ASSERT_EQ(o.media.size(), 2u);
  EXPECT_EQ(o.media[0].kind, "video");
  EXPECT_EQ(o.media[0].mid, "0");
  // Mode 0 is not offered for sending.
  EXPECT_EQ(o.media[0].h264, (std::vector<int>{102, 104}));
  EXPECT_EQ(o.media[0].h264Profiles, (std::vector<std::string>{"42001f", "42e01f"}));
  EXPECT_TRUE(o.media[0].receives);
  EXPECT_EQ(o.media[1].kind, "audio");
  EXPECT_TRUE(o.media[1].pcma);
  EXPECT_TRUE(o.media[1].receives) << "a bundled section with port 0 still takes media";
}

TEST(WebOffer, RefusesWhatNoPeerCouldMake) {
  struct Case {
    const char *what;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not SDP", "GET / HTTP/1.1\r\n\r\n"},
      {"no media", Sdp(kHead)},
      {"no origin", Sdp(With({"v=0", "s=-", "t=0 0"}, kVideo))},
      {"no ICE credentials", Sdp(With({"v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=fingerprint:sha-256 AA"}, kVideo))},
      {"no fingerprint", Sdp(With({"v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=ice-ufrag:a", "a=ice-pwd:b"}, kVideo))},
      {"binary", std::string("v=0\r\n\0\xff\xfe", 8)},
  };
  for (const Case &c : cases) {
    OfferSummary o;
    std::string why;
    EXPECT_FALSE(ReadOffer(c.text, &o, &why)) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(WebOffer, ChoosesTheFormatOfTheStreamsProfile) {
  OfferMedia m;
  m.h264 = {102, 104, 106, 108};
  m.h264Profiles = {"42001f", "42e01f", "4d001f", "640c1f"};
  struct Case {
    const char *stream;
    int pt;
  };
  for (const Case &c : {Case{"42e01e", 104}, Case{"42c016", 104}, Case{"420016", 102}, Case{"4d0028", 106},
                        Case{"640028", 108}, Case{"f40028", 102}, Case{"", 102}}) {
    EXPECT_EQ(ChooseH264(m, c.stream), c.pt) << c.stream;
  }
  EXPECT_EQ(ChooseH264(OfferMedia{}, "42e01f"), -1);
}

TEST(WebH264, SpsFieldsAndCodecsString) {
  // An access unit: AUD, SPS (High, level 3.1), PPS, IDR slice; four- and three-byte start codes.
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9,
                                   0, 0, 1,    0x68, 0xeb, 0xe3, 0, 0, 1, 0x65, 0x88, 0x84};
  const std::string sps = FindSps(au.data(), au.size());
  ASSERT_EQ(sps.size(), 6u);
  EXPECT_EQ(static_cast<uint8_t>(sps[0]), 0x67);
  EXPECT_EQ(ProfileLevelId(sps), "64001f");
  EXPECT_EQ(MseMime(sps), "video/mp4; codecs=\"avc1.64001f\"");
  const std::vector<uint8_t> noSps = {0, 0, 1, 0x41, 0x9a, 0x00};
  EXPECT_EQ(FindSps(noSps.data(), noSps.size()), "");
  EXPECT_EQ(ProfileLevelId("\x67\x42"), "");
}

TEST(WebTrickle, CandidatesGoToTheirSection) {
  std::vector<TrickledCandidate> out;
  const std::string frag = Sdp({"a=ice-ufrag:abcd", "a=ice-pwd:0123", "m=audio 9 UDP/TLS/RTP/SAVPF 0", "a=mid:1",
                                "a=candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host", "a=mid:0",
                                "a=candidate:2 1 UDP 2122260222 10.0.0.2 5001 typ host", "a=end-of-candidates"});
  ASSERT_TRUE(ReadTrickle(frag, {"0", "1"}, &out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].mline, 1u);
  EXPECT_EQ(out[0].candidate, "candidate:1 1 UDP 2122260223 127.0.0.1 5000 typ host");
  EXPECT_EQ(out[1].mline, 0u);
  EXPECT_TRUE(ReadTrickle("a=end-of-candidates\r\n", {"0"}, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(ReadTrickle("junk\r\na=mid:0\r\n", {"0"}, &out));
  EXPECT_FALSE(ReadTrickle("", {}, &out));
}

TEST(WebAnswer, FmtpOfOneFormatIsReplacedOrAdded) {
  const std::string sdp = Sdp({"m=video 9 UDP/TLS/RTP/SAVPF 102 104", "a=rtpmap:102 H264/90000",
                               "a=fmtp:102 packetization-mode=1;profile-level-id=42001f", "a=rtpmap:104 H264/90000",
                               "a=fmtp:104 packetization-mode=1;profile-level-id=42e01f"});
  const std::string out = ReplaceFmtp(sdp, 102, "packetization-mode=1;profile-level-id=42c016");
  EXPECT_NE(out.find("a=fmtp:102 packetization-mode=1;profile-level-id=42c016\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("42001f"), std::string::npos) << out;
  EXPECT_NE(out.find("a=fmtp:104 packetization-mode=1;profile-level-id=42e01f\r\n"), std::string::npos) << out;
  const std::string bare = Sdp({"m=video 9 UDP/TLS/RTP/SAVPF 96", "a=rtpmap:96 H264/90000", "a=sendonly"});
  const std::string added = ReplaceFmtp(bare, 96, "packetization-mode=1");
  EXPECT_NE(added.find("a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=sendonly"), std::string::npos)
      << added;
}

}  // namespace
}  // namespace rdz::gateway
