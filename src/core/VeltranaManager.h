#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/MessageManager.h"
#include "core/MessageManagerDelegate.h"
#include "core/MessageOperator.h"
#include "veltrana/PropagationProfile.h"
#include "veltrana/TransmissionMode.h"
#include "veltrana/VeltranaDelegate.h"
#include "veltrana/VeltranaFingerprint.h"
#include "veltrana/VeltranaOptions.h"
#include "veltrana/platform/log/Logger.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
}
class CypherManager;
class KeychainRepository;
class SessionManager;

/// The lifecycle state of the service.
class ServiceStatus {
 public:
  enum class Case { notStarted, startInProgress, started, stopInProgress };

  static ServiceStatus notStarted() { return ServiceStatus(Case::notStarted, false); }
  static ServiceStatus startInProgress() { return ServiceStatus(Case::startInProgress, false); }
  static ServiceStatus started() { return ServiceStatus(Case::started, false); }
  /// A stop was accepted; `isDestroyingSession` when `destroySession()` asked for it.
  static ServiceStatus stopInProgress(bool isDestroyingSession) {
    return ServiceStatus(Case::stopInProgress, isDestroyingSession);
  }

  Case value() const { return case_; }
  /// Meaningful for stopInProgress only.
  bool isDestroyingSession() const { return isDestroyingSession_; }

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;

 private:
  ServiceStatus(Case value, bool isDestroyingSession)
      : case_(value), isDestroyingSession_(isDestroyingSession) {}
  Case case_;
  bool isDestroyingSession_;
};

/// The one service manager behind the facade: it keeps the service status
/// and the propagation profile, runs the lifecycle (start, stop, destruction
/// of the session), forwards sends, secure-connection and fingerprint
/// requests, and turns the message manager's reports into calls of the app's
/// delegate, which it holds weakly. Every delegate call of the kit is made
/// here, synchronously, on the thread of the event that causes it.
///
/// Start on a device: the session's keychain repository, the user id (the
/// one given, which must equal the one stored by an earlier start until the
/// session is destroyed; with none given, the stored one, or a new one), the
/// session manager, the cipher manager with the shared key, the message-id
/// repository, the mesh manager and the message manager with one operator
/// per operator type; a user id not yet stored is stored once all of these
/// steps have succeeded; then every operator's link is brought up. The
/// start completes when a link reports that it has started; a start still
/// unreported after the start time-out takes its links down and fails. Each
/// accepted start is an attempt of its own from the moment it is accepted,
/// and its time-out, armed when the call has brought its links up, ends that
/// attempt only: one start, one outcome.
///
/// The links of a start stay up until the app stops the service, destroys
/// the session, starts it again or the start times out: a Bluetooth failure
/// leaves the status at not started with the links waiting, and they start
/// the service again by themselves when Bluetooth returns. While they wait,
/// `stopService` and `destroySession` take them down (a stop, reported as
/// such); only with no links up is the service not started for them.
///
/// A start the links make by themselves (Bluetooth back while they wait, a
/// reset ended, a restart after the last peer left: reported as `willStart`)
/// has the same bound as the app's: reported within the start time-out, the
/// service is started again; otherwise it ends as a timed-out start of the
/// app does, its links taken down. Meanwhile the status stays what it was
/// (started, or not started while waiting), so that the app can stop it.
/// A time-out, of either kind of start, holds the status at start in
/// progress from the moment it takes the links down until its failure is
/// told: a call made meanwhile (from inside its reports of the users let
/// go, or from another thread) is refused, and the failure is the start's
/// one outcome.
///
/// The app's call has the last word: a link's start or failure report never
/// changes a stop in progress, and a stop or destruction completes exactly
/// once, a stop when its links have been stopped (their stop reports are
/// expected before `stopLink()` returns and change nothing by themselves), a
/// destruction when its wipe has ended too. Each start gives its message
/// manager a relay of its own as delegate; the relay is dropped when the
/// session's links go down, so that what an ended session reports (a stopped
/// or replaced link, a destroyed user's sends) reaches neither the status nor
/// the app.
///
/// Thread-safe: the status, the profile and the session's components are
/// guarded by one lock, never held while the delegate, the message manager
/// or an operator is called. Always owned by a shared pointer.
class VeltranaManager : public MessageManagerDelegate, public std::enable_shared_from_this<VeltranaManager> {
 public:
  /// The user-defaults key of the first-launch flag.
  static constexpr std::string_view kFirstLaunchKey = "veltrana.firstLaunch";
  /// The key of the user id in the session's keychain repository.
  static constexpr std::string_view kUserIdKey = "userId";

