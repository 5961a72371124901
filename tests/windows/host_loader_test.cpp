// A host program's view of RiDizIvo.dll: loaded with LoadLibrary, every export
// found with GetProcAddress by name and by ordinal, and each called in its own
// calling convention while the stack pointer is watched.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include "RiDizIvo.h"

#include <cstdint>
#include <map>
#include <string>

// Calls fn with count 32-bit arguments pushed right to left, as both conventions
// pass them, and stores in *popped how many argument bytes the callee removed
// from the stack: the argument bytes for stdcall, 0 for cdecl. The stack is put
// back from the frame pointer afterwards, so a wrong convention cannot corrupt it.
extern "C" int32_t rdz_CallMeasured(const void *fn, const uint32_t *args, uint32_t count, uint32_t *popped);

asm(R"(
    .text
    .globl _rdz_CallMeasured
    .def _rdz_CallMeasured; .scl 2; .type 32; .endef
_rdz_CallMeasured:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %esp, %edi
    call *8(%ebp)
    movl %esp, %ecx
    subl %edi, %ecx
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
)");

namespace {

struct ExportRow {
  int ordinal;
  const char *name;
  const char *winName;
  bool stdcall;
  uint32_t argBytes;
  bool defined;
};

const ExportRow kExports[] = {
#include "export_table.inc"
};

constexpr int32_t kParam = -1001;

// What each export returns when every argument is zero (a null handle or a null
// pointer first), where the interface fixes it.
const std::map<std::string, int32_t> kZeroArgumentResults = {
    {"QVP2P_Init", kParam},
    {"QVP2P_Logout", kParam},
    {"QVP2P_GetNetworkType", kParam},
    {"QVP2P_SetEventCallBack", kParam},
    {"QVP2P_SetRemoteEventCallBack", kParam},
    {"QVP2P_SetStreamCallBack", kParam},
    {"QVP2P_SetRemoteStreamCallBack", kParam},
    {"QVP2P_SetDataCallBack", kParam},
    {"QVP2P_SetConnectTimeout", kParam},
    {"QVP2P_SetReconnect", kParam},
    {"QVP2P_GetRPlayStatus", -1},
    {"QVP2P_GetDownloadStatus", kParam},
    {"QVP2P_LocalQueryUIDServe", -1},
    {"QVP2P_RemoteQueryUIDServe", -1},
    {"QVP2P_RestoreContext", -1},
    {"QVP2P_SaveContext", -1},
    {"QVP2P_SetDownloadCallback", kParam},
    {"QVP2P_SetDownloadEventCallback", kParam},
    {"QVP2P_SetHSRCallBack", kParam},
    {"QVP2P_StopDownload", kParam},
};

class HostLoader : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { module_ = LoadLibraryA("RiDizIvo.dll"); }
  static void TearDownTestSuite() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(module_, nullptr) << "LoadLibrary failed: " << GetLastError(); }

  static const void *ByName(const char *name) { return reinterpret_cast<const void *>(GetProcAddress(module_, name)); }
  static const void *ByOrdinal(int ordinal) {
    return reinterpret_cast<const void *>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal)));
  }

  // An export as the function type the host declares for it.
  template <typename Fn>
  static Fn Proc(const char *name) {
    return reinterpret_cast<Fn>(const_cast<void *>(ByName(name)));
  }

  static HMODULE module_;
};
HMODULE HostLoader::module_ = nullptr;

int32_t __stdcall StdcallProbe(uint32_t a, uint32_t b, uint32_t c) { return static_cast<int32_t>(a + b + c); }
int32_t __cdecl CdeclProbe(uint32_t a, uint32_t b) { return static_cast<int32_t>(a + b); }

TEST(CallMeasured, TellsTheConventionsApart) {
  const uint32_t args[3] = {1, 2, 3};
  uint32_t popped = 99;
  EXPECT_EQ(rdz_CallMeasured(reinterpret_cast<const void *>(&StdcallProbe), args, 3, &popped), 6);
  EXPECT_EQ(popped, 12u);
  popped = 99;
  EXPECT_EQ(rdz_CallMeasured(reinterpret_cast<const void *>(&CdeclProbe), args, 2, &popped), 3);
  EXPECT_EQ(popped, 0u);
}

TEST_F(HostLoader, ExportsEachDefinedRowByNameAndOrdinalAtOneAddress) {
  int defined = 0;
  for (const ExportRow &row : kExports) {
    SCOPED_TRACE(row.winName);
    const void *byName = ByName(row.winName);
    const void *byOrdinal = ByOrdinal(row.ordinal);
    if (!row.defined) {
      EXPECT_EQ(byName, nullptr);
      EXPECT_EQ(byOrdinal, nullptr);
      continue;
    }
    ++defined;
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(byOrdinal, byName);
  }
  EXPECT_GT(defined, 0);
}

