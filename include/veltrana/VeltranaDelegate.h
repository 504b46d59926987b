#pragma once

#include "veltrana/Export.h"
#include "veltrana/TransmissionMode.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class VeltranaError;

/// What the kit tells the app. The app implements every operation on one
/// object and hands it to `Veltrana` as a shared pointer; the kit holds it
/// weakly, never keeps it alive and skips every call once it is gone.
///
/// Every call is made synchronously on the thread of the event that causes
/// it:
/// - the caller's thread for the outcome of the app's own calls: a start
///   refused or failed at once (a lifecycle call in progress,
///   inconsistentUserId, a storage error, Bluetooth not allowed when the
///   start makes its link), a stop, a session destruction (its wipe
///   included) or a secure-connection request refused, a completed stop or
///   session destruction;
/// - the device's main queue for what the link reports: its start
///   (veltranaDidStart), Bluetooth state changes, the start time-out, peers,
///   secure connections, received data;
/// - the link's serial queue or the main queue for a sent message.
///
/// No lock of the kit is held during a call, so an implementation may call
/// back into `Veltrana`. It follows that reports made on different threads
/// are not ordered with each other, nor with calls made on other threads:
/// with stop() on the app's thread while the main queue hands on the link's
/// start, the app can hear veltranaDidStop() and then veltranaDidStart(),
/// with Veltrana::isStarted() already false. Each call still ends with
/// exactly one outcome, and the kit's status is always the latest. An app
/// that calls the kit from several threads either checks
/// Veltrana::isStarted() in veltranaDidStart() before acting on it, or makes
/// its lifecycle calls on the main queue (environment.mainQueue()->async),
/// where the link's reports come, so that calls and reports are ordered.
class VELTRANA_EXPORT VeltranaDelegate {
 public:
  virtual ~VeltranaDelegate() = default;

  /// The link is scanning and advertising; `with` is the local user id.
  /// Comes again without a call of the app: each time the device's last
  /// connected peer leaves (the link then restarts itself, so expect it
  /// whenever the connected users drop to none), when Bluetooth comes back
  /// on after it was reported unusable, and when a reset of Bluetooth ends
  /// (no failure is reported before it). Each of these starts is bounded by
  /// VeltranaOptions::bleStartTimeout like the app's own: if the link is not
  /// back on the air by then, veltranaDidFailToStart(BLEUnknownError) comes
  /// instead, after the peers it admitted are reported disconnected (the
  /// start is still in progress while they are: a start, stop or
  /// destroySession from inside those reports is refused with
  /// startInProgress), and the service is not started until the app starts
  /// it again.
  virtual void veltranaDidStart(const Uuid& with) = 0;
  /// A start was refused or failed, or Bluetooth became unusable (reported
  /// once per change: a restart of the link that finds it still unusable
  /// reports nothing new).
  virtual void veltranaDidFailToStart(const VeltranaError& with) = 0;
  /// A stop asked for by `stop()` has completed.
  virtual void veltranaDidStop() = 0;
  /// `stop()` was refused.
  virtual void veltranaDidFailToStop(const VeltranaError& with) = 0;
  /// The session's stored state has been wiped.
  virtual void veltranaDidDestroySession() = 0;
  /// `destroySession()` was refused or the wipe failed.
  virtual void veltranaDidFailToDestroySession(const VeltranaError& with) = 0;
  /// A peer has been admitted; `with` is the user id it presents, its claim
  /// until a secure connection with that user exists.
  virtual void veltranaDidConnect(const Uuid& with) = 0;
  /// An admitted peer is gone.
  virtual void veltranaDidDisconnect(const Uuid& from) = 0;
  /// What came over the link that carries this user's traffic opened under
  /// the end-to-end encrypted session with the user: a new session was set
  /// up, or, on admission, both sides still agreed on their safety number
  /// and the other end answered under the session. It does not show that
  /// the device on the link holds the keys: two devices of the network that
  /// relay every packet between the user's device and this one, unchanged,
  /// are reported secure too (they read nothing; while such a relay stays,
  /// the user's own device in range is refused and direct messages for the
  /// user go to the relay). A scanned safety number is what binds the user
  /// to a device, not to a link.
  virtual void veltranaDidEstablishSecureConnection(const Uuid& with) = 0;
  /// A secure-connection request was refused or its handshake failed (or
  /// did not end within VeltranaOptions::handshakeTimeout). A request whose
  /// link is lost first hears veltranaDidDisconnect instead; the app asks
  /// again after the next veltranaDidConnect.
  virtual void veltranaDidFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) = 0;
  /// The first link transfer of the message `send` returned this id for has ended.
  virtual void veltranaDidSendMessage(const Uuid& with) = 0;
  /// Part of the interface for compatibility; the kit never calls it.
  virtual void veltranaDidFailSendingMessage(const Uuid& with, const VeltranaError& withError) = 0;
  /// A message for this user, or a broadcast, has arrived for the first time.
  /// `using_` carries the sender's id.
  virtual void veltranaDidReceiveData(const Bytes& data, const Uuid& with,
                                      const TransmissionMode& using_) = 0;
};

}  // namespace veltrana
