// The cost of one message through the message manager, with 10^3 and 10^5
// messages already handled:
//   BM_SendDirect      send(_:using:) p2p to a connected user with a Signal
//                      session: Signal encryption, metadata JSON, AES-GCM
//                      sealing, the link's queue, the sent-id set, analytics;
//   BM_SendBroadcast   send(_:using:) broadcast with nobody connected: AES-GCM
//                      sealing, the mesh manager's list (full) and its save;
//   BM_ReceiveDirect   handleReceived of a Signal-encrypted direct message:
//                      AES-GCM open, JSON decoding, Signal decryption, the
//                      received-id set (the duplicate filter), analytics.
// "Already handled" is the state the id sets are in: both are read back from
// the keychain when the repository is made, so they are written there first
// (each set keeps at most its bound of ids; 10^5 handled messages leave it full).
// Everything runs in memory (keychain and user defaults in SQLite :memory:).
//
// Messages come kMessageInterval apart on the virtual clock: each iteration
// also advances it by that much and runs what falls due, among it the write
// of the id sets that the save window (VeltranaOptions::messageIdsSaveWindow)
// gathers the window's messages into.
//
// Each benchmark's run at 10^5 reports `growth`: its cost per message over
// that of its run at 10^3 (run first), timing only the operation itself.
//   BM_MeshListChange  one change of the mesh manager's list (an entry
//                      replaced, as each step of a send chain does) with 1
//                      and with 51 entries of 140 KiB stored; its `growth` is
//                      the cost with 51 over the cost with 1.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/MessageManager.h"
#include "crypto/AESCipher.h"
#include "crypto/CypherManager.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"
#include "platform/keychain/Keychain.h"
#include "storage/MessageKeychainRepository.h"

namespace veltrana {
namespace {

/// A link that queues nothing: it only says who is admitted.
class NullOperator : public MessageOperator {
 public:
  void setDelegate(std::weak_ptr<MessageOperatorDelegate> delegate) override {
    delegate_ = std::move(delegate);
  }
  std::vector<Uuid> availableUserIDs() const override { return {users.begin(), users.end()}; }
  bool isUserAvailable(const Uuid& userID) const override { return users.contains(userID); }
  void removeAllAvailableUsers() override { users.clear(); }
  void startLink() override {}
  void stopLink() override {}
  void send(const Bytes&, const std::optional<Bytes>&, const Uuid& to, const Uuid&) override {
    if (!users.contains(to)) throw VeltranaError(VeltranaError::Kind::peerIsNotConnected);
  }
  void establishSecureConnection(const Uuid&) override {}

  std::set<Uuid> users;
  std::shared_ptr<MessageOperatorDelegate> delegate() const { return delegate_.lock(); }

 private:
  std::weak_ptr<MessageOperatorDelegate> delegate_;
};

std::shared_ptr<platform::Environment> makeEnvironment(
    const std::shared_ptr<platform::SimulatedRuntime>& runtime, const char* name) {
  platform::EnvironmentOptions options;
  options.name = name;
  return std::make_shared<platform::Environment>(runtime, options);
}

/// Two devices with Signal sessions both ways; `me` has a message manager
/// whose id sets hold what `handled` earlier messages left.
struct Messaging {
  explicit Messaging(std::size_t handled) {
    sharedKey = options.sharedKey;
    me = Uuid::random();
    peer = Uuid::random();
    cypher = CypherManager::make(*env, me, sharedKey, options);
    peerCypher = CypherManager::make(*peerEnv, peer, sharedKey, options);
    // A key exchange the peer started: this side sets up the session from
    // the peer's bundle, and its first message sets it up at the peer.
    auto bundle = peerCypher->signalManager()->generatePreKeyBundles(1);
    cypher->establishSession(bundle->at(0), peer);
    auto first = cypher->signalManager()->keyHelper()->encrypt(toBytes("first"), peer.toString());
    peerCypher->signalManager()->keyHelper()->decryptSettingUpSession(
        *first, me.toString(), [](platform::ByteView) { return true; });

    prefillIds(handled);
    auto link = std::make_shared<NullOperator>();
    link->users.insert(peer);
    MessageManager::Configuration configuration;
    configuration.userID = me;
    configuration.baseUUID = options.baseUUID;
    configuration.cypherManager = cypher;
    configuration.meshManager =
        MeshManager::make(*env, me, PropagationProfile::standard,
                          KeychainWrapper(platform::Keychain::of(*env), options.meshKeychainService),
                          KeychainAccessManager(Obfuscator(options.obfuscationSalt)));
    configuration.repository = MessageKeychainRepository::make(*env, options);
    configuration.messageOperatorsClasses = {[link](const MessageOperatorContext&) { return link; }};
    manager = MessageManager::make(*env, std::move(configuration));
    this->link = link;
  }

  /// Writes the id sets as `handled` messages would have left them.
  void prefillIds(std::size_t handled) {
    KeychainWrapper wrapper(platform::Keychain::of(*env), options.messageIdsKeychainService);
    KeychainAccessManager access{Obfuscator(options.obfuscationSalt)};
    Json received = Json::array();
    Json sent = Json::array();
    for (std::size_t i = 0; i < std::min(handled, options.maxReceivedMessageIds); ++i)
      received.push_back(Uuid::random());
    for (std::size_t i = 0; i < std::min(handled, options.maxSentMessageIds); ++i)
      sent.push_back(Uuid::random());
    access.saveJson(sent, MessageKeychainRepository::kDefaultKeyRecordsSendIDs, wrapper);
    access.saveJson(received, MessageKeychainRepository::kDefaultKeyRecordsReceivedIDs, wrapper);
  }

