// A scanned safety number, the bytes an app reads from another device's QR
// code and passes to isFingerprintValid: checking it never crashes and
// answers true or false. Two devices hold each other's identity; alice
// checks the input as bob's scannable safety number. First byte even: the
// rest is the scanned bytes as they came; odd: the rest is XORed onto bob's
// genuine scannable form (so mutations stay close to valid ones). Bob's
// genuine form keeps verifying and alice's own never does, whatever came
// before.
#include <cstdint>
#include <cstdlib>

#include "NearGenuine.h"
#include "crypto/CypherManager.h"
#include "crypto/VLSignalKeyHelper.h"
#include "crypto/VLSignalManager.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaOptions.h"

namespace {

using namespace veltrana;

struct FingerprintFuzzWorld {
  FingerprintFuzzWorld() {
    for (auto* env : {&aliceEnv, &bobEnv}) env->logger().setLevel(platform::LogLevel::critical);
    VeltranaOptions options;
    alice = CypherManager::make(aliceEnv, aliceId, options.sharedKey, options);
    bob = CypherManager::make(bobEnv, bobId, options.sharedKey, options);
    auto aliceBundles = alice->signalManager()->generatePreKeyBundles(1);
    auto bobBundles = bob->signalManager()->generatePreKeyBundles(1);
    if (!aliceBundles || !bobBundles || !alice->establishSession(bobBundles->front(), bobId) ||
        !bob->establishSession(aliceBundles->front(), aliceId))
      std::abort();
    auto atBob = bob->signalManager()->keyHelper()->generateFingerprint(aliceId.toString());
    auto atAlice = helper().generateFingerprint(bobId.toString());
    if (!atBob || !atAlice) std::abort();
    genuine = atBob->scannable.encoding();
    own = atAlice->scannable.encoding();
  }

  VLSignalKeyHelper& helper() { return *alice->signalManager()->keyHelper(); }
  bool verify(const Bytes& scanned) { return helper().verifyFingerprint(scanned, bobId.toString()); }

  testing::SimulatedWorld world;
  platform::Environment& aliceEnv = world.addDevice("alice");
  platform::Environment& bobEnv = world.addDevice("bob");
  Uuid aliceId = *Uuid::parse("A11CE000-0000-4000-8000-000000000001");
  Uuid bobId = *Uuid::parse("B0B00000-0000-4000-8000-000000000002");
  std::shared_ptr<CypherManager> alice;
  std::shared_ptr<CypherManager> bob;
  Bytes genuine;  // bob's scannable form of the safety number
  Bytes own;      // alice's
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FingerprintFuzzWorld world;
  if (size == 0) return 0;
  world.verify(fuzzing::nearGenuine(world.genuine, data, size));
  if (!world.verify(world.genuine) || world.verify(world.own)) std::abort();
  return 0;
}
