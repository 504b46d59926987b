#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/VLSignalProtocolStore.h"
#include "platform/crypto/ByteView.h"
#include "veltrana/platform/log/Logger.h"
#include "veltrana/platform/types/Bytes.h"
#include "signal/Fingerprint.h"
#include "signal/IdentityKeyPair.h"
#include "signal/PreKeyBundle.h"
#include "signal/PreKeyRecord.h"
#include "signal/ProtocolAddress.h"
#include "signal/SessionCipher.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana {

/// The local user's Signal Protocol endpoint: it holds the local identity,
/// hands out one-time pre-keys and pre-key bundles, sets up, deletes and uses
/// the sessions with peers, wraps every ciphertext in the kit's envelope and
/// computes and checks safety numbers.
///
/// Peers are named by the upper-case text of their user id; a peer's address
/// is (name, defaultDeviceID). Envelope: one byte with the message type (2
/// normal, 3 pre-key), then the serialised message.
///
/// Signal state for a peer (its session and identity) is made only by
/// createSession() (from the peer's bundle, in a key exchange) and by
/// decryptSettingUpSession() (the reply to one); decrypt() never makes it, so
/// no payload does. It is removed only by deleteSession().
///
/// Failures are answered with nothing or false and a trace line; only
/// generatePreKey() and generatePreKeyBundle() throw. The one-time pre-key
/// counter is persisted before each id is used, never 0, and wraps to 1.
///
/// Thread-safety: every operation runs under the store's lock (the one lock of
/// the device's Signal state), which also serialises the pre-key counter; the
/// operations may be called from any thread. The Signal objects it hands out
/// (bundles, records, keys, fingerprints) are reference-counted without
/// atomics: use them under store()->lock() when another thread may too.
///
/// After the store is wiped (VLSignalProtocolStore::destroySession()) a helper
/// made before no longer matches it; make a new one.
class VLSignalKeyHelper {
 public:
  /// The device id of every address the helper builds and of every bundle.
  static constexpr std::uint32_t kDefaultDeviceID = 1;
  /// The id under which the helper keeps its one signed pre-key.
  static constexpr std::uint32_t kSignedPreKeyID = 1;
  /// Rounds of the safety-number hash.
  static constexpr int kFingerprintIterations = 5200;
  /// Version written into scannable safety numbers.
  static constexpr std::uint32_t kFingerprintVersion = 2;
  /// How many safety numbers are kept once computed (by peer name); past it
  /// the one computed longest ago is dropped, and computed again when asked.
  static constexpr std::size_t kSafetyNumbersKept = 64;

  /// The helper of `store`: the identity key pair, registration id and signed
  /// pre-key are loaded from the store, or created and stored when there is no
  /// identity yet (a new identity always gets a new registration id and signed
  /// pre-key); a stored pre-key counter must be readable.
  /// Throws VLSignalProtocolStoreError::cannotLoadOrCreateSessionValues when
  /// stored values cannot be read or new ones cannot be written; nothing
  /// stored is overwritten then.
  static std::shared_ptr<VLSignalKeyHelper> make(std::string localName, std::shared_ptr<VLSignalProtocolStore> store,
                                                 platform::Environment& env);

  VLSignalKeyHelper(const VLSignalKeyHelper&) = delete;
  VLSignalKeyHelper& operator=(const VLSignalKeyHelper&) = delete;

  const std::string& localName() const { return localName_; }
  const std::shared_ptr<VLSignalProtocolStore>& store() const { return store_; }
  signal::StoreContext& context() const { return store_->context(); }
  std::uint32_t defaultDeviceID() const { return kDefaultDeviceID; }
  /// The stored pre-key counter: the id of the last one-time pre-key handed
  /// out by any helper over the store; 0 when none is stored or it cannot be read.
  std::uint32_t lastGeneratedPreKeyId() const;
  const signal::IdentityKeyPair& identityKeyPair() const { return identityKeyPair_; }
  std::uint32_t registrationID() const { return registrationID_; }
  const signal::SignedPreKeyRecord& signedPreKey() const { return signedPreKey_; }

  /// A bundle (without Kyber pre-key) around a new one-time pre-key. Throws
  /// what generatePreKey() throws, or the Signal layer's error.
  signal::PreKeyBundle generatePreKeyBundle();

  /// Removes the session with the peer and the peer's identity key.
  void deleteSession(std::string_view for_);

  /// Sets up a session with the peer from its bundle; false on any failure.
  bool createSession(const signal::PreKeyBundle& with, std::string_view for_);

