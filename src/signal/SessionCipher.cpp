#include "signal/SessionCipher.h"

#include <session_cipher.h>
#include <session_record.h>
#include <session_state.h>

#include "signal/detail/Native.h"
#include "signal/detail/StoreBridge.h"

namespace veltrana::signal {
namespace {

// A library cipher for one operation, freed when it goes.
class Cipher {
 public:
  Cipher(Context& context, detail::StoreBridge& bridge, const signal_protocol_address& peer) {
    detail::check(session_cipher_create(&cipher_, bridge.native(), &peer, context.native()),
                  "create session cipher");
  }
  ~Cipher() { session_cipher_free(cipher_); }
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  session_cipher* get() const { return cipher_; }

 private:
  session_cipher* cipher_ = nullptr;
};

// Whether a stored session can encrypt: it has a current state with a
// sending chain.
bool canSend(Context& context, const SessionRecord& session) {
  const Bytes& bytes = session.serialize();
  session_record* record = nullptr;
  if (session_record_deserialize(&record, bytes.data(), bytes.size(), context.native()) < 0) return false;
  auto owned = detail::Ref<session_record>::adopt(record);
  session_state* state = session_record_get_state(owned.get());
  return state != nullptr && session_state_has_sender_chain(state);
}

}  // namespace

CiphertextMessage signalEncrypt(Context& context, std::span<const std::uint8_t> plaintext,
                                const ProtocolAddress& address, SessionStore& sessionStore,
                                IdentityKeyStore& identityStore, StoreContext& storeContext) {
  detail::StoreBridge bridge(context, storeContext, {.sessions = &sessionStore, .identities = &identityStore},
                             Direction::sending, true);
  signal_protocol_address peer = address.native();
  ciphertext_message* message = nullptr;
  int result;
  {
    Cipher cipher(context, bridge, peer);
    result = session_cipher_encrypt(cipher.get(), plaintext.data(), plaintext.size(), &message);
  }
  auto owned = CiphertextMessage::adopt(message);
  // The library gives no error of its own for a missing session.
  if (result < 0 && result != SG_ERR_UNTRUSTED_IDENTITY &&
      (!bridge.loadedSession() || !canSend(context, *bridge.loadedSessionRecord()))) {
    bridge.finish(SG_ERR_NO_SESSION, "encrypt");
  }
  bridge.finish(result, "encrypt");
  return owned;
}

Bytes signalDecrypt(Context& context, const SignalMessage& message, const ProtocolAddress& address,
                    SessionStore& sessionStore, IdentityKeyStore& identityStore, StoreContext& storeContext) {
  detail::StoreBridge bridge(context, storeContext, {.sessions = &sessionStore, .identities = &identityStore},
                             Direction::receiving, true);
  signal_protocol_address peer = address.native();
  detail::Buffer plaintext;
  int result;
  {
    Cipher cipher(context, bridge, peer);
    result = session_cipher_decrypt_signal_message(cipher.get(), message.native(), nullptr, plaintext.out());
  }
  bridge.finish(result, "decrypt signal message");
  return plaintext.bytes();
}

Bytes signalDecryptPreKey(Context& context, const PreKeySignalMessage& message,
                          const ProtocolAddress& address, SessionStore& sessionStore,
                          IdentityKeyStore& identityStore, PreKeyStore& preKeyStore,
                          SignedPreKeyStore& signedPreKeyStore, KyberPreKeyStore&,
                          StoreContext& storeContext) {
  detail::StoreBridge bridge(context, storeContext,
                             {.sessions = &sessionStore,
                              .identities = &identityStore,
                              .preKeys = &preKeyStore,
                              .signedPreKeys = &signedPreKeyStore},
                             Direction::receiving, false);
  signal_protocol_address peer = address.native();
  detail::Buffer plaintext;
  int result;
  {
    Cipher cipher(context, bridge, peer);
    result = session_cipher_decrypt_pre_key_signal_message(cipher.get(), message.native(), nullptr,
                                                           plaintext.out());
  }
  bridge.finish(result, "decrypt pre-key signal message");
  return plaintext.bytes();
}

}  // namespace veltrana::signal
