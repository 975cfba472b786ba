// File encryption: the AES-256 provider against `openssl enc -aes-256-cbc` of the same file, and
// the external module (AES-256-GCM in chunks, key stretched once per file) encrypting and decoding
// it, with the peak resident memory of each run as a counter.
//   CUSTREL_BENCH_CRYPT_MB  size of the file (default 64; 1024 for the 1 GB figures)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "archive/crypto/builtinproviders.h"
#include "archive/crypto/securityprovider.h"
#include "bench/bench_support.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"

namespace {

// A private folder for the files and the settings store, removed at exit.
struct CryptBench {
  custrel_bench::CBenchFolder folder{"custrel_crypto_bench"};
  uint64_t size;
  CryptBench() : size(uint64_t(custrel_bench::EnvSize("CUSTREL_BENCH_CRYPT_MB", 64)) << 20) {
    setenv("CUSTREL_REGISTRY_DIR", Host("registry").c_str(), 1);
    custrel::platform::RegistryStoreReset();
    pConfDB = new CCustrelSettingStorage;
    pConfDB->SetValue(u"EncryptionModuleFolder",
                      custrel::platform::FromHostPath(CUSTREL_CRYPT_MODULE_FOLDER).c_str());
    custrel_bench::WriteMixedFile(Host("source"), size);
    ::sync();  // the source's write-back does not run into the first timed run
  }
  ~CryptBench() {
    delete pConfDB;
    pConfDB = nullptr;
    custrel::platform::RegistryStoreReset();
  }
  std::string Host(const char *name) const { return folder.File(name); }
  std::u16string Windows(const char *name) const {
    return custrel::platform::FromHostPath(Host(name));
  }
};

CryptBench &Bench() {
  static CryptBench bench;
  return bench;
}

void Report(benchmark::State &state, int ok) {
  if (ok == 0) state.SkipWithError("the provider failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Bench().size));
  state.counters["peak_MB"] = custrel_bench::PeakMegabytes();
}

void BM_AesProviderEncrypt(benchmark::State &state) {
  Bench();  // the source file is written before the first run is timed
  CRijndaelProvider aes;
  int ok = 1;
  for (auto _ : state)
    ok &= aes.Encrypt(Bench().Windows("source").c_str(), Bench().Windows("aes").c_str(), nullptr,
                      u"bench password");
  Report(state, ok);
}
BENCHMARK(BM_AesProviderEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AesProviderDecode(benchmark::State &state) {
  CRijndaelProvider aes;
  int ok = aes.Encrypt(Bench().Windows("source").c_str(), Bench().Windows("aes").c_str(), nullptr,
                       u"bench password");
  for (auto _ : state)
    ok &= aes.Decode(Bench().Windows("aes").c_str(), Bench().Windows("aes.out").c_str(), nullptr,
                     u"bench password");
  Report(state, ok);
}
BENCHMARK(BM_AesProviderDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the openssl program on the same file, with a fixed benchmark key.
void BM_OpensslEncAes256Cbc(benchmark::State &state) {
  Bench();
  const std::string command =
      "openssl enc -aes-256-cbc -K 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
      " -iv 000102030405060708090a0b0c0d0e0f -in '" +
      Bench().Host("source") + "' -out '" + Bench().Host("openssl") + "'";
  int ok = 1;
  for (auto _ : state) ok &= std::system(command.c_str()) == 0 ? 1 : 0;
  Report(state, ok);
}
BENCHMARK(BM_OpensslEncAes256Cbc)->Unit(benchmark::kMillisecond)->UseRealTime();

// False (the run marked as failed) when the module gives no provider.
bool Ready(benchmark::State &state, const CCustrelCryptProvider &module) {
  if (module.IsAvailable() == 0) state.SkipWithError("no module");
  return module.IsAvailable() != 0;
}

void BM_ExternalModuleEncrypt(benchmark::State &state) {
  CCustrelCryptProvider module;
  if (!Ready(state, module)) return;
  int ok = 1;
  for (auto _ : state)
    ok &= module->Encrypt(Bench().Windows("source").c_str(), Bench().Windows("gcm").c_str(), u"",
                          u"bench password");
  Report(state, ok);
}
BENCHMARK(BM_ExternalModuleEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExternalModuleDecode(benchmark::State &state) {
  CCustrelCryptProvider module;
  if (!Ready(state, module)) return;
  int ok = module->Encrypt(Bench().Windows("source").c_str(), Bench().Windows("gcm").c_str(), u"",
                           u"bench password");
  for (auto _ : state)
    ok &= module->Decode(Bench().Windows("gcm").c_str(), Bench().Windows("gcm.out").c_str(), u"",
                         u"bench password");
  Report(state, ok);
}
BENCHMARK(BM_ExternalModuleDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