  /// The envelope of `plaintext` encrypted for the peer; nothing without a
  /// usable session.
  std::optional<Bytes> encrypt(platform::ByteView plaintext, std::string_view for_);

  /// The plaintext of an envelope from the peer; nothing when it cannot be
  /// read or decrypted. It never sets up a session nor keeps an identity: a
  /// pre-key message that would (one the stored session with the peer does
  /// not hold, or from an identity other than the stored one) gives nothing
  /// and leaves the store as it was.
  std::optional<Bytes> decrypt(platform::ByteView envelope, std::string_view from);

  /// A plaintext that a pre-key message must carry to set up a session.
  using SessionSetUpCheck = std::function<bool(platform::ByteView plaintext)>;

  /// As decrypt(), except that a pre-key message may set up the session with
  /// the peer and keep the peer's identity (trusted on first use; an identity
  /// other than the stored one is still refused), once `accept` has answered
  /// true for its plaintext; false leaves the store as it was and gives
  /// nothing. The one use: the reply to a key exchange this device started
  /// with the peer, over the link admitted as the peer. `accept` runs under
  /// the store's lock and must not call into the Signal state.
  std::optional<Bytes> decryptSettingUpSession(platform::ByteView envelope, std::string_view from,
                                               const SessionSetUpCheck& accept);

  /// The safety number with the peer (names lower-cased, local side first);
  /// nothing when either identity is not stored. Computed once per pair of
  /// identity keys: while both stored keys are the ones it was computed
  /// from, the safety number kept is answered (a new identity of either
  /// side computes it anew), so that a peer sending handshakes again and
  /// again costs a look-up of the two keys, not thousands of hash rounds.
  std::optional<signal::Fingerprint> generateFingerprint(std::string_view for_);

  /// Whether `scanned`, the peer's scannable safety number, matches ours.
  bool verifyFingerprint(platform::ByteView scanned, std::string_view for_);

  /// The plaintext of a serialised normal message from `from`, or nothing.
  std::optional<Bytes> decryptCipherTextMessage(platform::ByteView with, const signal::ProtocolAddress& from);
  /// The plaintext of a serialised pre-key message from `from`, or nothing;
  /// like decrypt(), it never sets up a session nor keeps an identity.
  std::optional<Bytes> decryptPreKeyMessage(platform::ByteView with, const signal::ProtocolAddress& from);

  /// A new one-time pre-key, stored under the id after the stored counter
  /// (read from the store each time, so helpers over one store never hand out
  /// the same id). Throws VLSignalProtocolStoreError:
  /// cannotLoadLastGeneratedPreKeyId when a stored counter cannot be read,
  /// cannotSaveLastGeneratedPreKeyId when the counter cannot be persisted
  /// (nothing changes in either case), cannotSavePreKeyRecord when the record
  /// cannot be stored (the id stays used).
  signal::PreKeyRecord generatePreKey();

 private:
  VLSignalKeyHelper(std::string localName, std::shared_ptr<VLSignalProtocolStore> store,
                    const platform::Logger& logger, signal::IdentityKeyPair identityKeyPair,
                    std::uint32_t registrationID, signal::SignedPreKeyRecord signedPreKey);

  /// decrypt(), with what a pre-key message may change.
  std::optional<Bytes> decryptEnvelope(platform::ByteView envelope, std::string_view from,
                                       const signal::PreKeyMessageRules& rules);
  std::optional<Bytes> decryptPreKeyMessage(platform::ByteView with, const signal::ProtocolAddress& from,
                                            const signal::PreKeyMessageRules& rules);

  /// The peer's address, or nothing when the name is not a valid one.
  std::optional<signal::ProtocolAddress> address(std::string_view name) const;
  std::optional<signal::Fingerprint> fingerprintLocked(std::string_view for_);
  /// The stored pre-key counter, 0 when none is stored. Call under the store's lock.
  std::uint32_t storedLastGeneratedPreKeyId() const;

  // A safety number and the identities it was computed from.
  struct SafetyNumber {
    std::string peer;
    Bytes localKey;
    Bytes remoteKey;
    signal::Fingerprint fingerprint;
  };

  const std::string localName_;
  const std::shared_ptr<VLSignalProtocolStore> store_;
  const platform::Logger& logger_;
  const signal::IdentityKeyPair identityKeyPair_;
  const std::uint32_t registrationID_;
  const signal::SignedPreKeyRecord signedPreKey_;
  // The safety numbers computed, oldest first; at most kSafetyNumbersKept.
  std::deque<SafetyNumber> safetyNumbers_;  // guarded by the store's lock
};

}  // namespace veltrana
