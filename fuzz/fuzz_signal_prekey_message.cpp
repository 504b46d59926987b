// Pre-key Signal messages from a peer, through the Signal layer: parsing never
// crashes, parsed messages keep their bytes, and decrypting one (which sets up
// a session from the sender's keys) either yields a plaintext or a
// SignalError, never anything else.
#include <cstdint>
#include <cstdlib>

#include "SignalFuzzWorld.h"

using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SignalFuzzWorld world(false);
  if (size == 0) return 0;
  Bytes message = world.message(data, size);
  try {
    PreKeySignalMessage parsed = PreKeySignalMessage::deserialize(world.context, message);
    if (parsed.serialize() != message) std::abort();
    InMemorySignalProtocolStore bob = world.bob;  // each input meets the same stores
    NullStoreContext none;
    signalDecryptPreKey(world.context, parsed, world.aliceAddress, bob, bob, bob, bob, bob, none);
  } catch (const SignalError&) {
  }
  return 0;
}
