/*
 * Turns a peer's pre-key bundle into a stored session. A StoreBridge exposes the caller's session
 * and identity stores to a library session builder, and that builder processes the bundle. The
 * result code then goes to bridge.finish. When the library reports an invalid key, the bundle's
 * signature is checked here so that a bad signature gets its own error kind.
 */
#include "signal/SessionBuilder.h"

#include <session_builder.h>

#include "signal/detail/Native.h"
#include "signal/detail/StoreBridge.h"

namespace veltrana::signal {

void processPreKeyBundle(Context& context, const PreKeyBundle& bundle, const ProtocolAddress& address,
                         SessionStore& sessionStore, IdentityKeyStore& identityStore,
                         StoreContext& storeContext) {
  // The bridge works in the sending direction, and its last flag is set to true for this call.
  detail::StoreBridge bridge(context, storeContext, {.sessions = &sessionStore, .identities = &identityStore},
                             Direction::sending, false, /*identityAfterSession=*/true);
  signal_protocol_address peer = address.native();
  session_builder* builder = nullptr;
  detail::check(session_builder_create(&builder, bridge.native(), &peer, context.native()),
                "create session builder");
  // The result is kept and the builder is freed at once, so neither the throw below nor finish can
  // leak it.
  int result = session_builder_process_pre_key_bundle(builder, bundle.native());
  session_builder_free(builder);
  // The library reports a bad signature as an invalid key; tell them apart.
  if (result == SG_ERR_INVALID_KEY &&
      !bundle.identityKey().verifySignature(bundle.signedPreKeyPublic().serialize(),
                                            bundle.signedPreKeySignature())) {
    // Thrown only when the library said invalid key and the signature also fails to verify. An
    // invalid key with a good signature still goes through finish as invalidKey.
    throw SignalError(SignalError::Kind::invalidSignature,
                      "process pre-key bundle failed: invalid signature");
  }
  // Every other outcome, success included, goes to the bridge, which turns the code into the
  // result.
  bridge.finish(result, "process pre-key bundle");
}

}  // namespace veltrana::signal