  /// Sets the environment's log level, logs "Initializing the SDK" and reads
  /// (and on the first launch clears) the first-launch flag. Throws
  /// std::invalid_argument, before anything else, for options that
  /// checkOptions() refuses.
  VeltranaManager(platform::Environment& env, std::weak_ptr<VeltranaDelegate> delegate,
                  platform::LogLevel logLevel, VeltranaOptions options = {},
                  std::vector<MessageOperatorFactory> messageOperatorTypes = {});
  ~VeltranaManager() override;
  VeltranaManager(const VeltranaManager&) = delete;
  VeltranaManager& operator=(const VeltranaManager&) = delete;

  /// "VeltranaSDK.VeltranaManager".
  static std::string description();

  ServiceStatus serviceStatus() const;
  bool isFirstLaunch() const { return isFirstLaunch_; }
  PropagationProfile propagationProfile() const;
  const VeltranaOptions& options() const { return options_; }

  std::shared_ptr<KeychainRepository> keychainRepository() const;
  std::shared_ptr<SessionManager> sessionManager() const;
  std::shared_ptr<CypherManager> cypherManager() const;
  std::shared_ptr<MessageManager> messageManager() const;

  /// The outcome reaches the delegate. Throws only std::invalid_argument, for
  /// a profile value outside the five cases (made by a cast) and for the nil
  /// UUID as the user id, before the status changes and with nothing stored.
  void start(const std::optional<Uuid>& withUserId, PropagationProfile andPropagationProfile);
  void notifyStartError(const VeltranaError& error, bool shouldResetStatus);
  void stopService(bool isDestroyingSession);
  void notifyStopError(const VeltranaError& error);
  /// Decides by status: wipe at once (not started), stop then wipe (started,
  /// or links waiting for Bluetooth), or refuse. An accepted destruction
  /// holds the status at stopInProgress(isDestroyingSession: true) until its
  /// wipe has ended, whichever status it began in, so that every lifecycle
  /// call meanwhile is refused with destroySessionInProgress.
  void destroySession();
  void notifyDestroySessionError(const VeltranaError& error);
  void establishSecureConnection(const Uuid& with);
  /// Throws serviceNotStarted unless started, then what the message manager throws.
  Uuid send(const Bytes& data, const TransmissionMode& using_);
  /// Throws serviceNotStarted unless started; nothing without a session.
  std::optional<VeltranaFingerprint> fingerprint(const Uuid& for_);
  /// Throws serviceNotStarted unless started; false on any failure.
  bool isFingerprintValid(const Bytes& fingerprint, const Uuid& for_);
  /// The session's user id while started; nothing otherwise.
  std::optional<Uuid> currentUserId() const;
  /// The admitted users while started; nothing otherwise.
  std::optional<std::vector<Uuid>> connectedPeers() const;

  /// Stops every link of `messageManager`, forgets its admitted users
  /// without reports and drops its operators (and with them the links).
  static void takeLinksDown(MessageManager& messageManager);

