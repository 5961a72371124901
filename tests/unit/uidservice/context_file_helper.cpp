// A process that uses the context file of a folder, for the cross-process tests:
//   save DIR RECORDS COUNT   writes a reply of RECORDS lines as the context file COUNT times
//   load DIR                 loads the file as a starting library does; prints the record
//                            count, exits 0 when the file was read whole, else 1
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/os.h"
#include "security/p2p_crypto.h"
#include "uidservice/uid_cache.h"

namespace {

std::string ReplyText(int records) {
  std::string body;
  for (int i = 0; i < records; ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "uid:P%05d:ser:SERVER-TEXT-%05d-%d:sdk:1:pwd:0:\n", i, i, records);
    body += line;
  }
  body += "\n";
  std::vector<char> text((body.size() + 2) / 3 * 4 + 1, '\0');
  uint32_t n = 0;
  rdz::Base64Encode(reinterpret_cast<const uint8_t *>(body.data()), static_cast<int32_t>(body.size()), text.data(),
                    &n);
  return std::string(text.data());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  rdz::test_seams::SetExecutableDirOverride(argv[2]);
  if (cmd == "save" && argc == 5) {
    const std::string text = ReplyText(std::atoi(argv[3]));
    const int count = std::atoi(argv[4]);
    int failed = 0;
    for (int i = 0; i < count; ++i) failed += rdz::SaveContextFile(text.data(), static_cast<int32_t>(text.size())) != 0;
    std::printf("%d\n", failed);
    return failed == 0 ? 0 : 1;
  }
  if (cmd == "load") {
    rdz::UIDServeList list;
    const int32_t r = rdz::LoadContextFile(&list);
    std::printf("%zu\n", list.size());
    return r == 0 ? 0 : 1;
  }
  return 2;
}
