#pragma once

#include "signal/PreKeyBundle.h"
#include "signal/ProtocolAddress.h"
#include "signal/Stores.h"

namespace veltrana::signal {

/// Sets up a session with the peer at `address` from its pre-key bundle: the
/// bundle's signed pre-key signature must verify with its identity key and
/// the identity must be trusted (identity store, sending direction). The new
/// session and the peer's identity are kept through the two stores; the first
/// message encrypted afterwards is a pre-key message.
///
/// Throws SignalError: invalidSignature for a signature that does not verify,
/// untrustedIdentity, invalidKey for unusable keys; a store's exception as it
/// was thrown.
void processPreKeyBundle(Context& context, const PreKeyBundle& bundle, const ProtocolAddress& address,
                         SessionStore& sessionStore, IdentityKeyStore& identityStore,
                         StoreContext& storeContext);

}  // namespace veltrana::signal