  // MessageManagerDelegate
  void willStart() override;
  void didStart() override;
  void didFailToStart(const VeltranaError& with) override;
  void didStop() override;
  void didConnect(const Uuid& with) override;
  void didDisconnect(const Uuid& from) override;
  void didEstablishSecureConnection(const Uuid& with) override;
  void didFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) override;
  void didSendMessage(const Uuid& with) override;
  void didReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) override;

 private:
  std::shared_ptr<VeltranaDelegate> delegate() const { return delegate_.lock(); }
  /// Step 4 of the start: makes the session's components, brings the links
  /// up and arms the time-out of the start `attempt`.
  void startOnDevice(const std::optional<Uuid>& withUserId, PropagationProfile profile,
                     std::uint64_t attempt);
  /// The user id stored by an earlier start, or nothing when none is stored.
  /// Throws StorageError::saveUserId when it cannot be read (a failed read is
  /// never taken for "none stored").
  static std::optional<Uuid> storedUserId(const KeychainRepository& repository);
  /// The wipe of an accepted destruction (the status is
  /// stopInProgress(isDestroyingSession: true)): the session's keychain
  /// repository and all Signal state. A keychain look-up that fails is a failed wipe
  /// (storageError, code 0); only one that finds nothing is an empty
  /// repository, whose removal is not tried. Then returns the status to
  /// notStarted and reports the outcome to the delegate. Never throws.
  void destroySessionValues();
  /// The wipe itself; throws what stopped it.
  void wipeSessionValues();
  /// What a session's relay hands on, each only while that relay is the
  /// current session's (`from`; nullptr: whatever session is current).
  class SessionReports;
  /// A link of `from` is coming up: unless the app's own start is under
  /// way, a start the links make by themselves begins, with a time-out of
  /// its own.
  void linkWillStart(const SessionReports* from);
  void linkDidStart(const SessionReports* from);
  void linkDidFailToStart(const SessionReports* from, const VeltranaError& with);
  bool isCurrentSession(const SessionReports* from) const;
  bool isCurrentSessionLocked(const SessionReports* from) const;
  /// Whether a start or failure report of `from` may move the status.
  bool mayMoveStatusLocked(const SessionReports* from) const;
  /// Logs a start failure and tells the app.
  void tellStartFailure(const VeltranaError& error);
  /// Moves to stopInProgress and ends the session's reports; answers the
  /// message manager whose links are to be taken down, if any.
  std::shared_ptr<MessageManager> beginStopLocked(bool isDestroyingSession);
  /// Takes the links down, returns to notStarted and reports the stop, or
  /// wipes the session when it is being destroyed.
  void completeStop(bool isDestroyingSession, const std::shared_ptr<MessageManager>& running);
  /// The message manager while started, else nothing.
  std::shared_ptr<MessageManager> startedMessageManager() const;
  void setStatusLocked(ServiceStatus status);
  /// Has startDidTimeOut(attempt) run on the main queue after the start time-out.
  void armStartTimeOut(std::uint64_t attempt);
  /// Ends the start `attempt` as failed (BLEUnknownError), its links taken
  /// down, when it is still unreported after the start time-out.
  void startDidTimeOut(std::uint64_t attempt);

  platform::Environment& env_;
  const std::weak_ptr<VeltranaDelegate> delegate_;
  const VeltranaOptions options_;
  const std::vector<MessageOperatorFactory> messageOperatorTypes_;
  bool isFirstLaunch_ = true;

  mutable std::mutex mutex_;
  ServiceStatus serviceStatus_ = ServiceStatus::notStarted();             // guarded by mutex_
  PropagationProfile propagationProfile_ = PropagationProfile::standard;  // guarded by mutex_
  std::shared_ptr<KeychainRepository> keychainRepository_;                // guarded by mutex_
  std::shared_ptr<SessionManager> sessionManager_;                        // guarded by mutex_
  std::shared_ptr<CypherManager> cypherManager_;                          // guarded by mutex_
  std::shared_ptr<MessageManager> messageManager_;                        // guarded by mutex_
  // The relay that hands on the reports of messageManager_ while its links
  // are up (started, starting, or waiting after a Bluetooth failure); null
  // once they have been taken down.
  std::shared_ptr<SessionReports> session_;  // guarded by mutex_
  // The last start, the app's or one the links began by themselves: only its
  // time-out may end a start. Moved on when a start is accepted or begins,
  // when the links report that they started or failed, and when a stop begins.
  std::uint64_t startAttempt_ = 0;  // guarded by mutex_
};

/// The case name of an error, as log lines write it ("peerIsNotConnected",
/// "storageError(code: 0)").
std::string caseName(const VeltranaError& error);

}  // namespace veltrana
