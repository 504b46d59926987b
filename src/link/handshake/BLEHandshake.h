#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "link/BLEPeer.h"
#include "link/handshake/BLEHandshakeMessageType.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// One running handshake with one linked peer, as the handshake manager keeps
/// it in its list. It is tied to its peer by object identity (the same
/// BLEPeer), and every message it sends goes under the transaction id
/// `userId`.
///
/// Thread-safe: the fields that change while it runs (`currentType`,
/// `isValidatingSecureConnection`, `peerHoldsSession`, `answersRequest`,
/// `messagesQueued`, `holdsUnprovenSession`) are guarded by a lock of its
/// own; the others never change.
class BLEHandshake {
 public:
  /// A handshake this side starts with `blePeer`: `start`, or `keyExchange`
  /// when the peer has finished its admitting handshake. Null when the peer
  /// has no user id.
  static std::shared_ptr<BLEHandshake> makeInitiator(std::shared_ptr<BLEPeer> blePeer);

  /// A handshake this side answers, from the "id" of the peer's first message:
  /// `startResponse`, or `keyExchangeResponse` when the peer has finished its
  /// admitting handshake. Null when `advertisingString` is not an advertising
  /// record; otherwise the peer takes the record's user id and device type.
  static std::shared_ptr<BLEHandshake> make(std::shared_ptr<BLEPeer> blePeer,
                                            std::string_view advertisingString);

  BLEHandshake(const BLEHandshake&) = delete;
  BLEHandshake& operator=(const BLEHandshake&) = delete;

  /// The peer's user id; also the transaction id of this handshake's messages.
  const Uuid& userId() const { return userId_; }
  const std::shared_ptr<BLEPeer>& blePeer() const { return blePeer_; }
  /// The peer's advertising string as received; empty when this side started.
  const std::string& advertisingString() const { return advertisingString_; }

  /// Whether this is the admitting handshake (start, startResponse, ...)
  /// rather than a secure-connection one (keyExchange, ...).
  bool admits() const { return admits_; }

  /// The type of the message this side sends, or sent last.
  BLEHandshakeMessageType currentType() const;
  void setCurrentType(BLEHandshakeMessageType type);
  /// This side sent a safety-number half in this handshake and its own check
  /// did not fail.
  bool isValidatingSecureConnection() const;
  void setIsValidatingSecureConnection(bool validating);
  /// The peer's latest message in this handshake opened under the Signal
  /// session with its user: the peer holds the session's keys.
  bool peerHoldsSession() const;
  void setPeerHoldsSession(bool holds);
  /// This device's app asked for the secure connection this key exchange
  /// makes: always so for one this side started; for one it answers, when
  /// the app asked while it ran (or this side gave its own up for it). Its
  /// outcome is then that request's outcome.
  bool answersRequest() const;
  void setAnswersRequest(bool answers);
  /// Whether this side started it (it sent the first message).
  bool startedHere() const { return advertisingString_.empty(); }
  /// How many of its messages the link has taken to send.
  int messagesQueued() const;
  void noteMessageQueued();
  /// A key exchange this side answers: the session it set up from the
  /// peer's bundle is held, and the peer has not yet shown that it holds its
  /// half (its `success` has not arrived).
  bool holdsUnprovenSession() const;
  void setHoldsUnprovenSession(bool holds);

 private:
  BLEHandshake(Uuid userId, std::shared_ptr<BLEPeer> blePeer, std::string advertisingString,
               BLEHandshakeMessageType currentType);

  const Uuid userId_;
  const std::shared_ptr<BLEPeer> blePeer_;
  const std::string advertisingString_;
  const bool admits_;

  mutable std::mutex mutex_;
  BLEHandshakeMessageType currentType_;        // guarded by mutex_
  bool isValidatingSecureConnection_ = false;  // guarded by mutex_
  bool peerHoldsSession_ = false;              // guarded by mutex_
  bool answersRequest_ = false;                // guarded by mutex_
  int messagesQueued_ = 0;                     // guarded by mutex_
  bool holdsUnprovenSession_ = false;          // guarded by mutex_
};

}  // namespace veltrana