  /// A direct message from the peer, as its link hands it over.
  std::pair<Bytes, Bytes> packetFromPeer(const Bytes& data) {
    VLMessageMetadata metadata;
    metadata.metadataType = VLMetadataType::direct;
    metadata.messageID = Uuid::random();
    metadata.senderID = peer;
    metadata.receiverID = me;
    return {*AESCipher(sharedKey).encrypt(metadata.encodedData()),
            *peerCypher->signalManager()->keyHelper()->encrypt(data, me.toString())};
  }

  VeltranaOptions options;
  Bytes sharedKey;
  std::shared_ptr<platform::SimulatedRuntime> runtime = std::make_shared<platform::SimulatedRuntime>();
  std::shared_ptr<platform::Environment> env = makeEnvironment(runtime, "me");
  std::shared_ptr<platform::Environment> peerEnv = makeEnvironment(runtime, "peer");
  Uuid me, peer;
  std::shared_ptr<CypherManager> cypher, peerCypher;
  std::shared_ptr<NullOperator> link;
  std::shared_ptr<MessageManager> manager;
};

const Bytes kPayload(256, 0x61);
/// 100 messages a second.
constexpr platform::Duration kMessageInterval = std::chrono::milliseconds(10);

/// Times the operation alone and reports `growth` for the largest argument.
class GrowthTimer {
 public:
  /// `smallest` is the argument whose cost the others are compared with.
  GrowthTimer(benchmark::State& state, std::string name, std::int64_t smallest)
      : state_(state), name_(std::move(name)), smallestArgument_(smallest) {}
  ~GrowthTimer() {
    if (state_.iterations() == 0) return;
    auto& smallest = costAtSmallest()[name_];
    const double cost = static_cast<double>(total_.count()) / static_cast<double>(state_.iterations());
    if (state_.range(0) == smallestArgument_) {
      smallest = cost;
    } else if (smallest > 0) {
      state_.counters["growth"] = cost / smallest;
    }
  }

  template <class Operation>
  void time(Operation&& operation) {
    const auto start = std::chrono::steady_clock::now();
    operation();
    total_ += std::chrono::steady_clock::now() - start;
  }

 private:
  static std::map<std::string, double>& costAtSmallest() {
    static std::map<std::string, double> costs;
    return costs;
  }

  benchmark::State& state_;
  const std::string name_;
  const std::int64_t smallestArgument_;
  std::chrono::nanoseconds total_{0};
};


void BM_SendDirect(benchmark::State& state) {
  Messaging messaging(static_cast<std::size_t>(state.range(0)));
  GrowthTimer timer(state, "BM_SendDirect", 1'000);
  for (auto _ : state) {
    timer.time([&] {
      benchmark::DoNotOptimize(messaging.manager->send(kPayload, TransmissionMode::p2p(messaging.peer)));
      messaging.runtime->advance(kMessageInterval);
    });
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendBroadcast(benchmark::State& state) {
  Messaging messaging(static_cast<std::size_t>(state.range(0)));
  messaging.link->users.clear();  // nobody to hand it to: it waits in the (full) list
  GrowthTimer timer(state, "BM_SendBroadcast", 1'000);
  for (auto _ : state) {
    timer.time([&] {
      benchmark::DoNotOptimize(messaging.manager->send(kPayload, TransmissionMode::broadcast(messaging.me)));
      messaging.runtime->advance(kMessageInterval);
    });
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReceiveDirect(benchmark::State& state) {
  Messaging messaging(static_cast<std::size_t>(state.range(0)));
  std::vector<std::pair<Bytes, Bytes>> packets;
  std::size_t next = 0;
  GrowthTimer timer(state, "BM_ReceiveDirect", 1'000);
  for (auto _ : state) {
    if (next == packets.size()) {
      state.PauseTiming();
      packets.clear();
      next = 0;
      for (int i = 0; i < 256; ++i) packets.push_back(messaging.packetFromPeer(kPayload));
      state.ResumeTiming();
    }
    const auto& [metadata, payload] = packets[next++];
    timer.time([&] {
      messaging.manager->handleReceived(metadata, payload, messaging.peer);
      messaging.runtime->advance(kMessageInterval);
    });
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MeshListChange(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  auto runtime = std::make_shared<platform::SimulatedRuntime>();
  auto env = makeEnvironment(runtime, "mesh");
  VeltranaOptions options;
  const Uuid me = Uuid::random();
  auto mesh = MeshManager::make(*env, me, PropagationProfile::standard,
                                KeychainWrapper(platform::Keychain::of(*env), options.meshKeychainService),
                                KeychainAccessManager(Obfuscator(options.obfuscationSalt)));
  const Bytes payload(140 * 1024, 0x5A);
  std::vector<VLMessageMetadata> entries;
  for (std::size_t i = 0; i < stored; ++i) {
    entries.push_back(mesh->makeMetadata(me, std::nullopt));
    mesh->storePropagateMessage(entries.back(), payload);
  }
  std::size_t next = 0;
  GrowthTimer timer(state, "BM_MeshListChange", 1);
  for (auto _ : state) {
    VLMessageMetadata changed = entries[next++ % entries.size()];
    changed.tracking = {me, Uuid::random()};  // a send chain tracking its next target
    timer.time([&] { mesh->storePropagateMessage(changed, payload); });
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SendDirect)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendBroadcast)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveDirect)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeshListChange)->Arg(1)->Arg(51)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrana
