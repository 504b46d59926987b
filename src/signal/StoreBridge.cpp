/*
 * Connects the C protocol library's session, pre-key, signed pre-key and identity store callbacks
 * to the C++ store roles for one operation. The constructor fills the four callback tables with
 * static functions whose user data is this bridge. Each callback turns the library's addresses and
 * byte buffers into C++ values, calls a role inside guard, and turns a thrown exception into a
 * failure code while keeping the exception. The expected order is: construct, make one library
 * call with native(), then call finish. finish rethrows the kept exception or checks the code,
 * then writes the deferred identity and session in that order.
 */
#include "signal/detail/StoreBridge.h"

#include <session_record.h>
#include <session_state.h>

#include "signal/detail/Native.h"

namespace veltrana::signal::detail {
namespace {

// Returned to the library when a store threw; below the library's own codes.
constexpr int kStoreThrew = SG_ERR_MINIMUM - 1;
// Returned for library calls this layer's store roles have no operation for.
constexpr int kNotARole = SG_ERR_INVAL;

// The role an operation was given; an operation that was not given a role
// never makes the library call it, so its absence is a fault of this layer.
template <class Role>
Role& role(Role* given) {
  // Operations pass null for roles they do not use, so reaching a null role is reported as an
  // internal error rather than dereferenced.
  if (given == nullptr) throw SignalError(SignalError::Kind::internalError, "store role not given");
  return *given;
}

}  // namespace

StoreBridge::StoreBridge(Context& context, StoreContext& storeContext, Roles roles, Direction direction,
                         bool checkTrustOnStore, bool identityAfterSession)
    : context_(context),
      storeContext_(storeContext),
      roles_(roles),
      direction_(direction),
      checkTrustOnStore_(checkTrustOnStore),
      identityAfterSession_(identityAfterSession) {
  // check throws on a negative code, so the constructor stops before any table is set.
  check(signal_protocol_store_context_create(&store_, context.native()), "create store context");
  // Every table is set, also for roles an operation does not use: the library
  // checks that a table is there before it calls into it.
  signal_protocol_session_store sessions{};
  sessions.load_session_func = &StoreBridge::loadSession;
  sessions.get_sub_device_sessions_func = &StoreBridge::subDeviceSessions;
  sessions.store_session_func = &StoreBridge::storeSession;
  sessions.contains_session_func = &StoreBridge::containsSession;
  sessions.delete_session_func = &StoreBridge::deleteSession;
  sessions.delete_all_sessions_func = &StoreBridge::deleteAllSessions;
  // self() casts this pointer back, so the bridge must outlive every library call made through
  // native().
  sessions.user_data = this;
  signal_protocol_pre_key_store preKeys{};
  preKeys.load_pre_key = &StoreBridge::loadPreKey;
  preKeys.store_pre_key = &StoreBridge::storePreKey;
  preKeys.contains_pre_key = &StoreBridge::containsPreKey;
  preKeys.remove_pre_key = &StoreBridge::removePreKey;
  preKeys.user_data = this;
  signal_protocol_signed_pre_key_store signedPreKeys{};
  signedPreKeys.load_signed_pre_key = &StoreBridge::loadSignedPreKey;
  signedPreKeys.store_signed_pre_key = &StoreBridge::storeSignedPreKey;
  signedPreKeys.contains_signed_pre_key = &StoreBridge::containsSignedPreKey;
  signedPreKeys.remove_signed_pre_key = &StoreBridge::removeSignedPreKey;
  signedPreKeys.user_data = this;
  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = &StoreBridge::identityKeyPair;
  identities.get_local_registration_id = &StoreBridge::localRegistrationId;
  identities.save_identity = &StoreBridge::saveIdentity;
  identities.is_trusted_identity = &StoreBridge::isTrustedIdentity;
  identities.user_data = this;
  int result = signal_protocol_store_context_set_session_store(store_, &sessions);
  if (result >= 0) result = signal_protocol_store_context_set_pre_key_store(store_, &preKeys);
  if (result >= 0) result = signal_protocol_store_context_set_signed_pre_key_store(store_, &signedPreKeys);
  if (result >= 0) result = signal_protocol_store_context_set_identity_key_store(store_, &identities);
  // The destructor does not run when a constructor throws, so the context is destroyed here before
  // check throws.
  if (result < 0) {
    signal_protocol_store_context_destroy(store_);
    check(result, "set up store context");
  }
}

StoreBridge::~StoreBridge() {
  signal_protocol_store_context_destroy(store_);
}

int StoreBridge::finish(int result, std::string_view operation) {
  // A store's own exception wins over the result code, which at that point is only kStoreThrew.
  if (error_) std::rethrow_exception(error_);
  check(result, operation);
  // The library saved the identity after it stored the session: the identity
  // goes first, and the session held back is stored only once it is kept.
  if (pendingIdentity_) savePendingIdentity();
  // The session is moved out and cleared before the store call, so a store that throws does not
  // leave it held.
  if (heldSession_) {
    HeldSession held = std::move(*heldSession_);
    heldSession_.reset();
    role(roles_.sessions).storeSession(held.record, held.address, storeContext_);
  }
  return result;
}

template <class Body>
int StoreBridge::guard(Body&& body) noexcept {
  // Once error_ is set, every later callback fails without touching a store. Only the first
  // exception is kept, and nothing is stored after a failure.
  if (error_) return kStoreThrew;  // a store failed already: do nothing more
  try {
    return body();
  } catch (...) {
    error_ = std::current_exception();
    return kStoreThrew;
  }
}

ProtocolAddress StoreBridge::address(const signal_protocol_address* address) const {
  // The name is copied using name_len rather than read up to a terminator.
  return ProtocolAddress(std::string(address->name, address->name_len),
                         static_cast<std::uint32_t>(address->device_id));
}

SessionRecord StoreBridge::sessionFromLibrary(const std::uint8_t* data, std::size_t len) {
  return SessionRecord(Bytes(data, data + len));
}

void StoreBridge::savePendingIdentity() {
  // The pending identity is cleared before the save, so the pendingIdentity_ check in storeSession
  // sees nothing pending afterwards.
  PendingIdentity pending = std::move(*pendingIdentity_);
  pendingIdentity_.reset();
  // A peer's identity that cannot be kept fails the operation before its
  // session is stored: otherwise the next identity of that peer would be
  // trusted on first use again.
  if (!role(roles_.identities).saveIdentity(pending.key, pending.address, storeContext_)) {
    throw SignalError(SignalError::Kind::callbackError, "save identity failed");
  }
}

// ---- session store

int StoreBridge::loadSession(signal_buffer** record, signal_buffer**, const signal_protocol_address* address,
                             void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    ProtocolAddress peer = bridge.address(address);
    std::optional<SessionRecord> session;
    // The record cached by containsSession for the same peer is used instead of a second store
    // read. The cache is cleared in either case, so it serves at most one load.
    if (bridge.lastLoaded_ && bridge.lastLoaded_->address == peer) {
      session = std::move(bridge.lastLoaded_->record);
    } else {
      session = role(bridge.roles_.sessions).loadSession(peer, bridge.storeContext_);
    }
    bridge.lastLoaded_.reset();
    bridge.loadedSession_ = std::move(session);
    // Returns 0 when there is no session and 1 with a serialized copy otherwise. loadedSession_
    // keeps the record for loadedSessionRecord(), and the user-record output is left untouched.
    if (!bridge.loadedSession_) return 0;
    *record = newBuffer(bridge.loadedSession_->serialize());
    return 1;
  });
}

