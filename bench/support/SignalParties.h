#pragma once

// Two parties of the bare Signal library on its in-memory stores: Bob's
// bundle is ready, and establish() sets up a session from it with one
// message each way.

#include <optional>

#include "signal/Context.h"
#include "signal/InMemorySignalProtocolStore.h"
#include "signal/SessionBuilder.h"
#include "signal/SessionCipher.h"

namespace veltrana::bench {

using namespace veltrana::signal;

struct Parties {
  Parties() {
    PrivateKey signedKey = PrivateKey::generate(context);
    Bytes signature =
        bob.identityKeyPair(none).privateKey().generateSignature(context, signedKey.publicKey().serialize());
    bob.storeSignedPreKey(SignedPreKeyRecord(1, 0, signedKey.publicKey(), signedKey, signature), 1, none);
    PrivateKey preKey = PrivateKey::generate(context);
    bob.storePreKey(PreKeyRecord(1, preKey.publicKey(), preKey), 1, none);
    bundle.emplace(2, 1, 1, preKey.publicKey(), 1, signedKey.publicKey(), signature,
                   bob.identityKeyPair(none).publicKey());
  }

  // Alice sets up from Bob's bundle and they exchange one message each way.
  void establish() {
    processPreKeyBundle(context, *bundle, bobAddress, alice, alice, none);
    auto first = signalEncrypt(context, toBytes("first"), bobAddress, alice, alice, none);
    signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, first.serialize()), aliceAddress,
                        bob, bob, bob, bob, bob, none);
    auto reply = signalEncrypt(context, toBytes("reply"), aliceAddress, bob, bob, none);
    signalDecrypt(context, SignalMessage::deserialize(context, reply.serialize()), bobAddress, alice, alice,
                  none);
  }

  platform::Logger logger{"bench", platform::LogLevel::critical};
  Context context{logger};
  NullStoreContext none;
  InMemorySignalProtocolStore alice{context, IdentityKeyPair::generate(context), 1};
  InMemorySignalProtocolStore bob{context, IdentityKeyPair::generate(context), 2};
  ProtocolAddress aliceAddress{"ALICE", 1};
  ProtocolAddress bobAddress{"BOB", 1};
  std::optional<PreKeyBundle> bundle;
};

}  // namespace veltrana::bench
