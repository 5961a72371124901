// The container recorders, checked with ffprobe: a recording whose stream header
// gave no picture size (it had not come before the first key frame) still gets
// a playable file of the right size, in both containers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/media.h"

namespace rdz::host::media {
namespace {

std::string Shell(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr)
    out += buf;
  pclose(p);
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(testing::TempDir() + "rdz_recorder_" + std::to_string(getpid()));
    Shell("mkdir -p '" + *dir_ + "'");
    // One key frame of 320x240, Annex B, as a camera sends it.
    const std::string file = *dir_ + "/key.h264";
    Shell(
        "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 1 -c:v libx264 "
        "-bsf:v h264_mp4toannexb -f h264 '" +
        file + "'");
    std::ifstream in(file, std::ios::binary);
    key_ = new std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void TearDownTestSuite() {
    Shell("rm -rf '" + *dir_ + "'");
    delete dir_;
    delete key_;
  }
  static std::string *dir_;
  static std::vector<uint8_t> *key_;
};
std::string *RecorderTest::dir_ = nullptr;
std::vector<uint8_t> *RecorderTest::key_ = nullptr;

TEST_F(RecorderTest, APictureSizeMissingFromTheStreamHeaderIsTakenFromTheKeyFrame) {
  ASSERT_GT(key_->size(), 100u) << "ffmpeg made no key frame";
  struct Case {
    const char *file;
    Container container;
    uint32_t width, height;  // what the stream header said
  };
  const Case cases[] = {
      {"unknown.mkv", Container::kMkv, 0, 0},
      {"unknown.mp4", Container::kMp4, 0, 0},
      {"known.mkv", Container::kMkv, 320, 240},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = *dir_ + "/" + c.file;
    StreamParams params;
    params.width = c.width;
    params.height = c.height;
    std::string error;
    auto recorder = MakeRecorder(path, c.container, params, &error);
    ASSERT_TRUE(recorder) << error;
    for (uint32_t i = 0; i < 3; ++i)
      ASSERT_TRUE(recorder->AddVideo(key_->data(), key_->size(), i * 40, true)) << recorder->Error();
    ASSERT_TRUE(recorder->Finish(120)) << recorder->Error();
    const std::string probe = Shell(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames "
        "-of csv=p=0 '" +
        path + "'");
    EXPECT_EQ(probe, "320,240,3\n");
  }
}

}  // namespace
}  // namespace rdz::host::media
