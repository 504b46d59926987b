#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "veltrana/Export.h"
#include "veltrana/PropagationProfile.h"
#include "veltrana/TransmissionMode.h"
#include "veltrana/VeltranaDelegate.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/VeltranaFingerprint.h"
#include "veltrana/VeltranaOptions.h"
#include "veltrana/Version.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class VeltranaManager;

/// The kit as the app sees it: exchange messages with nearby devices over
/// Bluetooth LE, directly, over several hops or to everybody.
///
/// Only one facade may exist per environment (the device; by default the
/// process's Environment::current()) at a time. The environment must outlive
/// the facade: the facade and everything it makes keep a reference to it,
/// and the facade's destructor still uses it. Calls that can fail at once
/// throw VeltranaError; start, stop, session destruction and secure
/// connections report their outcome through the delegate, which the kit
/// holds weakly.
///
///   auto app = std::make_shared<MyDelegate>();
///   VeltranaOptions options;
///   options.sharedKey = networkKey;   // never ship the development key
///   Veltrana kit(app, /*verboseLogging=*/false, options);
///   kit.start(std::nullopt, PropagationProfile::standard);
///   // ... veltranaDidStart(with:) arrives on the main queue ...
///   Uuid id = kit.send(bytes, TransmissionMode::p2p(peer));
///
/// What each call does by service state (not started / starting / started /
/// stopping after stop() / stopping after destroySession()):
/// - start: accepted / startInProgress / startInProgress / stopInProgress /
///   destroySessionInProgress;
/// - stop: serviceNotStarted / startInProgress / accepted / stopInProgress /
///   destroySessionInProgress;
/// - destroySession: wipe at once / startInProgress / stop, then wipe /
///   stopInProgress / destroySessionInProgress;
/// - send, fingerprint, isFingerprintValid, establishSecureConnection:
///   accepted when started, serviceNotStarted otherwise;
/// - currentUserId, connectedPeers: the value when started, nothing otherwise.
/// Refusals of start, stop, destroySession and establishSecureConnection reach
/// the delegate; the others are thrown. A session destruction is in progress
/// from the call until its wipe has ended, also when it began from not
/// started; the status is back at not started before its outcome is
/// reported, so the app may start again from inside that report.
///
/// Every operation is thread-safe and runs on the caller's thread up to the
/// point where the link queues work. Every start ends with exactly one
/// outcome, whichever thread calls what meanwhile. Calls and reports on
/// different threads are not ordered with each other: see VeltranaDelegate
/// for which report comes on which thread, and what an app calling from
/// several threads does about it.
class VELTRANA_EXPORT Veltrana {
 public:
  /// Throws VeltranaError::alreadyInstantiated while another facade of the
  /// environment lives (that one is not touched, `delegate` is not kept), and
  /// std::invalid_argument, whose text names the setting, for options the kit
  /// cannot work with (see VeltranaOptions).
  ///
  /// `verboseLogging` sets the level of the environment's logger to info,
  /// otherwise to error. The kit writes its own records at two levels only:
  /// errors, and traces of what it does (start, stop, peers, secure
  /// connections, sent messages, the link's states) at level trace. Info
  /// therefore adds none of the kit's records (only the simulated radio's
  /// notices and warnings). To see the traces, lower the level after the
  /// facade is made, since its constructor sets it:
  ///   environment.logger().setLevel(platform::LogLevel::trace);
  /// (platform::Environment::current() unless an environment is given). The
  /// records go to stderr unless Logger::setHandler() sends them elsewhere.
  Veltrana(std::shared_ptr<VeltranaDelegate> delegate, bool verboseLogging, VeltranaOptions options = {},
           platform::Environment& environment = platform::Environment::current());
  /// Stops a running service, quietly: its links go down and its connected
  /// users are dropped without any delegate operation (veltranaDidStop() is
  /// not called either). Then releases everything the kit holds; afterwards
  /// isStarted() and isInitialized() are false for the environment and a
  /// new facade may be made. Runs on the caller's thread, like stop().
  ~Veltrana();
  Veltrana(const Veltrana&) = delete;
  Veltrana& operator=(const Veltrana&) = delete;