int StoreBridge::subDeviceSessions(signal_int_list**, const char*, std::size_t, void*) {
  return kNotARole;
}

int StoreBridge::storeSession(const signal_protocol_address* address, std::uint8_t* record,
                              std::size_t recordLen, std::uint8_t*, std::size_t, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    ProtocolAddress peer = bridge.address(address);
    // A record without a current state, or a state without a remote identity key, skips the trust
    // check.
    if (bridge.checkTrustOnStore_) {
      session_record* parsed = nullptr;
      check(session_record_deserialize(&parsed, record, recordLen, bridge.context_.native()),
            "parse session record");
      // adopt takes over the reference from deserialize, so the record is released even if
      // isTrustedIdentity throws.
      auto owned = Ref<session_record>::adopt(parsed);
      session_state* state = session_record_get_state(owned.get());
      ec_public_key* identity = state != nullptr ? session_state_get_remote_identity_key(state) : nullptr;
      if (identity != nullptr && !role(bridge.roles_.identities)
                                      .isTrustedIdentity(PublicKey::fromNative(identity), peer,
                                                         bridge.direction_, bridge.storeContext_)) {
        // This is a plain code, not an exception: error_ stays empty and finish throws the
        // SignalError that check makes for it.
        return SG_ERR_UNTRUSTED_IDENTITY;
      }
    }
    // The cache is dropped so that a later load in the same call reads the store rather than a
    // record older than this one.
    bridge.lastLoaded_.reset();
    // Example: in a set-up from a bundle, the library calls storeSession first, so the session is
    // held. saveIdentity then sets the pending identity, and finish saves the identity before the
    // session. If an identity is already pending, it is saved and the session is stored at once.
    if (bridge.identityAfterSession_ && !bridge.pendingIdentity_) {
      bridge.heldSession_.emplace(HeldSession{std::move(peer), sessionFromLibrary(record, recordLen)});
      return SG_SUCCESS;
    }
    if (bridge.pendingIdentity_) bridge.savePendingIdentity();
    role(bridge.roles_.sessions)
        .storeSession(sessionFromLibrary(record, recordLen), peer, bridge.storeContext_);
    return SG_SUCCESS;
  });
}

