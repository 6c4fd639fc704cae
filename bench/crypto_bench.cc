// Records per second through the stored-secret encryption: EncryptWithSalt and DecryptWithSalt
// of a 1 KiB record, each call assembling the master key from its setting and deriving key and
// IV anew (2000 MD5 rounds per block), as the agent does for every secret it stores or reads.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "qvutils/crypto/crypto.h"
#include "qvutils/testing/crypto_test_support.h"

namespace {

namespace crypto = qvutils::crypto;

const std::string kSaltKey = "1700000000";

std::string record() {
  std::string r;
  for (int i = 0; r.size() < 1024; ++i) r += static_cast<char>('a' + i % 26);
  return r;
}

void BM_EncryptWithSalt(benchmark::State& state) {
  const std::string plain = record();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::EncryptWithSalt(plain, kSaltKey));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptWithSalt)->Unit(benchmark::kMicrosecond);

void BM_DecryptWithSalt(benchmark::State& state) {
  const std::string hex = crypto::EncryptWithSalt(record(), kSaltKey);
  if (hex.empty()) state.SkipWithError("encryption failed");
  for (auto _ : state) benchmark::DoNotOptimize(crypto::DecryptWithSalt(hex, kSaltKey));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptWithSalt)->Unit(benchmark::kMicrosecond);

// One record stored and read back: the pair the figure is quoted for.
void BM_EncryptAndDecrypt1KiB(benchmark::State& state) {
  const std::string plain = record();
  for (auto _ : state) {
    std::string hex = crypto::EncryptWithSalt(plain, kSaltKey);
    crypto::SecretText back = crypto::DecryptWithSalt(hex, kSaltKey);
    if (back.view() != plain) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncryptAndDecrypt1KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/qvcryptobench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  crypto::testing::InstallMasterKeyTable(dir);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