  /// Starts the service for the user (the stored user id, or a new one that
  /// is then stored, when none is given). The outcome arrives through
  /// veltranaDidStart(with:) or veltranaDidFailToStart(with:). A user id
  /// other than the one stored by an earlier start fails with
  /// inconsistentUserId until destroySession() has run. Throws only
  /// std::invalid_argument, and changes nothing (no report, nothing stored),
  /// for the nil UUID as the user id and for a profile value that is none of
  /// the five PropagationProfile cases (one made by a cast).
  void start(const std::optional<Uuid>& withUserId, PropagationProfile andPropagationProfile);
  /// Outcome: veltranaDidStop() or veltranaDidFailToStop(with:). Also stops
  /// a service waiting for Bluetooth to come back (after a power-off), which
  /// would otherwise start again by itself.
  void stop();
  /// Wipes the stored session (user id, Signal identity and sessions, the
  /// ids of its sends still awaiting their report), stopping the service
  /// first when it runs or waits for Bluetooth. Outcome:
  /// veltranaDidDestroySession() or veltranaDidFailToDestroySession(with:).
  void destroySession();
  /// Sends the bytes and answers the message id; the first transfer is
  /// reported by veltranaDidSendMessage(with:). A direct message to a user
  /// who is not connected goes over several hops instead, as a mesh message
  /// (the receiver's app hears it as one); the id returned is that message's,
  /// the one its sent report and the receiver see.
  ///
  /// While a secure connection with the receiver is being set up (asked for
  /// by either app), direct and mesh messages to that receiver wait (the id
  /// is still returned at once) and go, in the order sent, encrypted under
  /// the new session once it is made; at most
  /// VeltranaOptions::keyExchangeMaxHeldMessages wait per receiver. If the
  /// secure connection is not made (veltranaDidFailToEstablishSecureConnection,
  /// the receiver disconnected, the service stopped), the waiting messages are
  /// dropped: never delivered, never reported sent. Either way they are dealt
  /// with before that report reaches the delegate, so a message sent from
  /// inside it goes as any message to the receiver goes then.
  ///
  /// A secure connection that was not made after its first message left
  /// this device or reached it (it timed out, its link was lost, a reply was
  /// not what it should be) leaves the two sides' sessions in doubt: the
  /// other side may hold a session this one does not, or none where this
  /// one holds one. Until a new secure connection with the receiver is made,
  /// or the receiver is connected again directly (its admission compares the
  /// safety numbers and clears what does not match), direct and mesh
  /// messages to it are refused with inconsistentConnection, rather than
  /// reported sent and then dropped by the receiver, or handed to its app
  /// undecrypted. The app asks for a secure connection again if the receiver
  /// is connected, or waits for the next veltranaDidConnect(with:). A secure
  /// connection the other side refused, or whose first message never left
  /// this device, leaves no doubt.
  ///
  /// How many bytes one message carries depends on its mode, since the link
  /// frames a payload in at most 255 chunks of at most 512 bytes:
  /// - p2p and mesh: at most 130,560 bytes; with a secure connection to the
  ///   receiver, at most 130,304 bytes: the checks run before the bytes are
  ///   encrypted, so they count the most the Signal encryption may add (256
  ///   bytes; in practice n bytes become 16 x floor(n / 16) + 69 from
  ///   n = 16,368 up);
  /// - broadcast: at most 130,532 bytes (its sealing adds 28);
  /// - toward a neighbour that connected to this device (a central, which
  ///   reads chunks of MTU - 3 bytes): at most 255 x (MTU - 3) bytes as they
  ///   go on the link, 46,410 at the usual MTU of 185 (46,154 of the app's
  ///   bytes with a secure connection to the receiver). A larger direct
  ///   message to such a neighbour is refused (below); a larger mesh or
  ///   broadcast message skips that neighbour, without a report.
  ///
  /// Throws VeltranaError: serviceNotStarted; dataValueIsEmpty for no bytes;
  /// dataLengthExceeded, with nothing sent or stored, for a message larger
  /// than its mode allows on any link (the first two limits above), and for a
  /// direct message larger than the receiver's connection can frame (both
  /// counting the most Signal encryption may add, 256 bytes, when there is a
  /// secure connection); internalError for a direct message while the link
  /// already holds VeltranaOptions::linkMaxQueuedTransactionsPerPeer
  /// messages for the receiver, for a direct or mesh message while
  /// VeltranaOptions::keyExchangeMaxHeldMessages wait for a secure
  /// connection with the receiver, and for a mesh or broadcast message while
  /// the 51 messages this device keeps for its neighbours are all its own
  /// and still on their way (send again once earlier ones are reported
  /// sent); inconsistentConnection for a direct or mesh message to a
  /// receiver whose secure connection ended in doubt (above); encryptionError;
  /// encodingError. A refused send changes nothing:
  /// nothing is stored, and the secure connection stays as it was.
  Uuid send(const Bytes& data, const TransmissionMode& using_);
  /// Asks for an end-to-end encrypted session with a connected user.
  /// Outcome: veltranaDidEstablishSecureConnection(with:) or
  /// veltranaDidFailToEstablishSecureConnection(with:error:), once per key
  /// exchange: a request made while one with the user runs (asked for by
  /// either side) is answered by that exchange's outcome. A secure
  /// connection not made within VeltranaOptions::handshakeTimeout fails with
  /// cannotCreateSecureConnection; one whose link is lost first ends with
  /// veltranaDidDisconnect(from:) and no outcome of its own: ask again after
  /// the next veltranaDidConnect(with:). The exchange's messages queue on
  /// the link behind the messages already queued for the user, in either
  /// direction (they must arrive first), so on a link that is busy with
  /// large messages it can time out: ask again once they are reported sent.
  /// A request that did not succeed may leave messages to the user refused
  /// until a new one does (see send).
  void establishSecureConnection(const Uuid& with);
  /// The safety number of the session with the user; nothing without one.
  std::optional<VeltranaFingerprint> fingerprint(const Uuid& for_);
  /// Whether a scanned safety number (the peer's scannable form) matches.
  bool isFingerprintValid(const Bytes& fingerprint, const Uuid& for_);
  /// The local user id while started; nothing otherwise.
  std::optional<Uuid> currentUserId() const;
  /// The connected users while started (possibly none); nothing otherwise.
  std::optional<std::vector<Uuid>> connectedPeers() const;

  /// Whether a facade of the environment lives.
  static bool isInitialized(platform::Environment& environment = platform::Environment::current());
  /// Whether the service of the environment has started.
  static bool isStarted(platform::Environment& environment = platform::Environment::current());

 private:
  platform::Environment& environment_;
  std::shared_ptr<VeltranaManager> veltranaManager_;
};

}  // namespace veltrana