int StoreBridge::containsSession(const signal_protocol_address* address, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    ProtocolAddress peer = bridge.address(address);
    auto session = role(bridge.roles_.sessions).loadSession(peer, bridge.storeContext_);
    bool found = session.has_value();
    // The cache is filled even when nothing is found, so the load that follows does not query the
    // store again.
    bridge.lastLoaded_.emplace(LoadedSession{std::move(peer), std::move(session)});
    return found ? 1 : 0;
  });
}

int StoreBridge::deleteSession(const signal_protocol_address*, void*) {
  return kNotARole;
}

int StoreBridge::deleteAllSessions(const char*, std::size_t, void*) {
  return kNotARole;
}

// ---- pre-key store

int StoreBridge::loadPreKey(signal_buffer** record, std::uint32_t id, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    *record = newBuffer(role(bridge.roles_.preKeys).loadPreKey(id, bridge.storeContext_).serialize());
    return SG_SUCCESS;
  });
}

int StoreBridge::storePreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    role(bridge.roles_.preKeys)
        .storePreKey(PreKeyRecord::deserialize(bridge.context_, {record, len}), id, bridge.storeContext_);
    return SG_SUCCESS;
  });
}

int StoreBridge::containsPreKey(std::uint32_t, void*) {
  return kNotARole;
}

int StoreBridge::removePreKey(std::uint32_t id, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    role(bridge.roles_.preKeys).removePreKey(id, bridge.storeContext_);
    return SG_SUCCESS;
  });
}

// ---- signed pre-key store

int StoreBridge::loadSignedPreKey(signal_buffer** record, std::uint32_t id, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    *record =
        newBuffer(role(bridge.roles_.signedPreKeys).loadSignedPreKey(id, bridge.storeContext_).serialize());
    return SG_SUCCESS;
  });
}

int StoreBridge::storeSignedPreKey(std::uint32_t id, std::uint8_t* record, std::size_t len, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    role(bridge.roles_.signedPreKeys)
        .storeSignedPreKey(SignedPreKeyRecord::deserialize(bridge.context_, {record, len}), id,
                           bridge.storeContext_);
    return SG_SUCCESS;
  });
}

int StoreBridge::containsSignedPreKey(std::uint32_t, void*) {
  return kNotARole;
}

int StoreBridge::removeSignedPreKey(std::uint32_t, void*) {
  return kNotARole;
}

// ---- identity store

int StoreBridge::identityKeyPair(signal_buffer** publicData, signal_buffer** privateData, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    IdentityKeyPair pair = role(bridge.roles_.identities).identityKeyPair(bridge.storeContext_);
    // Both library buffers are owned by Buffer until both exist, so a throw in between frees them.
    // Pointers are handed out only after both are made.
    Buffer publicKey(newBuffer(pair.publicKey().serialize()));
    Bytes privateBytes = pair.privateKey().serialize();
    Buffer privateKey(newBuffer(privateBytes));
    // The temporary copy of the private key is zeroed once it sits in the library buffer.
    std::fill(privateBytes.begin(), privateBytes.end(), 0);
    *publicData = publicKey.release();
    *privateData = privateKey.release();
    return SG_SUCCESS;
  });
}

int StoreBridge::localRegistrationId(void* userData, std::uint32_t* registrationId) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    *registrationId = role(bridge.roles_.identities).localRegistrationId(bridge.storeContext_);
    return SG_SUCCESS;
  });
}

int StoreBridge::saveIdentity(const signal_protocol_address* address, std::uint8_t* key, std::size_t keyLen,
                              void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    // A null key is how the library asks for removal, which no role offers.
    if (key == nullptr) return kNotARole;  // removing a peer's identity is not a role operation
    // The save is only recorded here and done later by savePendingIdentity. A second call before
    // then replaces the first.
    bridge.pendingIdentity_.emplace(
        PendingIdentity{bridge.address(address), PublicKey::deserialize(bridge.context_, {key, keyLen})});
    return SG_SUCCESS;
  });
}

int StoreBridge::isTrustedIdentity(const signal_protocol_address* address, std::uint8_t* key,
                                   std::size_t keyLen, void* userData) {
  auto& bridge = self(userData);
  return bridge.guard([&] {
    PublicKey identity = PublicKey::deserialize(bridge.context_, {key, keyLen});
    // The library reads 1 as trusted and 0 as untrusted.
    return role(bridge.roles_.identities)
                   .isTrustedIdentity(identity, bridge.address(address), bridge.direction_,
                                      bridge.storeContext_)
               ? 1
               : 0;
  });
}

}  // namespace veltrana::signal::detail
