#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include <signal_protocol.h>

#include "signal/Context.h"
#include "signal/Stores.h"

namespace veltrana::signal::detail {

/// Adapts the C++ store roles to the library's callback tables for one
/// operation. Every callback runs the store on the calling thread; an
/// exception a store throws is kept and the library is told the call failed;
/// `finish` then throws that same exception once the library has returned.
///
/// It also does what the library leaves out and the reference implementation
/// does:
/// - trust on encryption and on normal-message decryption: with
///   `checkTrustOnStore`, the peer's identity in the session about to be
///   stored is checked with the identity store (in the operation's direction)
///   and an untrusted one fails the operation before anything is stored;
/// - a peer's identity is saved only once the operation has succeeded up to
///   storing its session: the library saves it earlier (before the message's
///   MAC is checked), so its save is held back and done right before the
///   session is stored; a save that answers false fails the operation with
///   SignalError callbackError, before the session is stored.
class StoreBridge {
 public:
  struct Roles {
    SessionStore* sessions = nullptr;
    IdentityKeyStore* identities = nullptr;
    PreKeyStore* preKeys = nullptr;
    SignedPreKeyStore* signedPreKeys = nullptr;
  };

  /// `identityAfterSession`: the operation's library call stores the peer's
  /// session before it saves the peer's identity (a set-up from a bundle);
  /// the session is then held back and stored by `finish`, after the
  /// identity, so that a failed identity save leaves nothing stored.
  StoreBridge(Context& context, StoreContext& storeContext, Roles roles, Direction direction,
              bool checkTrustOnStore, bool identityAfterSession = false);
  ~StoreBridge();
  StoreBridge(const StoreBridge&) = delete;
  StoreBridge& operator=(const StoreBridge&) = delete;

  signal_protocol_store_context* native() const { return store_; }

  /// After the library call: rethrows a store's exception, throws the
  /// SignalError of an error code, or saves what was held back (the
  /// identity, then the session) and returns the result.
  int finish(int result, std::string_view operation);

  /// Whether the operation's last session load found a session, and the
  /// record it found.
  bool loadedSession() const { return loadedSession_.has_value(); }
  const SessionRecord* loadedSessionRecord() const { return loadedSession_ ? &*loadedSession_ : nullptr; }

 private:
  template <class Body>
  int guard(Body&& body) noexcept;

  static StoreBridge& self(void* userData) { return *static_cast<StoreBridge*>(userData); }
  ProtocolAddress address(const signal_protocol_address* address) const;
  static SessionRecord sessionFromLibrary(const std::uint8_t* data, std::size_t len);

  // Session store
  static int loadSession(signal_buffer** record, signal_buffer** userRecord,
                         const signal_protocol_address* address, void* userData);
  static int subDeviceSessions(signal_int_list** sessions, const char* name, std::size_t nameLen,
                               void* userData);
  static int storeSession(const signal_protocol_address* address, std::uint8_t* record, std::size_t recordLen,
                          std::uint8_t* userRecord, std::size_t userRecordLen, void* userData);
  static int containsSession(const signal_protocol_address* address, void* userData);
  static int deleteSession(const signal_protocol_address* address, void* userData);
  static int deleteAllSessions(const char* name, std::size_t nameLen, void* userData);
  // Pre-key store
  static int loadPreKey(signal_buffer** record, std::uint32_t id, void* userData);
  static int storePreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void* userData);
  static int containsPreKey(std::uint32_t id, void* userData);
  static int removePreKey(std::uint32_t id, void* userData);
  // Signed pre-key store
  static int loadSignedPreKey(signal_buffer** record, std::uint32_t id, void* userData);
  static int storeSignedPreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void* userData);
  static int containsSignedPreKey(std::uint32_t id, void* userData);
  static int removeSignedPreKey(std::uint32_t id, void* userData);
  // Identity store
  static int identityKeyPair(signal_buffer** publicData, signal_buffer** privateData, void* userData);
  static int localRegistrationId(void* userData, std::uint32_t* registrationId);
  static int saveIdentity(const signal_protocol_address* address, std::uint8_t* key, std::size_t keyLen,
                          void* userData);
  static int isTrustedIdentity(const signal_protocol_address* address, std::uint8_t* key, std::size_t keyLen,
                               void* userData);

  void savePendingIdentity();

  Context& context_;
  StoreContext& storeContext_;
  Roles roles_;
  Direction direction_;
  bool checkTrustOnStore_;
  bool identityAfterSession_;
  signal_protocol_store_context* store_ = nullptr;
  std::exception_ptr error_;
  struct PendingIdentity {
    ProtocolAddress address;
    PublicKey key;
  };
  std::optional<PendingIdentity> pendingIdentity_;
  struct HeldSession {
    ProtocolAddress address;
    SessionRecord record;
  };
  std::optional<HeldSession> heldSession_;
  // The library asks whether a session exists and then loads it: the answer of
  // the first question serves the load that follows.
  struct LoadedSession {
    ProtocolAddress address;
    std::optional<SessionRecord> record;
  };
  std::optional<LoadedSession> lastLoaded_;
  std::optional<SessionRecord> loadedSession_;
};

}  // namespace veltrana::signal::detail
