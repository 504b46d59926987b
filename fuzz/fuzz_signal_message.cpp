// Normal Signal messages from a peer, through the Signal layer: parsing never
// crashes, parsed messages keep their bytes, and decrypting one against a live
// session either yields a plaintext or a SignalError, never anything else.
//
// Input: first byte even -> the rest is the message as it came; odd -> the rest
// is XORed onto a genuine message (so mutations stay close to valid ones).
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "signal/Context.h"
#include "signal/InMemorySignalProtocolStore.h"
#include "signal/SessionBuilder.h"
#include "signal/SessionCipher.h"
#include "signal/SignalError.h"

using namespace veltrana;
using namespace veltrana::signal;

namespace {

struct World {
  World() {
    NullStoreContext none;
    PrivateKey signedKey = PrivateKey::generate(context);
    Bytes signature =
        bob.identityKeyPair(none).privateKey().generateSignature(context, signedKey.publicKey().serialize());
    bob.storeSignedPreKey(SignedPreKeyRecord(1, 0, signedKey.publicKey(), signedKey, signature), 1, none);
    PrivateKey preKey = PrivateKey::generate(context);
    bob.storePreKey(PreKeyRecord(1, preKey.publicKey(), preKey), 1, none);
    processPreKeyBundle(context,
                        PreKeyBundle(2, 1, 1, preKey.publicKey(), 1, signedKey.publicKey(), signature,
                                     bob.identityKeyPair(none).publicKey()),
                        bobAddress, alice, alice, none);
    auto first = signalEncrypt(context, toBytes("first"), bobAddress, alice, alice, none);
    signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, first.serialize()), aliceAddress,
                        bob, bob, bob, bob, bob, none);
    auto reply = signalEncrypt(context, toBytes("reply"), aliceAddress, bob, bob, none);
    signalDecrypt(context, SignalMessage::deserialize(context, reply.serialize()), bobAddress, alice, alice,
                  none);
    genuine = signalEncrypt(context, toBytes("genuine message"), bobAddress, alice, alice, none).serialize();
  }

  platform::Logger logger{"fuzz", platform::LogLevel::critical};
  Context context{logger};
  InMemorySignalProtocolStore alice{context, IdentityKeyPair::generate(context), 1};
  InMemorySignalProtocolStore bob{context, IdentityKeyPair::generate(context), 2};
  ProtocolAddress aliceAddress{"ALICE", 1};
  ProtocolAddress bobAddress{"BOB", 1};
  Bytes genuine;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size == 0) return 0;
  Bytes message(data + 1, data + size);
  if (data[0] & 1) {
    Bytes patched = world.genuine;
    patched.resize(std::max(patched.size(), message.size()));
    for (std::size_t i = 0; i < message.size(); ++i) patched[i] ^= message[i];
    message = std::move(patched);
  }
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
