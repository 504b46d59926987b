/*
 * Implements the Signal endpoint. make() loads or creates the identity, registration id and signed
 * pre-key under the store's lock before any helper exists. Every later operation on pre-keys,
 * sessions, messages and safety numbers takes that same lock, so these change one caller at a
 * time. encrypt() sends a message out as one type byte plus the serialised message;
 * decryptEnvelope() splits that byte off and picks the normal or pre-key path, where the rules
 * decide what a pre-key message may set up. Failures become nothing or false with a trace line,
 * except in make() and pre-key generation, which throw.
 */
#include "crypto/VLSignalKeyHelper.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "veltrana/platform/Environment.h"
#include "signal/Keys.h"
#include "signal/Messages.h"
#include "signal/SessionBuilder.h"
#include "signal/SessionCipher.h"
#include "signal/SignalError.h"
#include "platform/log/Log.h"

namespace veltrana {
namespace {

/// Lower-case ASCII letters; peer names are UUID texts.
std::string lowercased(std::string_view text) {
  // Only A to Z change and every other byte is copied as it is, so "AB-12" becomes "ab-12".
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

/// Registration ids are drawn from 1 to 16380, as Signal clients do.
constexpr std::uint32_t kMaxRegistrationID = 16380;

}  // namespace

// Each trace line goes to logger_ under the given operation label, so the macro works only inside
// member functions, where logger_ is in scope.
#define HELPER_TRACE(operation) VL_LOG_FN(logger_, trace, operation)

VLSignalKeyHelper::VLSignalKeyHelper(std::string localName, std::shared_ptr<VLSignalProtocolStore> store,
                                     const platform::Logger& logger, signal::IdentityKeyPair identityKeyPair,
                                     std::uint32_t registrationID, signal::SignedPreKeyRecord signedPreKey)
    : localName_(std::move(localName)),
      store_(std::move(store)),
      logger_(logger),
      identityKeyPair_(std::move(identityKeyPair)),
      registrationID_(registrationID),
      signedPreKey_(std::move(signedPreKey)) {}

std::shared_ptr<VLSignalKeyHelper> VLSignalKeyHelper::make(std::string localName,
                                                           std::shared_ptr<VLSignalProtocolStore> store,
                                                           platform::Environment& env) {
  // The whole load-or-create runs under the store's lock, so two helpers made at the same time
  // cannot both find the identity missing and create two.
  std::lock_guard lock(store->lock());
  auto& context = store->signalContext();
  auto& callContext = store->context();
  const auto& repo = *store->signalKeychainRepository();
  const auto& access = repo.keychainAccess();
  const auto& generic = repo.genericKeychainWrapper();
  // Every failure in make() is reported as this one error, whatever its cause.
  const auto failure = [] { return VLSignalProtocolStoreError::cannotLoadOrCreateSessionValues(); };
  // A value that does not load is only created anew when its item is really
  // absent: an item that is there but cannot be read (a failed read, a
  // damaged value) is never overwritten.
  const auto requireAbsent = [&](const KeychainWrapper& wrapper, std::string_view key) {
    if (wrapper.storedKeys().contains(access.accountName(key))) throw failure();
  };

  std::optional<signal::IdentityKeyPair> identity;
  try {
    // A store error means the item is missing or unreadable, and requireAbsent tells the two
    // apart. A Signal error means stored bytes that do not parse, and these are never replaced.
    identity = store->identityKeyPair(callContext);
  } catch (const VLSignalProtocolStoreError&) {
    requireAbsent(generic, repo.keyIdentityKeyPair);
  } catch (const signal::SignalError&) {
    throw failure();
  }
  // With a new identity the registration id and signed pre-key are not loaded at all, so both are
  // created again even if old ones are stored.
  const bool isNewIdentity = !identity;

  std::optional<std::uint32_t> registrationID;
  std::optional<signal::SignedPreKeyRecord> signedPreKey;
  if (!isNewIdentity) {
    try {
      registrationID = store->localRegistrationId(callContext);
    } catch (const VLSignalProtocolStoreError&) {
      requireAbsent(generic, repo.keyRegistrationID);
    }
    try {
      signedPreKey = store->loadSignedPreKey(kSignedPreKeyID, callContext);
    } catch (const VLSignalProtocolStoreError&) {
      // Signed pre-keys live in their own keychain wrapper, keyed by the id as decimal text, here
      // "1".
      requireAbsent(repo.signedPreKeysKeychainWrapper(), std::to_string(kSignedPreKeyID));
    } catch (const signal::SignalError&) {
      throw failure();
    }
  }

  // The pre-key counter is only checked here, never created. An absent one is fine, since counting
  // then starts from 0, but one that is present and unreadable stops the set-up.
  if (!access.loadUInt32(repo.keyLastGeneratedPreKeyID, generic)) {
    requireAbsent(generic, repo.keyLastGeneratedPreKeyID);
  }

  // Create what is missing. The identity is written last, so an interrupted
  // first set-up is simply done again on the next one.
  if (isNewIdentity) identity = signal::IdentityKeyPair::generate(context);
  if (!registrationID) {
    // The +1 keeps the id above 0 when the draw gives 0. The id is saved before the helper exists,
    // so the next make() loads the same one.
    registrationID = env.random().uniform(kMaxRegistrationID) + 1;
    if (!access.saveUInt32(*registrationID, repo.keyRegistrationID, generic)) throw failure();
  }
  if (!signedPreKey) {
    const auto privateKey = signal::PrivateKey::generate(context);
    const auto publicKey = privateKey.publicKey();
    // The identity's private key signs the serialised public key of the signed pre-key. The
    // record's timestamp is in milliseconds since the clock's epoch.
    const auto signature = identity->privateKey().generateSignature(context, publicKey.serialize());
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        env.clock().now().time_since_epoch());
    signedPreKey.emplace(kSignedPreKeyID, static_cast<std::uint64_t>(now.count()), publicKey, privateKey,
                         signature);
    try {
      store->storeSignedPreKey(*signedPreKey, kSignedPreKeyID, callContext);
    } catch (const VLSignalProtocolStoreError&) {
      throw failure();
    }
  }
  if (isNewIdentity && !access.saveData(identity->serialize(), repo.keyIdentityKeyPair, generic)) {
    throw failure();
  }

