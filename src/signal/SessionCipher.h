#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "veltrana/platform/types/Bytes.h"
#include "signal/Messages.h"
#include "signal/ProtocolAddress.h"
#include "signal/Stores.h"

namespace veltrana::signal {

// Encryption and decryption with the session kept for a peer. Each operation
// loads the session through the session store, steps the ratchet and stores
// the changed session; an operation that fails stores nothing (a store that
// throws part-way is the exception: what it stored before it threw stays).

/// Encrypts `plaintext` for the peer: a pre-key message until the peer has
/// answered, a normal message after that. The peer's identity must be trusted
/// (identity store, sending direction).
///
/// Throws SignalError: sessionNotFound without a session, untrustedIdentity;
/// a store's exception as it was thrown.
CiphertextMessage signalEncrypt(Context& context, std::span<const std::uint8_t> plaintext,
                                const ProtocolAddress& address, SessionStore& sessionStore,
                                IdentityKeyStore& identityStore, StoreContext& storeContext);

/// Decrypts a normal message from the peer. The peer's identity in the session
/// that decrypts it must be trusted (identity store, receiving direction).
///
/// Throws SignalError: sessionNotFound without a session, invalidMessage for a
/// message that fails authentication or does not belong to the session,
/// duplicatedMessage for one decrypted before, untrustedIdentity; a store's
/// exception as it was thrown.
Bytes signalDecrypt(Context& context, const SignalMessage& message, const ProtocolAddress& address,
                    SessionStore& sessionStore, IdentityKeyStore& identityStore, StoreContext& storeContext);

/// What a pre-key message may change of the stored state.
struct PreKeyMessageRules {
  /// Whether the message may start a session: set up session state that the
  /// peer's stored session does not hold (a base key it has not seen), or
  /// come from an identity other than the one stored for the peer (none
  /// stored, or another). When false such a message fails before anything
  /// is read from the pre-key stores or stored; one that belongs to the
  /// stored session (an earlier copy set it up) is decrypted as ever.
  bool mayStartSession = true;
  /// When set, it is given the plaintext before anything is stored; false
  /// fails the decryption and nothing is stored. It must not call into the
  /// stores or this layer.
  std::function<bool(std::span<const std::uint8_t> plaintext)> accept;
};

/// Decrypts a pre-key message from the peer, setting up the session it
/// starts (or using it, when it was set up by an earlier copy) as `rules`
/// allow; the one-time pre-key it used is removed from the pre-key store. The
/// Kyber pre-key store is not consulted: these messages carry no Kyber
/// pre-key.
///
/// Throws SignalError: untrustedIdentity for a peer whose identity changed,
/// sessionNotFound for a message that would start a session the rules do not
/// allow, callbackError for a plaintext `rules.accept` refused,
/// invalidKeyIdentifier or a store's exception for pre-keys that cannot be
/// loaded, invalidMessage, duplicatedMessage; a store's exception as it was
/// thrown.
Bytes signalDecryptPreKey(Context& context, const PreKeySignalMessage& message,
                          const ProtocolAddress& address, SessionStore& sessionStore,
                          IdentityKeyStore& identityStore, PreKeyStore& preKeyStore,
                          SignedPreKeyStore& signedPreKeyStore, KyberPreKeyStore& kyberPreKeyStore,
                          StoreContext& storeContext, const PreKeyMessageRules& rules = {});

}  // namespace veltrana::signal
