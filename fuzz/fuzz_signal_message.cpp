// Normal Signal messages from a peer, through the Signal layer: parsing never
// crashes, parsed messages keep their bytes, and decrypting one against a live
// session either yields a plaintext or a SignalError, never anything else.
#include <cstdint>
#include <cstdlib>

#include "SignalFuzzWorld.h"

using namespace fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SignalFuzzWorld world(true);
  if (size == 0) return 0;
  Bytes message = world.message(data, size);
  try {
    SignalMessage parsed = SignalMessage::deserialize(world.context, message);
    if (parsed.serialize() != message) std::abort();
    InMemorySignalProtocolStore bob = world.bob;  // each input meets the same session
    NullStoreContext none;
    signalDecrypt(world.context, parsed, world.aliceAddress, bob, bob, none);
  } catch (const SignalError&) {
  }
  return 0;
}