  // The constructor is private, so make() is the only way to get a helper, and it always supplies
  // all three values.
  return std::shared_ptr<VLSignalKeyHelper>(new VLSignalKeyHelper(std::move(localName), std::move(store),
                                                                  env.logger(), std::move(*identity),
                                                                  *registrationID, std::move(*signedPreKey)));
}

std::uint32_t VLSignalKeyHelper::lastGeneratedPreKeyId() const {
  std::lock_guard lock(store_->lock());
  // Here an unreadable counter is reported as 0 instead of thrown, unlike in generatePreKey().
  try {
    return storedLastGeneratedPreKeyId();
  } catch (const VLSignalProtocolStoreError&) {
    return 0;
  }
}

std::optional<signal::ProtocolAddress> VLSignalKeyHelper::address(std::string_view name) const {
  try {
    // A name the ProtocolAddress constructor rejects with a SignalError becomes nothing, so
    // callers can answer with nothing or false.
    return signal::ProtocolAddress(std::string(name), kDefaultDeviceID);
  } catch (const signal::SignalError&) {
    return std::nullopt;
  }
}

// Pre-keys and bundles ------------------------------------------------------

std::uint32_t VLSignalKeyHelper::storedLastGeneratedPreKeyId() const {
  const auto& repo = *store_->signalKeychainRepository();
  const KeychainWrapper& generic = repo.genericKeychainWrapper();
  if (auto stored = repo.keychainAccess().loadUInt32(repo.keyLastGeneratedPreKeyID, generic)) return *stored;
  // Only a counter that is not there starts again from 0; one that cannot be
  // read would hand out ids that are in use.
  if (generic.contains(repo.keychainAccess().accountName(repo.keyLastGeneratedPreKeyID)) == false) return 0;
  throw VLSignalProtocolStoreError::cannotLoadLastGeneratedPreKeyId();
}

signal::PreKeyRecord VLSignalKeyHelper::generatePreKey() {
  std::lock_guard lock(store_->lock());
  const auto& repo = *store_->signalKeychainRepository();
  // The counter is read from the store each time, under the store's lock, so
  // every helper over the store (an old one may still run after a restart)
  // hands out a different id.
  const std::uint32_t lastId = storedLastGeneratedPreKeyId();
  // Ids run from 1 up to 4294967295 and then wrap to 1, so 0 is never handed out; a stored 41
  // gives 42.
  const std::uint32_t nextId = lastId == std::numeric_limits<std::uint32_t>::max() ? 1 : lastId + 1;
  // The counter is persisted before the key exists, so if storing the record fails below, that id
  // is skipped and never reused.
  if (!repo.keychainAccess().saveUInt32(nextId, repo.keyLastGeneratedPreKeyID, repo.genericKeychainWrapper())) {
    throw VLSignalProtocolStoreError::cannotSaveLastGeneratedPreKeyId();
  }

  auto& context = store_->signalContext();
  const auto privateKey = signal::PrivateKey::generate(context);
  signal::PreKeyRecord record(nextId, privateKey.publicKey(), privateKey);
  store_->storePreKey(record, nextId, store_->context());
  return record;
}

signal::PreKeyBundle VLSignalKeyHelper::generatePreKeyBundle() {
  std::lock_guard lock(store_->lock());
  // generatePreKey() takes the store's lock again while this call holds it, so this relies on that
  // lock being re-entrant. Holding the lock keeps the new id and the bundle built from it
  // together.
  const auto preKey = generatePreKey();
  // The registration id, signed pre-key and identity come from the values make() loaded, not from
  // a new read of the store.
  return signal::PreKeyBundle(registrationID_, kDefaultDeviceID, preKey.id(), preKey.publicKey(),
                              signedPreKey_.id(), signedPreKey_.publicKey(), signedPreKey_.signature(),
                              identityKeyPair_.publicKey());
}

// Sessions ------------------------------------------------------------------

void VLSignalKeyHelper::deleteSession(std::string_view for_) {
  std::lock_guard lock(store_->lock());
  auto peer = address(for_);
  if (!peer) {
    HELPER_TRACE("deleteSession(for:)") << "Cannot create address to delete session for user: " << for_;
    return;
  }
  store_->deleteSessionAndData(*peer);
  // Cached safety numbers kept under exactly this name text are dropped too, since the identity
  // they were computed from is gone.
  std::erase_if(safetyNumbers_, [&](const auto& n) { return n.peer == for_; });
}

bool VLSignalKeyHelper::createSession(const signal::PreKeyBundle& with, std::string_view for_) {
  std::lock_guard lock(store_->lock());
  auto peer = address(for_);
  if (!peer) return false;
  try {
    // The store serves as both the session store and the identity store. Any exception while
    // processing the bundle gives false.
    signal::processPreKeyBundle(store_->signalContext(), with, *peer, *store_, *store_, store_->context());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Messages ------------------------------------------------------------------

std::optional<Bytes> VLSignalKeyHelper::encrypt(platform::ByteView plaintext, std::string_view for_) {
  std::lock_guard lock(store_->lock());
  auto peer = address(for_);
  if (!peer) {
    HELPER_TRACE("encrypt(_:for:)") << "Cannot create remote address for remote name: " << for_;
    return std::nullopt;
  }
  try {
    const auto message =
        signal::signalEncrypt(store_->signalContext(), plaintext, *peer, *store_, *store_, store_->context());
    const Bytes body = message.serialize();
    Bytes envelope;
    envelope.reserve(body.size() + 1);
    // The first byte is the Signal message type cast to one byte, for example 3 for a pre-key
    // message, so a 100-byte body gives a 101-byte envelope.
    envelope.push_back(static_cast<std::uint8_t>(message.type()));
    envelope.insert(envelope.end(), body.begin(), body.end());
    return envelope;
  } catch (const std::exception&) {
    // Any encryption failure, including having no usable session with the peer, gives nothing.
    HELPER_TRACE("encrypt(_:for:)") << "Cannot encrypt message";
    return std::nullopt;
  }
}

std::optional<Bytes> VLSignalKeyHelper::decrypt(platform::ByteView envelope, std::string_view from) {
  return decryptEnvelope(envelope, from, {.mayStartSession = false});
}

std::optional<Bytes> VLSignalKeyHelper::decryptSettingUpSession(platform::ByteView envelope,
                                                                std::string_view from,
                                                                const SessionSetUpCheck& accept) {
  // Without a check there is nothing to set a session up for.
  if (!accept) return decrypt(envelope, from);
  // accept travels inside the rules, so it is consulted for a pre-key message's plaintext before
  // anything is kept.
  return decryptEnvelope(envelope, from, {.mayStartSession = true, .accept = accept});
}

std::optional<Bytes> VLSignalKeyHelper::decryptEnvelope(platform::ByteView envelope, std::string_view from,
                                                        const signal::PreKeyMessageRules& rules) {
  std::lock_guard lock(store_->lock());
  auto peer = address(from);
  if (!peer) {
    HELPER_TRACE("decrypt(_:from:)") << "Cannot get ProtocolAddress for user: " << from;
    return std::nullopt;
  }
  // An empty envelope has no type byte and gives nothing. Otherwise the first byte picks the path,
  // and the rest, which may be empty, is the serialised message.
  if (envelope.empty()) return std::nullopt;
  const std::uint8_t type = envelope.front();
  const platform::ByteView message = envelope.subspan(1);
  switch (type) {
    case static_cast<std::uint8_t>(signal::CiphertextMessageType::preKey):
      HELPER_TRACE("decrypt(_:from:)") << "Will decrypt preKey message from user: " << peer->name();
      // Only pre-key messages get the rules; normal messages need an existing session and never
      // set one up.
      return decryptPreKeyMessage(message, *peer, rules);
    case static_cast<std::uint8_t>(signal::CiphertextMessageType::whisper):
      HELPER_TRACE("decrypt(_:from:)") << "Will decrypt whisper message from user: " << peer->name();
      return decryptCipherTextMessage(message, *peer);
    // Any other first byte, such as 0 or 1, is refused without parsing.
    default:
      HELPER_TRACE("decrypt(_:from:)") << "Unknown Signal message type";
      return std::nullopt;
  }
}

std::optional<Bytes> VLSignalKeyHelper::decryptCipherTextMessage(platform::ByteView with,
                                                                 const signal::ProtocolAddress& from) {
  // This method takes the store's lock itself, so it is also safe to call directly and not only
  // through decryptEnvelope().
  std::lock_guard lock(store_->lock());
  auto& context = store_->signalContext();
  std::optional<signal::SignalMessage> message;
  try {
    // A parse failure and a decryption failure differ only in their trace line; both give nothing.
    message = signal::SignalMessage::deserialize(context, with);
  } catch (const std::exception&) {
    HELPER_TRACE("decryptCipherTextMessage(with:from:)")
        << "Cannot parse data as SignalMessage from user: " << from.name();
    return std::nullopt;
  }
  try {
    return signal::signalDecrypt(context, *message, from, *store_, *store_, store_->context());
  } catch (const std::exception&) {
    HELPER_TRACE("decryptCipherTextMessage(with:from:)")
        << "Cannot decrypt SignalMessage from user: " << from.name();
    return std::nullopt;
  }
}

std::optional<Bytes> VLSignalKeyHelper::decryptPreKeyMessage(platform::ByteView with,
                                                             const signal::ProtocolAddress& from) {
  return decryptPreKeyMessage(with, from, {.mayStartSession = false});
}

std::optional<Bytes> VLSignalKeyHelper::decryptPreKeyMessage(platform::ByteView with,
                                                             const signal::ProtocolAddress& from,
                                                             const signal::PreKeyMessageRules& rules) {
  std::lock_guard lock(store_->lock());
  auto& context = store_->signalContext();
  std::optional<signal::PreKeySignalMessage> message;
  try {
    message = signal::PreKeySignalMessage::deserialize(context, with);
  } catch (const std::exception&) {
    HELPER_TRACE("decryptPreKeyMessage(with:from:)")
        << "Cannot parse data as PreKeySignalMessage from user: " << from.name();
    return std::nullopt;
  }
  try {
    // The store is passed as each of the five stores the Signal layer asks for, and the rules
    // decide what a pre-key message may change.
    return signal::signalDecryptPreKey(context, *message, from, *store_, *store_, *store_, *store_, *store_,
                                       store_->context(), rules);
  } catch (const std::exception&) {
    HELPER_TRACE("decryptPreKeyMessage(with:from:)")
        << "Cannot decrypt PreKeySignalMessage from user: " << from.name();
    return std::nullopt;
  }
}

// Safety numbers ------------------------------------------------------------

std::optional<signal::Fingerprint> VLSignalKeyHelper::generateFingerprint(std::string_view for_) {
  std::lock_guard lock(store_->lock());
  // fingerprintLocked() needs the lock held because it reads the store and changes the cache.
  return fingerprintLocked(for_);
}

std::optional<signal::Fingerprint> VLSignalKeyHelper::fingerprintLocked(std::string_view for_) {
  try {
    // Both names are lower-cased, so "ABC" and "abc" give the same identifiers. The local key is
    // read from the store each time, not taken from identityKeyPair_.
    const Bytes localIdentifier = toBytes(lowercased(localName_));
    const auto localKey = store_->identityKeyPair(store_->context()).publicKey();
    const Bytes remoteIdentifier = toBytes(lowercased(for_));
    auto peer = address(for_);
    if (!peer) return std::nullopt;
    const auto remoteKey = store_->identity(*peer, store_->context());
    if (!remoteKey) return std::nullopt;
    // The safety number follows from the names and the two keys alone: one
    // computed from the keys stored now is still right.
    Bytes localKeyBytes = localKey.serialize();
    Bytes remoteKeyBytes = remoteKey->serialize();
    // The cache is looked up by the exact name given, not the lower-cased one, so "ABC" and "abc"
    // are kept as two separate entries.
    const auto kept = std::ranges::find_if(safetyNumbers_, [&](const auto& n) { return n.peer == for_; });
    if (kept != safetyNumbers_.end()) {
      // A hit needs both serialised keys to match. If either side's identity has changed, the old
      // entry is erased, so each name has at most one entry.
      if (kept->localKey == localKeyBytes && kept->remoteKey == remoteKeyBytes) return kept->fingerprint;
      safetyNumbers_.erase(kept);
    }
    const signal::NumericFingerprintGenerator generator(store_->signalContext(), kFingerprintIterations);
    auto fingerprint =
        generator.create(kFingerprintVersion, localIdentifier, localKey, remoteIdentifier, *remoteKey);
    safetyNumbers_.push_back(
        SafetyNumber{std::string(for_), std::move(localKeyBytes), std::move(remoteKeyBytes), fingerprint});
    // Appending the 65th entry drops the oldest one, which keeps the deque at 64 entries.
    if (safetyNumbers_.size() > kSafetyNumbersKept) safetyNumbers_.pop_front();
    return fingerprint;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool VLSignalKeyHelper::verifyFingerprint(platform::ByteView scanned, std::string_view for_) {
  std::lock_guard lock(store_->lock());
  auto fingerprint = fingerprintLocked(for_);
  if (!fingerprint) return false;
  try {
    // Any exception from compare() gives false instead of reaching the caller.
    return fingerprint->scannable.compare(store_->signalContext(), scanned);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace veltrana
