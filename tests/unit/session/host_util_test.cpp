// The command-line host's argument helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_util.h"

namespace rdz::host {
namespace {

// Checks the host's text helpers by running literal inputs through them and comparing results.
// Server lists must become letter text, and malformed ones must return false with an error
// message. Hex and command codes are parsed under strict rules, and error codes are turned into
// names. The tests share no state, so they can run in any order.
TEST(HostServerText, EncodesEntriesAsNibbleLetters) {
  struct Case {
    const char *list;
    const char *text;
  };
  // Each nibble becomes a letter counted from A, four address bytes first, then the port high byte
  // first. Port 32100 is 0x7D64, giving HNGE. Entries join without a separator, 12 letters each.
  const Case cases[] = {
      {"127.0.0.1:32100", "HPAAAAABHNGE"},
      {"127.0.0.1:32120", "HPAAAAABHNHI"},
      {"10.1.255.0:1", "AKABPPAAAAAB"},
      {"127.0.0.1:32100,127.0.0.2:65535", "HPAAAAABHNGEHPAAAAACPPPP"},
  };
  for (const Case &c : cases) {
    std::string text, error;
    ASSERT_TRUE(EncodeServerText(c.list, &text, &error)) << c.list << ": " << error;
    EXPECT_EQ(text, c.text) << c.list;
  }
}

TEST(HostServerText, RefusesMalformedLists) {
  const char *bad[] = {"",          "127.0.0.1",         "127.0.0.1:",      "127.0.0.1:0",       "127.0.0.1:65536",
                       "1.2.3:80",  "1.2.3.4.5:80",      "256.0.0.1:80",    "127.0.0.1:80,",     "127.0.0.1:8x0",
                       "a.b.c.d:1", "127.0.0.1:-5",      "127.0.0.1:+5"};
  for (const char *list : bad) {
    std::string text, error;
    EXPECT_FALSE(EncodeServerText(list, &text, &error)) << list;
    EXPECT_FALSE(error.empty()) << list;
  }
  // Every entry here is well formed, so only their number can cause the refusal.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + std::string("127.0.0.1:1");
  std::string text, error;
  EXPECT_FALSE(EncodeServerText(nine, &text, &error));
}

TEST(HostHex, ParsesSeparatorsAndRefusesStrayDigits) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(ParseHex("0a1B ff:00", &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x0A, 0x1B, 0xFF, 0x00}));
  EXPECT_EQ(ToHex(out.data(), out.size()), "0a1bff00");
  // Three digits leave half a byte over.
  EXPECT_FALSE(ParseHex("abc", &out));
  EXPECT_FALSE(ParseHex("0g", &out));
  uint32_t code = 0;
  EXPECT_TRUE(ParseCode("0x4117", &code));
  EXPECT_EQ(code, 0x4117u);
  EXPECT_TRUE(ParseCode("16663", &code));
  EXPECT_EQ(code, 16663u);
  // One above the largest 32-bit value, so it must be refused rather than wrap to 0.
  EXPECT_FALSE(ParseCode("0x100000000", &code));
  EXPECT_FALSE(ParseCode("-1", &code));
  EXPECT_FALSE(ParseCode("12z", &code));
}

TEST(HostErrors, NamesComeFromTheHeaderTable) {
  EXPECT_EQ(ErrorName(-1008), "QVP2P_ERROR_TIMEOUT");
  EXPECT_EQ(ErrorMessage(-1008), "no answer within the time limit");
  EXPECT_EQ(ErrorName(-1025), "QVP2P_ERROR_ENCRYPT");
  // A code without a table entry falls back to its number.
  EXPECT_EQ(ErrorName(-1013), "code -1013");
  EXPECT_EQ(ErrorName(-1), "code -1");
}

// What a terminal shows of one line after the characters: a carriage return goes
// back to the first column, other characters overwrite; trailing blanks dropped.
std::string Shown(const std::string &written) {
  std::string line;
  size_t column = 0;
  for (char c : written) {
    if (c == '\r') {
      column = 0;
      continue;
    }
    if (column < line.size()) {
      line[column] = c;
    } else {
      line.push_back(c);
    }
    ++column;
  }
  return line.substr(0, line.find_last_not_of(' ') + 1);
}

TEST(HostProgressLine, EachRedrawLeavesOnlyTheNewText) {
  const std::string paused = DownloadProgressText(40960, 163840, 2.0, true);
  const std::string running = DownloadProgressText(40960, 163840, 2.5, false);
  // The pause note is longer than the running one: resuming is the case that left
  // the old note's tail behind.
  ASSERT_GT(paused.size(), running.size());
  EXPECT_EQ(running, "40960 / 163840 bytes  16.4 kB/s  0:00:08 left  (p pauses)");
  EXPECT_EQ(paused, "40960 / 163840 bytes  20.5 kB/s  0:00:06 left  [paused, p resumes]");
  const std::vector<std::vector<std::string>> sequences = {
      {running, paused, running},
      {paused, running},
      {"a long first line of text", "short", "a middling line"},
      {"same", "same"},
      {"", "x"},
  };
  for (const std::vector<std::string> &texts : sequences) {
    ProgressLine line;
    std::string written;
    for (const std::string &text : texts) {
      written += line.Redraw(text);
      EXPECT_EQ(Shown(written), text) << "after \"" << text << "\"";
    }
    EXPECT_EQ(line.End(), "\n");
    EXPECT_EQ(line.End(), "") << "the line is ended once";
  }
  ProgressLine never;
  EXPECT_EQ(never.End(), "") << "nothing drawn, nothing to end";
}

TEST(HostProgressLine, TimeLeftNeedsTheTotalAndARate) {
  EXPECT_EQ(DownloadProgressText(0, 0, 0.0, false), "0 / 0 bytes  0.0 kB/s  --:--:-- left  (p pauses)");
  EXPECT_EQ(DownloadProgressText(1000, 0, 1.0, false), "1000 / 0 bytes  1.0 kB/s  --:--:-- left  (p pauses)");
  EXPECT_EQ(DownloadProgressText(1000, 7201000, 1.0, false), "1000 / 7201000 bytes  1.0 kB/s  2:00:00 left  (p pauses)");
}

TEST(HostReplySize, ListAndPacketCommandsTakeTheGatheredBound) {
  EXPECT_EQ(MaxReplySize(0x417C), kMaxGatheredReply);
  EXPECT_EQ(MaxReplySize(0x4116), kMaxGatheredReply);
  for (uint32_t command : {0x3101u, 0x4105u, 0xF005u, 0x417Du, 0u})
    EXPECT_EQ(MaxReplySize(command), kMaxReplyBody) << command;
}

}  // namespace
}  // namespace rdz::host
