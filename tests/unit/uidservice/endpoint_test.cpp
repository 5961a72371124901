#include <gtest/gtest.h>

#include <cstdint>

#include "uidservice/uid_server_query.h"

namespace rdz {
namespace {

struct DottedCase {
  const char *text;
  bool ok;
  uint32_t addr;
};

TEST(ParseDottedLenient, ClassicForms) {
  const DottedCase cases[] = {
      {"127.0.0.2", true, 0x7F000002},
      {"127.1", true, 0x7F000001},
      {"127.0.258", true, 0x7F000102},
      {"0x7f.0.0.1", true, 0x7F000001},
      {"010.0.0.1", true, 0x08000001},
      {"2130706433", true, 0x7F000001},
      {"1.0xFFFFFF", true, 0x01FFFFFF},
      {"1.0x1000000", false, 0},
      {"256.0.0.1", false, 0},
      {"1.2.3.256", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..2", false, 0},
      {"1.2.", false, 0},
      {"", false, 0},
      {"08.1.1.1", false, 0},
      {"0x", false, 0},
      {"host.example", false, 0},
      {"4294967296", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 x", false, 0},
      {"1.2.3.4\n", false, 0},
      {"1. 2", false, 0},
      {"0X10.1", true, 0x10000001},
      {"00.1", true, 0x00000001},
      {"0x.1", false, 0},
      {"0xffffffff", true, 0xFFFFFFFF},
      {"1.2.0xffff", true, 0x0102FFFF},
      {"1.2.0x10000", false, 0},
  };
  for (const DottedCase &c : cases) {
    uint32_t addr = 0;
    EXPECT_EQ(ParseDottedLenient(c.text, &addr), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(addr, c.addr) << c.text;
    }
  }
  uint32_t addr = 0;
  EXPECT_FALSE(ParseDottedLenient(nullptr, &addr));
}

TEST(ResolveEndpoint, DottedTextIsReadDirectly) {
  uint32_t addr = 0;
  ASSERT_EQ(ResolveEndpoint("127.0.0.2", &addr), 0);
  EXPECT_EQ(addr, 0x7F000002u);
  EXPECT_EQ(ResolveEndpoint("", &addr), -1);
  EXPECT_EQ(ResolveEndpoint(nullptr, &addr), -1);
  EXPECT_EQ(ResolveEndpoint("127.0.0.1", nullptr), -1);
}

}  // namespace
}  // namespace rdz