TEST_F(HostLoader, ExportsNoOtherSpellingOfAName) {
  for (const ExportRow &row : kExports) {
    SCOPED_TRACE(row.name);
    const std::string bytes = std::to_string(row.argBytes);
    // The internal decorated symbols, and the plain name where the export is decorated.
    const std::string others[] = {std::string(row.name) + "@" + bytes, std::string("_") + row.name + "@" + bytes,
                                  std::string("_") + row.name, row.name};
    for (const std::string &other : others) {
      if (other == row.winName) continue;
      EXPECT_EQ(ByName(other.c_str()), nullptr) << other;
    }
  }
  EXPECT_EQ(ByName("DllMain"), nullptr);
  EXPECT_EQ(ByName("DllMain@12"), nullptr);
}

TEST_F(HostLoader, EachExportRemovesItsArgumentsAsItsConventionSays) {
  const uint32_t zeros[16] = {};
  for (const ExportRow &row : kExports) {
    if (!row.defined) continue;
    SCOPED_TRACE(row.winName);
    const void *fn = ByName(row.winName);
    ASSERT_NE(fn, nullptr);
    ASSERT_EQ(row.argBytes % 4, 0u);
    ASSERT_LE(row.argBytes / 4, 16u);
    uint32_t popped = 0xFFFFFFFFu;
    const int32_t result = rdz_CallMeasured(fn, zeros, row.argBytes / 4, &popped);
    EXPECT_EQ(popped, row.stdcall ? row.argBytes : 0u);
    const auto expected = kZeroArgumentResults.find(row.name);
    if (expected != kZeroArgumentResults.end()) {
      EXPECT_EQ(result, expected->second);
    }
  }
}

// The stack pointer as a callee sees it: the address of a local of a function
// called from the same place. A call that left the caller's stack pointer moved
// shifts it.
__attribute__((noinline)) uintptr_t StackMark() {
  volatile int local = 0;
  return reinterpret_cast<uintptr_t>(&local);
}

template <typename Fn, typename... Args>
__attribute__((noinline, optimize("no-omit-frame-pointer"))) intptr_t Drift(Fn fn, int calls, Args... args) {
  const uintptr_t before = StackMark();
  for (int i = 0; i < calls; ++i) fn(args...);
  return static_cast<intptr_t>(StackMark() - before);
}

volatile int32_t g_probeCalls = 0;
__attribute__((noinline)) int32_t __stdcall TwoArgStdcall(void *, int32_t value) {
  g_probeCalls = g_probeCalls + 1;
  return value;
}

// A host compiled against the header calls through the header's own types.
TEST_F(HostLoader, CallsThroughTheHeadersTypesKeepTheStack) {
  const auto setEvent = Proc<decltype(&QVP2P_SetEventCallBack)>("QVP2P_SetEventCallBack");
  const auto setTimeout = Proc<decltype(&QVP2P_SetConnectTimeout)>("QVP2P_SetConnectTimeout");
  const auto setHsr = Proc<decltype(&QVP2P_SetHSRCallBack)>("_QVP2P_SetHSRCallBack@12");
  ASSERT_NE(setEvent, nullptr);
  ASSERT_NE(setTimeout, nullptr);
  ASSERT_NE(setHsr, nullptr);
  EXPECT_EQ(setEvent(nullptr, nullptr, nullptr), kParam);
  EXPECT_EQ(setTimeout(nullptr, 5000), kParam);
  EXPECT_EQ(setHsr(nullptr, nullptr, nullptr), kParam);
  EXPECT_EQ(Drift(setEvent, 100, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Drift(setTimeout, 100, nullptr, 5000), 0);
  EXPECT_EQ(Drift(setHsr, 100, nullptr, nullptr, nullptr), 0);
}

// The same probe sees a convention mismatch: a stdcall function called through
// a cdecl pointer has its arguments removed twice.
TEST(StackMark, SeesAMisdeclaredConvention) {
  using Stdcall = int32_t(__stdcall *)(void *, int32_t);
  using Cdecl = int32_t(__cdecl *)(void *, int32_t);
  // Through a volatile, as an address from GetProcAddress would be: opaque to the optimiser.
  void *volatile address = reinterpret_cast<void *>(&TwoArgStdcall);
  const auto right = reinterpret_cast<Stdcall>(address);
  const auto wrong = reinterpret_cast<Cdecl>(address);
  g_probeCalls = 0;
  EXPECT_EQ(Drift(right, 1, nullptr, 0), 0);
  EXPECT_NE(Drift(wrong, 1, nullptr, 0), 0);
  EXPECT_EQ(g_probeCalls, 2);
}

}  // namespace
