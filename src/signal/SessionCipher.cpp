/*
 * Encrypts and decrypts Signal messages for a peer with the library's session cipher. Each entry
 * point builds a StoreBridge over the caller's stores and makes a Cipher that lives only for the
 * one library call. It then hands the result code to bridge.finish. Encryption adds a
 * sessionNotFound case that the library does not report itself. Pre-key decryption can refuse new
 * sessions before anything is read, by using startsSession. It also passes the plaintext to the
 * caller's accept function through checkPlaintext.
 */
#include "signal/SessionCipher.h"

#include <protocol.h>
#include <session_cipher.h>
#include <session_record.h>
#include <session_state.h>

#include <exception>

#include "signal/Keys.h"
#include "signal/detail/Native.h"
#include "signal/detail/StoreBridge.h"

namespace veltrana::signal {
namespace {

// A library cipher for one operation, freed when it goes.
class Cipher {
 public:
  // If creation fails, check leaves the constructor early. The destructor then never runs on a
  // half-made Cipher.
  Cipher(Context& context, detail::StoreBridge& bridge, const signal_protocol_address& peer) {
    detail::check(session_cipher_create(&cipher_, bridge.native(), &peer, context.native()),
                  "create session cipher");
  }
  ~Cipher() { session_cipher_free(cipher_); }
  // Copying is deleted so each cipher is freed exactly once.
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  session_cipher* get() const { return cipher_; }

 private:
  session_cipher* cipher_ = nullptr;
};

// Whether a stored session can encrypt: it has a current state with a
// sending chain.
bool canSend(Context& context, const SessionRecord& session) {
  // Parses a copy of the stored bytes. A parse failure counts as cannot send and throws nothing.
  const Bytes& bytes = session.serialize();
  session_record* record = nullptr;
  if (session_record_deserialize(&record, bytes.data(), bytes.size(), context.native()) < 0) return false;
  auto owned = detail::Ref<session_record>::adopt(record);
  session_state* state = session_record_get_state(owned.get());
  // Both a current state and a sending chain are needed. A record with no current state gives
  // false.
  return state != nullptr && session_state_has_sender_chain(state);
}

// Whether the pre-key message would start a session with the peer: its
// sender's identity is not the one stored, or no stored session state has
// its base key.
bool startsSession(Context& context, const PreKeySignalMessage& message, const ProtocolAddress& address,
                   SessionStore& sessionStore, IdentityKeyStore& identityStore, StoreContext& storeContext) {
  // The identity test comes first. With no stored identity, no identity in the message, or a
  // different one, it returns true before any session is loaded.
  const auto stored = identityStore.identity(address, storeContext);
  ec_public_key* identity = pre_key_signal_message_get_identity_key(message.native());
  if (!stored || identity == nullptr || !(*stored == PublicKey::fromNative(identity))) return true;
  const auto session = sessionStore.loadSession(address, storeContext);
  // A matching identity but no stored session still means a new session.
  if (!session) return true;
  const Bytes& bytes = session->serialize();
  session_record* record = nullptr;
  // Unlike canSend, a stored session that will not parse throws here and is not treated as a new
  // session.
  detail::check(session_record_deserialize(&record, bytes.data(), bytes.size(), context.native()),
                "parse session record");
  auto owned = detail::Ref<session_record>::adopt(record);
  // has_session_state returns 0 when no state matches the message's version and base key. That 0
  // is the new-session case.
  return session_record_has_session_state(owned.get(), message.messageVersion(),
                                          pre_key_signal_message_get_base_key(message.native())) == 0;
}

// What the library's decryption callback sees of the caller's check.
struct PlaintextCheck {
  // Points at the rules' function. The struct sits on the caller's stack for the length of the
  // decrypt call.
  const std::function<bool(std::span<const std::uint8_t>)>* accept = nullptr;
  bool refused = false;
  std::exception_ptr error;
};

// The library calls this with the decrypt context passed to it. SG_SUCCESS lets decryption go on,
// and SG_ERR_UNKNOWN stops it.
int checkPlaintext(session_cipher*, signal_buffer* plaintext, void* decryptContext) {
  auto& check = *static_cast<PlaintextCheck*>(decryptContext);
  // With no function, or an empty one, every plaintext is accepted.
  if (check.accept == nullptr || !*check.accept) return SG_SUCCESS;
  try {
    const std::span<const std::uint8_t> bytes(signal_buffer_const_data(plaintext),
                                              signal_buffer_len(plaintext));
    // A true result accepts the plaintext, and a false result marks it refused before the error
    // code is returned.
    if ((*check.accept)(bytes)) return SG_SUCCESS;
    check.refused = true;
  } catch (...) {
    // An exception cannot cross the library's C frames, so it is kept here and rethrown after the
    // call returns.
    check.error = std::current_exception();
  }
  return SG_ERR_UNKNOWN;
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
    // The cipher sits in its own block so it is freed before finish, which may throw.
    result = session_cipher_encrypt(cipher.get(), plaintext.data(), plaintext.size(), &message);
  }
  // The message is owned before any finish call, so it is released if one throws.
  auto owned = CiphertextMessage::adopt(message);
  // The library gives no error of its own for a missing session.
  if (result < 0 && result != SG_ERR_UNTRUSTED_IDENTITY &&
      (!bridge.loadedSession() || !canSend(context, *bridge.loadedSessionRecord()))) {
    bridge.finish(SG_ERR_NO_SESSION, "encrypt");
  }
  // On success, finish returns and the message is handed out. On any other failure it turns the
  // library code into the error.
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
    // Passes a null decrypt context, so no plaintext check takes part in normal messages.
    result = session_cipher_decrypt_signal_message(cipher.get(), message.native(), nullptr, plaintext.out());
  }
  bridge.finish(result, "decrypt signal message");
  return plaintext.bytes();
}

