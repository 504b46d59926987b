// Cost of recording one delivered message id (MessageKeychainRepository::
// addReceivedMessageID), which rewrites both id sets in the keychain.
//
// Arguments: ids held, the received-set bound, and where the keychain lives
// (0 in memory, 1 a SQLite file). A requested count above the bound is cut to
// the bound when the repository reads the set back, so "held" reports what
// was actually held. Each add past the bound forgets the oldest id, so the
// number held stays put while the benchmark runs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "platform/keychain/Keychain.h"
#include "veltrana/platform/types/Random.h"
#include "storage/MessageKeychainRepository.h"

namespace veltrana {
namespace {

constexpr std::string_view kSalt = "bench-salt";

std::filesystem::path freshDirectory() {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             ("veltrana-bench-ids-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_AddReceivedMessageID(benchmark::State& state) {
  const auto requested = static_cast<std::size_t>(state.range(0));
  const auto bound = static_cast<std::size_t>(state.range(1));
  const bool onDisk = state.range(2) != 0;

  std::filesystem::path dir;
  std::shared_ptr<platform::Keychain> keychain;
  if (onDisk) {
    dir = freshDirectory();
    keychain = platform::Keychain::open(dir / platform::Keychain::kFileName);
  } else {
    keychain = platform::Keychain::inMemory();
  }
  KeychainWrapper wrapper(keychain, VeltranaOptions{}.messageIdsKeychainService);
  platform::SeededRandom random(1);

  // Store the ids already held, as an earlier run would have left them.
  Json held = Json::array();
  for (std::size_t i = 0; i < requested; ++i) held.push_back(Uuid::random(random));
  KeychainAccessManager(Obfuscator(std::string(kSalt)))
      .saveJson(held, MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs, wrapper);

  MessageKeychainRepository repository(wrapper, Obfuscator(std::string(kSalt)),
                                       {.maxSentIds = VeltranaOptions{}.maxSentMessageIds, .maxReceivedIds = bound});
  const auto heldIds = repository.idReceivedMessages().size();
  for (auto _ : state) repository.addReceivedMessageID(Uuid::random(random));

  state.counters["held"] = static_cast<double>(heldIds);
  // Keychain bytes written per add: the received set's stored text (the sent set is empty).
  state.counters["bytesPerAdd"] =
      static_cast<double>(wrapper.data(KeychainAccessManager(Obfuscator(std::string(kSalt)))
                                           .accountName(MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs))
                              ->size());
  state.SetLabel(onDisk ? "file" : "memory");
  if (onDisk) {
    keychain.reset();
    std::filesystem::remove_all(dir);
  }
}

const auto kDefaultBound = static_cast<std::int64_t>(VeltranaOptions{}.maxReceivedMessageIds);

// 10^2 ids held (bound 10^2); 10^5 asked under the default bound (held: the bound);
// and 10^5 really held, to show what an unbounded set would cost.
BENCHMARK(BM_AddReceivedMessageID)
    ->ArgNames({"ids", "bound", "file"})
    ->ArgsProduct({{100}, {100}, {0, 1}})
    ->ArgsProduct({{100'000}, {kDefaultBound}, {0, 1}})
    ->ArgsProduct({{100'000}, {100'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrana
