#pragma once

// Two or more local Signal parties with in-memory stores, for the tests.

#include <cstdint>
#include <memory>
#include <string>

#include "veltrana/platform/log/Logger.h"
#include "signal/Context.h"
#include "signal/InMemorySignalProtocolStore.h"
#include "signal/PreKeyBundle.h"
#include "signal/SessionBuilder.h"
#include "signal/SessionCipher.h"

namespace veltrana::signal::testing {

/// One local user: an identity, a signed pre-key (id 1) and an in-memory store.
struct Party {
  Party(Context& context, std::string name, std::uint32_t registrationId)
      : context(context),
        address(std::move(name), 1),
        store(context, IdentityKeyPair::generate(context), registrationId) {
    PrivateKey signedKey = PrivateKey::generate(context);
    Bytes signature = identity().privateKey().generateSignature(context, signedKey.publicKey().serialize());
    store.storeSignedPreKey(SignedPreKeyRecord(1, 1700000000000, signedKey.publicKey(), signedKey, signature),
                            1, storeContext);
  }

  IdentityKeyPair identity() { return store.identityKeyPair(storeContext); }

  /// A bundle with a new one-time pre-key under `preKeyId`, kept in the store.
  PreKeyBundle bundle(std::uint32_t preKeyId) {
    PrivateKey preKey = PrivateKey::generate(context);
    store.storePreKey(PreKeyRecord(preKeyId, preKey.publicKey(), preKey), preKeyId, storeContext);
    SignedPreKeyRecord signedPreKey = store.loadSignedPreKey(1, storeContext);
    return PreKeyBundle(store.localRegistrationId(storeContext), address.deviceId(), preKeyId,
                        preKey.publicKey(), signedPreKey.id(), signedPreKey.publicKey(),
                        signedPreKey.signature(), identity().publicKey());
  }

  CiphertextMessage encrypt(const Party& to, const Bytes& plaintext) {
    return signalEncrypt(context, plaintext, to.address, store, store, storeContext);
  }

  /// Decrypts what `from` encrypted, by its type.
  Bytes decrypt(const Party& from, const CiphertextMessage& message) {
    Bytes bytes = message.serialize();
    if (message.type() == CiphertextMessageType::preKey) {
      return signalDecryptPreKey(context, PreKeySignalMessage::deserialize(context, bytes), from.address,
                                 store, store, store, store, store, storeContext);
    }
    return signalDecrypt(context, SignalMessage::deserialize(context, bytes), from.address, store, store,
                         storeContext);
  }

  Context& context;
  ProtocolAddress address;
  NullStoreContext storeContext;
  InMemorySignalProtocolStore store;
};

}  // namespace veltrana::signal::testing
