// Keychain save and read throughput on the SQLite file, for 100 B and 64 KiB
// values in a service that holds 10, 1,000 or 100,000 items.
//
// Each service is filled once per process with items of 100 B; the measured
// operations work on its first keys (at most 10), which are set to the value
// size of the benchmark first. "Save" is add, then update when the item
// exists (the way the storage stack saves); "Read" is a copy with match
// limit one and return data.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/keychain/Keychain.h"

namespace {

using namespace veltrana;
using namespace veltrana::platform;

class Fixture {
 public:
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  ~Fixture() {
    keychain_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  Keychain& keychain() { return *keychain_; }

  /// The service with `count` items, filled on first use.
  std::string service(std::int64_t count) {
    std::string name = "bench-" + std::to_string(count);
    if (filled_.insert(count).second) {
      const Bytes value(100, 0x5a);
      for (std::int64_t i = 0; i < count; ++i)
        if (save(name, key(i), value) != errSecSuccess) throw std::runtime_error("fixture add failed");
    }
    return name;
  }

  static std::string key(std::int64_t i) { return "item-" + std::to_string(i); }

  OSStatus save(const std::string& service, const std::string& account, const Bytes& data) {
    KeychainQuery query;
    query.service = service;
    query.account = toBytes(account);
    query.generic = query.account;
    query.valueData = data;
    OSStatus status = keychain_->add(query);
    if (status != errSecDuplicateItem) return status;
    query.valueData.reset();
    KeychainChanges changes;
    changes.valueData = data;
    return keychain_->update(query, changes);
  }

 private:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-keychain-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    keychain_ = Keychain::open(directory_ / Keychain::kFileName);
  }

  std::filesystem::path directory_;
  std::shared_ptr<Keychain> keychain_;
  std::set<std::int64_t> filled_;
};

constexpr std::int64_t kMeasuredKeys = 10;

void BM_KeychainSave(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fixture = Fixture::get();
  const std::string service = fixture.service(state.range(1));
  const std::int64_t keys = std::min(kMeasuredKeys, state.range(1));
  Bytes value(size, 0xa5);
  std::int64_t i = 0;
  for (auto _ : state) {
    value[0] = static_cast<std::uint8_t>(i);
    if (fixture.save(service, Fixture::key(i % keys), value) != errSecSuccess) {
      state.SkipWithError("save failed");
      break;
    }
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_KeychainRead(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto& fixture = Fixture::get();
  const std::string service = fixture.service(state.range(1));
  const std::int64_t keys = std::min(kMeasuredKeys, state.range(1));
  for (std::int64_t k = 0; k < keys; ++k)
    if (fixture.save(service, Fixture::key(k), Bytes(size, 0xa5)) != errSecSuccess) {
      state.SkipWithError("setup failed");
      return;
    }
  KeychainQuery query;
  query.service = service;
  query.matchLimit = KeychainMatchLimit::one;
  query.returnData = true;
  KeychainResult result;
  std::int64_t i = 0;
  for (auto _ : state) {
    query.account = toBytes(Fixture::key(i++ % keys));
    if (fixture.keychain().copyMatching(query, &result) != errSecSuccess ||
        std::get<Bytes>(result).size() != size) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void sizesAndCounts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "items"});
  for (std::int64_t size : {100, 64 * 1024})
    for (std::int64_t count : {10, 1000, 100000}) b->Args({size, count});
}

BENCHMARK(BM_KeychainSave)->Apply(sizesAndCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeychainRead)->Apply(sizesAndCounts)->Unit(benchmark::kMicrosecond);

}  // namespace
