/*
 * Checks how the text of a server reply is saved to a context file in the executable's directory
 * and loaded back into the UID cache. The fixture points the code at a fresh temporary directory,
 * so a test can write or read the file itself and then compare what the cache answers. Seeding the
 * cache first lets a test tell a load that left the records alone from one that replaced them. The
 * directory override, the write limit and the cache outlive a single test, so each is put back
 * before the next one runs.
 */
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/mount.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/os.h"
#include "security/p2p_crypto.h"
#include "uidservice/uid_cache.h"
#include "uidservice/tunables.h"

namespace rdz {
namespace {

namespace fs = std::filesystem;

std::string ToBase64(const std::string &bytes) {
  // Every started group of three bytes becomes four characters, plus one for the terminator: 4
  // bytes give (4 + 2) / 3 * 4 + 1 = 9. The vector starts zeroed, and the return below reads up to
  // the first zero byte.
  std::vector<char> out((bytes.size() + 2) / 3 * 4 + 1);
  uint32_t n = 0;
  Base64Encode(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int32_t>(bytes.size()), out.data(), &n);
  return std::string(out.data());
}

// Each test gets its own executable directory and an empty cache.
class ContextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("rdz-ctx-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    test_seams::SetExecutableDirOverride(dir_.string().c_str());
    Clear();
  }
  void TearDown() override {
    Clear();
    test_seams::SetExecutableDirOverride(nullptr);
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    fs::remove_all(dir_, ec);
  }
  static void Clear() {
    // Replacing with an empty list drops every record, which matters because the cache is shared
    // by the tests of one process.
    UIDServeList none;
    ReplaceRecords(&none);
  }
  fs::path File() const { return dir_ / uidservice::kContextFileName; }
  void WriteRaw(const std::string &content) const { std::ofstream(File(), std::ios::binary) << content; }
  std::string ReadRaw() const {
    std::ifstream in(File(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Seed(const char *prefix) {
    // The second line feed is needed: the parser takes a line only when another byte follows its
    // line feed.
    const std::string body = std::string("uid:") + prefix + ":ser:SEED:sdk:0:pwd:0:\n\n";
    UIDServeList list;
    ParseUIDServeList(reinterpret_cast<const uint8_t *>(body.data()), static_cast<int32_t>(body.size()), &list);
    ReplaceRecords(&list);
  }
  static bool Has(const char *uid) {
    UIDServeRecord out;
    return LookupUIDServe(uid, &out) == 0;
  }

  fs::path dir_;
};

TEST_F(ContextFileTest, SavedReplyLoadsBackIntoTheCache) {
  const std::string body = "uid:ABCD:ser:SRV-1:sdk:1:pwd:1:\nuid:WXYZ:ser:SRV-2:sdk:0:pwd:0:\n\n";
  const std::string text = ToBase64(body);
  ASSERT_EQ(SaveContextFile(text.data(), static_cast<int32_t>(text.size())), 0);
  EXPECT_EQ(ReadRaw(), text);  // no terminator, nothing else

  ASSERT_EQ(LoadUIDCache(), 0);
  UIDServeRecord out;
  ASSERT_EQ(LookupUIDServe("ABCD-000001-AAAAA", &out), 0);
  EXPECT_STREQ(out.szServer, "SRV-1");
  EXPECT_EQ(out.s32Platform, 1);
  EXPECT_EQ(out.s32Encrypt, 1);
  EXPECT_TRUE(Has("WXYZ"));
}

// Contents that load no records: the cache keeps what it had, and the load still reads the file whole.
struct BadContent {
  const char *name;
  std::string content;
};

class ContextFileContent : public ContextFileTest, public ::testing::WithParamInterface<BadContent> {};

TEST_P(ContextFileContent, LoadsNoRecordsAndKeepsTheCache) {
  WriteRaw(GetParam().content);
  // With a record already present, a load that swapped in its empty list would be noticed below.
  Seed("KEEP");
  // Zero means the file was read, not that it held records; a missing file gives -1.
  EXPECT_EQ(LoadUIDCache(), 0);
  EXPECT_TRUE(Has("KEEP-1"));
  UIDServeList list;
  EXPECT_EQ(LoadContextFile(&list), 0);
  EXPECT_TRUE(list.empty());
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(gen() & 0xFF);
  return s;
}

// The contents fail at different stages: a colon or an asterisk is outside the Base64 alphabet,
// while the last case decodes properly but its only line has no byte after the line feed. The
// lambda turns the case name into the test name, so names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Contents, ContextFileContent,
    ::testing::Values(BadContent{"Empty", ""}, BadContent{"PlainTextNotBase64", "uid:ABCD:ser:XYZ:sdk:1:pwd:0:\n\n"},
                      BadContent{"Base64WithLineBreak", ToBase64("uid:ABCD:ser:XYZ:sdk:1:pwd:0:\n\n") + "\n"},
                      BadContent{"Base64WithBadCharacter", "dWlk*kFCQ0Q6"},
                      BadContent{"PaddingInTheMiddle", "dW==" + ToBase64("uid:ABCD:ser:XYZ:sdk:1:pwd:0:\n\n")},
                      BadContent{"RandomBytes", RandomBytes(997, 7)},
                      BadContent{"Base64OfGarbage", ToBase64(RandomBytes(3000, 11))},
                      BadContent{"Base64OfLineWithoutFollowingByte", ToBase64("uid:ABCD:ser:XYZ:sdk:1:pwd:0:\n")}),
    [](const ::testing::TestParamInfo<BadContent> &info) { return std::string(info.param.name); });

TEST_F(ContextFileTest, MissingOrOversizedFileIsNotRead) {
  Seed("KEEP");
  UIDServeList list;
  EXPECT_EQ(LoadContextFile(&list), -1);
  EXPECT_EQ(LoadUIDCache(), -1);
  // Longer than the Base64 text of the largest reply body.
  WriteRaw(std::string(uidservice::kContextTextMax + 4, 'A'));
  // Readable text without records would load as 0, so -1 shows that the length alone is refused.
  EXPECT_EQ(LoadUIDCache(), -1);
  EXPECT_TRUE(Has("KEEP"));
}

TEST_F(ContextFileTest, SaveRefusesMissingText) {
  EXPECT_EQ(SaveContextFile(nullptr, 4), -1);
  EXPECT_EQ(SaveContextFile("abcd", 0), -1);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(ContextFileTest, SaveTruncatesAnEarlierFile) {
  WriteRaw(std::string(400, 'Q'));
  // Four characters over 400: without truncation 396 old ones would remain after them.
  ASSERT_EQ(SaveContextFile("QUJD", 4), 0);
  EXPECT_EQ(ReadRaw(), "QUJD");
}

// The files of the folder, by name.
std::vector<std::string> Entries(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST_F(ContextFileTest, WriteThatFailsMidWayKeepsTheEarlierFile) {
  const std::string good = ToBase64("uid:ABCD:ser:S1:sdk:0:pwd:0:\n\n");
  ASSERT_EQ(SaveContextFile(good.data(), static_cast<int32_t>(good.size())), 0);
  const std::string next = ToBase64("uid:WXYZ:ser:S2:sdk:1:pwd:1:\nuid:EFGH:ser:S3:sdk:1:pwd:1:\n\n");
  // The cuts stop the write before the first byte, after one, halfway and one byte short of the
  // end.
  for (size_t cut : {size_t{0}, size_t{1}, next.size() / 2, next.size() - 1}) {
    test_seams::SetContextWriteLimit(cut);
    EXPECT_EQ(SaveContextFile(next.data(), static_cast<int32_t>(next.size())), -1) << cut;
    // Lifted before the checks, so that no later save is cut short; the check above is non-fatal
    // and cannot skip this line.
    test_seams::SetContextWriteLimit(SIZE_MAX);
    EXPECT_EQ(ReadRaw(), good) << cut;
    // The listing must hold just the context file, so a failed save may leave no partial or
    // temporary file behind.
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{uidservice::kContextFileName}) << cut;
  }
  EXPECT_EQ(LoadUIDCache(), 0);
  EXPECT_TRUE(Has("ABCD-1"));
  EXPECT_FALSE(Has("WXYZ-1"));
}

#if defined(__linux__)
// A real full disk: a tiny tmpfs, where the write itself runs out of room.
TEST_F(ContextFileTest, FullDiskKeepsTheEarlierFile) {
  const fs::path mnt = dir_ / "small";
  fs::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs privileges this run does not have";
  }
  test_seams::SetExecutableDirOverride(mnt.string().c_str());
  const std::string good = ToBase64("uid:ABCD:ser:S1:sdk:0:pwd:0:\n\n");
  EXPECT_EQ(SaveContextFile(good.data(), static_cast<int32_t>(good.size())), 0);
  // Far more than the file system holds.
  const std::string big(64 * 1024, 'A');
  EXPECT_EQ(SaveContextFile(big.data(), static_cast<int32_t>(big.size())), -1);
  EXPECT_EQ(Entries(mnt), std::vector<std::string>{uidservice::kContextFileName});
  std::ifstream in(mnt / uidservice::kContextFileName, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), good);
  test_seams::SetExecutableDirOverride(dir_.string().c_str());
  umount(mnt.c_str());
}
#endif

// A directory whose path with the file name has exactly `total` characters.
fs::path DirWithPathLength(const fs::path &base, size_t total) {
  // One for the separator, then the name without the terminating zero that sizeof counts.
  const size_t fileTail = 1 + sizeof uidservice::kContextFileName - 1;
  fs::path dir = base;
  // Characters still to add: one separator and at least one name character per level.
  size_t need = total - fileTail - dir.string().size();
  // Works when the missing length is 0 or at least 2; a total too short for the base path and file
  // name would wrap the unsigned subtraction above.
  while (need > 0) {
    size_t len = need - 1 < 100 ? need - 1 : 100;
    // With 102 to fill, a 100-character name plus separator would leave 1. Shortened to 99 it
    // leaves 2, which a separator and a one-character name fill.
    if (need - 1 - len == 1) --len;  // never leave a gap of one, which no level can fill
    dir /= std::string(len, 'd');
    need -= len + 1;
  }
  return dir;
}

TEST_F(ContextFileTest, PathOf259CharactersFitsAndOf260IsRefused) {
  const fs::path fits = DirWithPathLength(dir_, uidservice::kContextPathMax);
  const fs::path over = DirWithPathLength(dir_, uidservice::kContextPathMax + 1);
  // Both directories exist, so the refusal of the longer one is due to its length alone.
  fs::create_directories(fits);
  fs::create_directories(over);
  ASSERT_EQ((fits / uidservice::kContextFileName).string().size(), uidservice::kContextPathMax);
  ASSERT_EQ((over / uidservice::kContextFileName).string().size(), uidservice::kContextPathMax + 1);

  char path[uidservice::kContextPathMax + 1];
  test_seams::SetExecutableDirOverride(fits.string().c_str());
  ASSERT_EQ(ContextFilePath(path, sizeof path), 0);
  EXPECT_EQ(std::string(path), (fits / uidservice::kContextFileName).string());
  EXPECT_EQ(SaveContextFile("QUJD", 4), 0);
  EXPECT_TRUE(fs::exists(fits / uidservice::kContextFileName));

  test_seams::SetExecutableDirOverride(over.string().c_str());
  EXPECT_EQ(ContextFilePath(path, sizeof path), -1);
  EXPECT_EQ(SaveContextFile("QUJD", 4), -1);
  EXPECT_FALSE(fs::exists(over / uidservice::kContextFileName));
  UIDServeList list;
  EXPECT_EQ(LoadContextFile(&list), -1);

  // A directory far longer than any path buffer.
  const std::string huge(5000, 'h');
  test_seams::SetExecutableDirOverride(huge.c_str());
  EXPECT_EQ(SaveContextFile("QUJD", 4), -1);
  EXPECT_EQ(LoadUIDCache(), -1);
}

}  // namespace
}  // namespace rdz
