// The browser playback's hand-written fragmented MP4: NAL splitting, the SPS
// reader on bad input, and the boxes of a fragment.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "web_fmp4.h"

namespace rdz::gateway {
namespace {

uint32_t Be32(const std::string &s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

TEST(Fmp4, SplitsAnnexBUnits) {
  const struct {
    std::vector<uint8_t> in;
    std::vector<std::string> out;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5},
       {std::string("\x67\x01\x02", 3), std::string("\x68\x03", 2), std::string("\x65\x04\x05", 3)}},
      {{0, 0, 1, 0x41}, {std::string("\x41", 1)}},
      {{0x41, 0x42}, {}},
      {{0, 0, 1}, {}},
      {{}, {}},
      {{0, 0, 1, 0, 0, 1, 0x41}, {std::string("\x41", 1)}},
  };
  for (const auto &c : cases) EXPECT_EQ(SplitAnnexB(c.in.data(), c.in.size()), c.out);
}

// No SPS reading runs past its bytes or takes garbage for a size.
TEST(Fmp4, SpsReaderRefusesWhatItCannotRead) {
  uint32_t w = 0, h = 0;
  EXPECT_FALSE(SpsSize("", &w, &h));
  EXPECT_FALSE(SpsSize(std::string("\x68\x42\x00\x1e", 4), &w, &h));  // a PPS
  EXPECT_FALSE(SpsSize(std::string("\x67\x42\x00", 3), &w, &h));
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string sps = "\x67";
    const size_t n = rng() % 40;
    for (size_t j = 0; j < n; ++j) sps += static_cast<char>(rng() & 0xff);
    if (SpsSize(sps, &w, &h)) {
      EXPECT_GT(w, 0u);
      EXPECT_GT(h, 0u);
      EXPECT_LE(w, 16384u);
      EXPECT_LE(h, 32768u);
    }
  }
  EXPECT_EQ(Fmp4Writer::Init(std::string("\x67\x42", 2), std::string("\x68\xce", 2)), "");
  EXPECT_EQ(Fmp4Writer::Init("", ""), "");
}

// A fragment: moof (sequence numbers counting up, the decode time as given, one
// sample whose data offset points at the mdat's payload), then mdat with the
// NAL units length-prefixed.
TEST(Fmp4, FragmentCarriesTheDecodeTimeAndTheSample) {
  Fmp4Writer w;
  const std::vector<std::string> nals = {std::string("\x65\x88\x84", 3), std::string("\x06\x05", 2)};
  const struct {
    uint64_t ms;
    uint32_t duration;
    bool key;
  } cases[] = {{3600, 40, true}, {3640, 40, false}, {uint64_t{1} << 33, 1, false}};
  uint32_t seq = 0;
  for (const auto &c : cases) {
    const std::string f = w.Fragment(nals, c.ms, c.duration, c.key);
    ASSERT_EQ(f.substr(4, 4), "moof");
    const uint32_t moofSize = Be32(f, 0);
    ASSERT_EQ(f.substr(moofSize + 4, 4), "mdat");
    EXPECT_EQ(Be32(f, moofSize), f.size() - moofSize);
    EXPECT_EQ(f.substr(moofSize + 8), std::string("\0\0\0\x03\x65\x88\x84\0\0\0\x02\x06\x05", 13));
    EXPECT_EQ(FirstDecodeTime(f), static_cast<int64_t>(c.ms));
    const size_t mfhd = f.find("mfhd");
    EXPECT_EQ(Be32(f, mfhd + 8), ++seq);
    const size_t trun = f.find("trun");
    ASSERT_NE(trun, std::string::npos);
    EXPECT_EQ(Be32(f, trun + 8), 1u);                 // one sample
    EXPECT_EQ(Be32(f, trun + 12), moofSize + 8);      // data offset from the moof
    EXPECT_EQ(Be32(f, trun + 16), c.duration);
    EXPECT_EQ(Be32(f, trun + 20), 13u);               // sample size
    EXPECT_EQ((Be32(f, trun + 24) & 0x00010000u) != 0, !c.key);  // a sync sample or not
  }
  EXPECT_EQ(FirstDecodeTime("no boxes"), -1);
}

}  // namespace
}  // namespace rdz::gateway
