#pragma once

// Shared by the Signal message fuzz targets: two stores (alice, bob) with
// alice holding a session to bob, and the mapping of a fuzz input onto a
// message. Input: first byte even -> the rest is the message as it came;
// odd -> the rest is XORed onto a genuine message (so mutations stay close
// to valid ones).

#include <cstdint>

#include "NearGenuine.h"

#include "signal/Context.h"
#include "signal/InMemorySignalProtocolStore.h"
#include "signal/SessionBuilder.h"
#include "signal/SessionCipher.h"
#include "signal/SignalError.h"

namespace fuzzing {

using veltrana::Bytes;
using veltrana::toBytes;
using namespace veltrana::signal;

struct SignalFuzzWorld {
  /// `established`: bob has answered, so alice's next message is a normal
  /// message; otherwise it is alice's first (pre-key) message.
  explicit SignalFuzzWorld(bool established) {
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
    if (!established) {
      genuine = signalEncrypt(context, toBytes("first"), bobAddress, alice, alice, none).serialize();
      return;
    }
    auto first = signalEncrypt(context, toBytes("first"), bobAddress, alice, alice, none);
    signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, first.serialize()), aliceAddress,
                        bob, bob, bob, bob, bob, none);
    auto reply = signalEncrypt(context, toBytes("reply"), aliceAddress, bob, bob, none);
    signalDecrypt(context, SignalMessage::deserialize(context, reply.serialize()), bobAddress, alice, alice,
                  none);
    genuine = signalEncrypt(context, toBytes("genuine message"), bobAddress, alice, alice, none).serialize();
  }

  /// The message a fuzz input stands for (see above); `size` is at least 1.
  Bytes message(const std::uint8_t* data, std::size_t size) const { return nearGenuine(genuine, data, size); }

  veltrana::platform::Logger logger{"fuzz", veltrana::platform::LogLevel::critical};
  Context context{logger};
  InMemorySignalProtocolStore alice{context, IdentityKeyPair::generate(context), 1};
  InMemorySignalProtocolStore bob{context, IdentityKeyPair::generate(context), 2};
  ProtocolAddress aliceAddress{"ALICE", 1};
  ProtocolAddress bobAddress{"BOB", 1};
  Bytes genuine;
};

}  // namespace fuzzing
