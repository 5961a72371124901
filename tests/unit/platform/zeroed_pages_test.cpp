// Large zeroed buffers are pages of their own: only the pages written become
// resident, even where the allocator holds a freed, written block of the same
// size, and the pages go back to the system with the buffer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/os.h"

namespace rdz {
namespace {

constexpr size_t kFrameBytes = (size_t{4} << 20) + 16;

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Resident pages of [p, p + n); -1 when the range is not mapped.
// The address is a number: the range may be gone.
long ResidentPages(uintptr_t p, size_t n) {
  const size_t page = PageSize();
  const uintptr_t start = p & ~(page - 1);
  const size_t len = p + n - start;
  std::vector<unsigned char> v((len + page - 1) / page);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the range may be unmapped by now.
  if (mincore(reinterpret_cast<void *>(start), len, v.data()) != 0) return -1;
  long resident = 0;
  for (unsigned char c : v) resident += c & 1;
  return resident;
}

TEST(ZeroedBytes, EverySizeIsZeroAndWritableToItsEnd) {
  for (size_t n : {size_t{1}, size_t{4096}, kZeroedPagesMin - 1, kZeroedPagesMin, kFrameBytes}) {
    ZeroedBytes b = AllocZeroedBytes(n);
    ASSERT_TRUE(b) << n;
    EXPECT_EQ(b[0], 0) << n;
    EXPECT_EQ(b[n / 2], 0) << n;
    EXPECT_EQ(b[n - 1], 0) << n;
    b[0] = 1;
    b[n - 1] = 2;
  }
}

TEST(ZeroedBytes, AFrameBufferCostsOnlyThePagesWrittenAfterAnotherWasFreed) {
  // Freeing a large mapped block makes the allocator keep later blocks of that size
  // in its heap; the second block is written through and freed, so a heap block of
  // the size is at hand and resident.
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> written(kFrameBytes, 0x5A);
    ASSERT_EQ(written[kFrameBytes - 1], 0x5A);
  }
  ZeroedBytes b = AllocZeroedBytes(kFrameBytes);
  ASSERT_TRUE(b);
  std::memset(b.get(), 7, 3000);  // one small frame
  EXPECT_EQ(b[3000], 0);
  EXPECT_LE(ResidentPages(reinterpret_cast<uintptr_t>(b.get()), kFrameBytes), 2);
}

TEST(ZeroedBytes, AFreedFrameBufferIsGivenBack) {
  ZeroedBytes b = AllocZeroedBytes(kFrameBytes);
  ASSERT_TRUE(b);
  std::memset(b.get(), 1, kFrameBytes);
  const uintptr_t at = reinterpret_cast<uintptr_t>(b.get());
  ASSERT_GT(ResidentPages(at, kFrameBytes), 1000);
  b.reset();
  EXPECT_EQ(ResidentPages(at, kFrameBytes), -1);
}

}  // namespace
}  // namespace rdz
