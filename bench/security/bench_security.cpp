// CP2PCrypto::Encrypt and Decrypt of a command body and of a key frame's head,
// in both generations, against a plain AES-ECB pass over the same 25 blocks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "security/crypto_backend.h"
#include "security/p2p_crypto.h"

namespace {

constexpr char kUid[] = "XXXX-123456-ABCDE";

struct Session {
  rdz::CP2PCrypto crypto;
  explicit Session(int generation) {
    crypto.InitV22(kUid, "admin", "password", nullptr);
    crypto.InitExt(kUid, "admin", "password");
    crypto.SetGeneration(generation);
  }
};

void BM_Encrypt(benchmark::State &state) {
  Session s(static_cast<int>(state.range(0)));
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(1)), 0x5A);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's idiom
    s.crypto.Encrypt(buffer.data(), static_cast<int32_t>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

void BM_Decrypt(benchmark::State &state) {
  Session s(static_cast<int>(state.range(0)));
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(1)), 0x5A);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's idiom
    s.crypto.Decrypt(buffer.data(), static_cast<int32_t>(buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

// Baseline: the backend alone on as many whole blocks as the context touches.
void BM_PlainEcbBaseline(benchmark::State &state) {
  alignas(16) uint8_t aes[rdz::crypto_backend::kAesStateSize] = {};
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  rdz::crypto_backend::AesPrepare(aes, key);
  const size_t blocks = std::min<size_t>(static_cast<size_t>(state.range(0)) / 16, 25);
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores): the benchmark loop's idiom
    rdz::crypto_backend::AesEcbEncrypt(aes, buffer.data(), blocks);
    benchmark::DoNotOptimize(buffer.data());
  }
  rdz::crypto_backend::AesRelease(aes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Arguments: generation, length (5120-byte body, 96-byte key-frame head).
BENCHMARK(BM_Encrypt)->ArgsProduct({{0, 1}, {5120, 96}});
BENCHMARK(BM_Decrypt)->ArgsProduct({{0, 1}, {5120, 96}});
BENCHMARK(BM_PlainEcbBaseline)->Arg(5120)->Arg(96);

BENCHMARK_MAIN();