Bytes signalDecryptPreKey(Context& context, const PreKeySignalMessage& message,
                          const ProtocolAddress& address, SessionStore& sessionStore,
                          IdentityKeyStore& identityStore, PreKeyStore& preKeyStore,
                          SignedPreKeyStore& signedPreKeyStore, KyberPreKeyStore&, StoreContext& storeContext,
                          const PreKeyMessageRules& rules) {
  // This runs before the bridge exists, so a refused message never touches the pre-key stores.
  if (!rules.mayStartSession &&
      startsSession(context, message, address, sessionStore, identityStore, storeContext)) {
    throw SignalError(SignalError::Kind::sessionNotFound,
                      "decrypt pre-key signal message failed: it would start a session");
  }
  detail::StoreBridge bridge(context, storeContext,
                             {.sessions = &sessionStore,
                              .identities = &identityStore,
                              .preKeys = &preKeyStore,
                              .signedPreKeys = &signedPreKeyStore},
                             Direction::receiving, false);
  signal_protocol_address peer = address.native();
  detail::Buffer plaintext;
  // Points at the rules' accept function. The refused flag and the saved error are filled in
  // during the decrypt call.
  PlaintextCheck check{.accept = &rules.accept};
  int result;
  {
    Cipher cipher(context, bridge, peer);
    // Registers checkPlaintext, which receives &check as its decrypt context.
    session_cipher_set_decryption_callback(cipher.get(), &checkPlaintext);
    result = session_cipher_decrypt_pre_key_signal_message(cipher.get(), message.native(), &check,
                                                           plaintext.out());
  }
  // Refused by the caller's check: the library stopped before it stored
  // anything, and the identity the bridge held back is dropped with it.
  if (check.error) std::rethrow_exception(check.error);
  if (check.refused) {
    throw SignalError(SignalError::Kind::callbackError,
                      "decrypt pre-key signal message failed: the plaintext was refused");
  }
  // Reached only when the check neither threw nor refused. Other failures come from the library
  // code.
  bridge.finish(result, "decrypt pre-key signal message");
  return plaintext.bytes();
}

}  // namespace veltrana::signal
