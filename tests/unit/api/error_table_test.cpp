/*
 * Expands QVP2P_ERROR_MAP into an array of rows and checks it for gaps, duplicates and empty
 * messages, then compares a handful of the public enum names with their numbers.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "RiDizIvo.h"

namespace {

struct ErrorRow {
  int code;
  std::string name;
  std::string message;
};

// The # turns the bare name into a string, so a failure can print it.
#define RDZ_ROW(code, name, message) {code, #name, message},
const ErrorRow kRows[] = {QVP2P_ERROR_MAP(RDZ_ROW)};
#undef RDZ_ROW

TEST(ErrorTable, CoversMinus1001ToMinus1025ButTheTwoUnusedCodes) {
  std::set<int> codes;
  std::set<std::string> names;
  for (const auto &row : kRows) {
    EXPECT_FALSE(row.message.empty()) << row.name;
    EXPECT_TRUE(codes.insert(row.code).second) << "duplicate code " << row.code;
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate name " << row.name;
  }
  std::set<int> expected;
  for (int c = -1025; c <= -1001; ++c) {
    if (c != -1013 && c != -1014) expected.insert(c);
  }
  // Equality catches a missing code and an extra one alike: 25 codes less two leave 23.
  EXPECT_EQ(codes, expected);
}

TEST(ErrorTable, EnumNamesMatchTheirCodes) {
  EXPECT_EQ(QVP2P_ERROR_PARAM, -1001);
  EXPECT_EQ(QVP2P_ERROR_THREAD, -1012);
  EXPECT_EQ(QVP2P_ERROR_RESULT, -1015);
  EXPECT_EQ(QVP2P_ERROR_CONNECT_REJECT, -1021);
  EXPECT_EQ(QVP2P_ERROR_ENCRYPT, -1025);
}

}  // namespace
