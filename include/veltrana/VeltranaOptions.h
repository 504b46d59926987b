#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

/// The obfuscation salt used when an app sets none. For development and tests
/// only: it is public, so it hides nothing. An app ships its own salt (at least
/// one byte) and never changes it afterwards, since the names and values of
/// every stored keychain item depend on it.
inline constexpr std::string_view kDevelopmentObfuscationSalt = "veltrana-development-salt";

/// The shared symmetric key used when an app sets none: the 32 bytes of this
/// text. For development and tests only: it is public, so anybody can open
/// what it seals. An app ships its own key (see VeltranaOptions::sharedKey).
inline constexpr std::string_view kDevelopmentSharedKey = "veltrana-development-shared-key!";

/// The base of the link's GATT identifiers when an app sets none. Not a
/// secret; devices that are to see each other must use the same one.
inline constexpr std::string_view kDefaultBaseUUID = "5E3A7C1D-9B2F-4E68-A0D4-7F1C2B8E6A93";

/// The kit's settings that the design leaves to the integrator, each with a
/// sensible default. A plain value. Each setting's comment states its
/// default and its rule: the range it must lie in, and any rule between
/// settings. The facade refuses, when it is made, options that break a rule
/// with std::invalid_argument, whose text names the setting. Every time-out
/// and interval is at most 1 day (86,400,000 ms), and every bound on what
/// the kit keeps at most 1,000,000. A range says what the kit accepts, not
/// what works on every link: three time-outs bound work at the link's pace
/// and have a practical floor, given with them (bleConnectionAttemptTimeout,
/// handshakeTimeout, and linkCentralReadTimeout together with
/// linkAttExchangeAllowance). Set to a few milliseconds they end
/// connections, handshakes or transfers before they can complete, and no
/// peer may ever be admitted: every duration at 1 ms admits nobody. With
/// those three at their floors, every other duration still works at 1 ms.
struct VeltranaOptions {
  /// The mask that keychain account names and values are combined with (see
  /// kDevelopmentObfuscationSalt). Must not be empty: the facade refuses
  /// an empty one when it is made. A secret: never logged.
  std::string obfuscationSalt{kDevelopmentObfuscationSalt};

  /// The keychain service of the session's own store, wiped when the session
  /// is destroyed. This, messageIdsKeychainService and meshKeychainService
  /// must not be empty, and must differ from each other and from the
  /// services of the Signal state
  /// ("com.veltrana.sdk.signal." followed by "generic", "device-ids",
  /// "sessions", "records", "signed-pre-keys" or "kyber-pre-keys"): a wipe
  /// empties a whole service.
  std::string sessionKeychainService = "com.veltrana.sdk.session";
  /// The keychain service of the sets of sent and received message ids.
  std::string messageIdsKeychainService = "com.veltrana.sdk.message-ids";
  /// The keychain access group of the kit's items; none by default.
  std::optional<std::string> keychainAccessGroup;

  /// How many ids of delivered messages the duplicate filter keeps (default
  /// 10,000; from 1 to 1,000,000). Past the bound the oldest id is forgotten
  /// first. The set is written to the keychain whole, so this bound is also
  /// what caps the cost of one write (about 50 bytes per id).
  std::size_t maxReceivedMessageIds = 10'000;
  /// How many ids of sent messages still awaiting their sent report are kept
  /// (default 1,000; from 1 to 1,000,000). Past the bound the oldest is
  /// forgotten first, and its sent report is then never made.
  std::size_t maxSentMessageIds = 1'000;
  /// How long a change of either message-id set may wait before both sets
  /// are written to the keychain (default 250 ms; from 0, written at every
  /// change, to 5 seconds). The changes made within one window share a
  /// single write; the window starts with the first change and is not
  /// extended by later ones.
  /// Pending changes are written when the service stops (also on the way to
  /// a destroyed session) and when the sets' owner goes. A crash inside the
  /// window loses the changes made in it: a message delivered then may be
  /// delivered again after a restart, and a message sent then gets no sent
  /// report.
  std::chrono::milliseconds messageIdsSaveWindow{250};

  /// The AES-GCM key (16, 24 or 32 bytes) that every device of one network
  /// shares: message metadata, broadcasts and the first handshake messages
  /// are sealed with it, so devices with different keys cannot talk. The
  /// default is kDevelopmentSharedKey, which protects nothing. An app sets
  /// its own before it constructs the facade, for example
  ///   VeltranaOptions options;
  ///   options.sharedKey = keyProvisionedToThisDevice;  // 32 random bytes
  /// and how its devices come to hold that key is the app's business (a
  /// provisioning server, a key derived from an enrolment secret, ...). A
  /// secret: never logged. Must be 16, 24 or 32 bytes long.
  std::vector<std::uint8_t> sharedKey{kDevelopmentSharedKey.begin(), kDevelopmentSharedKey.end()};
  /// The base UUID of the link's GATT service and characteristic
  /// identifiers. Must not be the nil UUID.
  Uuid baseUUID = *Uuid::parse(kDefaultBaseUUID);
  /// The connection limit of the Bluetooth operator: running handshakes,
  /// admitted users and linked peers not yet admitted stay below it
  /// (default 8; from 0, which refuses every peer, to 1,000,000).
  int maximumAllowedConnections = 8;

  /// The keychain service of the mesh propagation list.
  std::string meshKeychainService = "com.veltrana.sdk.mesh";
  /// How long one mesh send to a neighbour may stay unreported before it is
  /// looked at: one the link still holds (queued, or moving at the pace its
  /// own bounds allow) stops holding up the mesh sends to other neighbours
  /// (which wait for the outstanding ones until then), still bars a second
  /// copy to its neighbour and is looked at again this much later; one the
  /// link has dropped without a report is given up as failed, and the
  /// neighbour is then offered the message again while the message's relay
  /// budget lasts.
  /// Default 30 s; from 1 ms to 1 day.
  std::chrono::milliseconds meshSendTimeout{30'000};
  /// How many message ids acknowledged by reach messages are remembered
  /// (default 10,000; from 1 to 1,000,000; the oldest is forgotten first).
  std::size_t maxReachMessageIds = 10'000;
  /// How many mesh sends to one neighbour may be outstanding at once
  /// (default 8; from 1 to 1,000,000): a relay or mesh message for a
  /// neighbour that has this many passes it over for now (the other
  /// neighbours do not wait for it) and is offered to it again once a
  /// transaction has ended.
  /// Keeps traffic heavier than a link carries from piling up before the
  /// app's own direct messages to that neighbour.
  std::size_t meshMaxOutstandingSendsPerPeer = 8;
  /// How many mesh send chains (a message handed to its neighbours one at a
  /// time) may wait at once for the sends outstanding (default 64; from 1 to
  /// 1,000,000); a chain beyond it ends, and the neighbours it had left are
  /// kept with the stored message and offered it as soon as a chain may wait
  /// again. Each waiting chain holds its message.
  std::size_t meshMaxWaitingChains = 64;

  // The Bluetooth link.
  /// How long a start may wait for the link to report that it is scanning
  /// and advertising. A start still unreported then fails with
  /// BLEUnknownError (status back to not started) and takes its link down:
  /// nothing of the failed start stays on the air (the users its link
  /// admitted meanwhile are reported disconnected), and it does not come
  /// back by itself. Default 30 s; from 1 ms to 1 day. A time-out shorter
  /// than the radio takes to begin scanning and advertising fails every
  /// start (the simulated air begins at once; a radio may take a second).
  /// A start that meets Bluetooth off or not allowed fails at once instead,
  /// and waits for Bluetooth, with no time-out. The starts the service makes
  /// by itself (Bluetooth back while it waits, a reset ended, the link's
  /// restart after its last peer left) have the same bound, counted from
  /// when Bluetooth is on again.
  std::chrono::milliseconds bleStartTimeout{30'000};
  /// How long one connection to a discovered device may take until its
  /// transfer characteristic is found; an attempt still open then is
  /// cancelled and forgotten, and the device is tried again after its
  /// back-off (see bleRetryBackoffMax). Default 10 s; from 1 ms to 1 day.
  /// Practical floor 1 s: a connection and its service discovery must fit
  /// in it (alone, the simulated air needs about 100 ms; a radio more).
  std::chrono::milliseconds bleConnectionAttemptTimeout{10'000};
  /// How many advertising texts of devices running another major version of
  /// the kit are remembered as ignored (default 256; from 1 to 1,000,000;
  /// the oldest is forgotten first).
  std::size_t bleMaxIgnoredPeers = 256;
  /// How often the link looks whether to restart its scan, so that a device
  /// still in range that is waiting for a connection (one whose back-off has
  /// run out, or one passed over while the connection limit was reached) is
  /// reported and connected again; a scan reports each device only once
  /// while it stays in range. Also the first back-off after a failed
  /// connection attempt. Default 10 s; from 1 ms to 1 day, and at most
  /// bleRetryBackoffMax. A shorter interval finds such a device sooner at the
  /// cost of a few more radio reports.
  std::chrono::milliseconds bleRescanInterval{10'000};
  /// The longest wait before a device is tried again after it refused this
  /// one (it closed the connection, rejected the handshake or dropped the
  /// link before admitting this device) or its connection attempt failed.
  /// The wait starts at bleRescanInterval and doubles with every further
  /// failure up to this bound; a device that was out of range and came back
  /// is tried at once, and an admission forgets its failures. Default 300 s;
  /// from 1 ms to 1 day, and at least bleRescanInterval.
  std::chrono::milliseconds bleRetryBackoffMax{300'000};
  /// How many devices waiting to be tried again are remembered (default 256;
  /// from 1 to 1,000,000); past the bound the one whose last failure is
  /// oldest is forgotten first, and is then tried at its next report.
  std::size_t bleMaxBackedOffPeers = 256;

  // The Bluetooth link: handshakes.
  /// How long a handshake with a linked peer may run before it is dropped,
  /// and how long a linked peer of either role may take to be admitted: a
  /// peer whose admission has not completed by then is let go (so a silent
  /// peer cannot hold a connection slot for ever), and a secure connection not
  /// made by then fails with cannotCreateSecureConnection. A secure
  /// connection whose link is lost before then ends with the user's
  /// veltranaDidDisconnect instead, and no outcome of its own: the app asks
  /// again after the next veltranaDidConnect. Default 10 s; from
  /// 1 ms to 1 day. Practical floor 1 s: a whole handshake must fit in it
  /// (alone, the simulated air needs about 80 ms for an admission and
  /// 150 ms for a secure connection, whose key exchange carries a pre-key
  /// bundle; a radio with connection intervals up to 125 ms needs several
  /// times that, so keep well above the floor there).
  std::chrono::milliseconds handshakeTimeout{10'000};
  /// How many messages to one user may wait for a key exchange with that
  /// user, started by either side (default 64; from 1 to 1,000,000). While
  /// it runs, direct and mesh messages to the user wait, in the order they
  /// were sent, and go sealed under the new session once it is made; a send
  /// beyond this bound is refused with VeltranaError::internalError, as a
  /// full link queue refuses one. A send to the user goes behind those still
  /// waiting, also after the exchange ended, until they are all on their way.
  std::size_t keyExchangeMaxHeldMessages = 64;
  /// How many users this device remembers a key exchange in doubt with
  /// (default 1,024; from 1 to 1,000,000). A key exchange that ends without
  /// the secure report after its messages may have changed the other side's
  /// session (a time-out, a lost link, a reply that fits no step) leaves the
  /// two sides' sessions in doubt: until a new key exchange with the user
  /// ends secure, or the user is admitted again over a direct link, direct
  /// and mesh messages to the user are refused at the call with
  /// VeltranaError::inconsistentConnection. Past the bound the user whose
  /// doubt is oldest is forgotten first, and messages to that user go as
  /// they would without it.
  std::size_t keyExchangeMaxUsersInDoubt = 1024;

  // The Bluetooth link: transfers.
  /// How long an incomplete incoming packet may go without a chunk. Past it,
  /// the packet is dropped when its sender's next chunk arrives, and that
  /// chunk is taken as the start of a new message, so a broken transfer (a
  /// failed read, a peer that restarted mid-message) cannot swallow the
  /// sender's later messages. One chunk may take many connection events: a
  /// 512-byte chunk is 30 ATT exchanges at the smallest MTU, 4 at MTU 185.
  /// Where the sender's own bound on its next chunk (see
  /// linkAttExchangeAllowance) is longer than this, that bound and two more
  /// exchanges are waited for instead, so a chunk moving at the pace the
  /// sender allows itself is never cut off. Default 10 s, which covers a
  /// chunk at the smallest MTU with the default allowance; from 1 ms to 1
  /// day.
  std::chrono::milliseconds linkIncomingPacketIdleTimeout{10'000};
  /// How long a central being sent a message may take to read its next
  /// chunk. A central that has not read on by then (a failed read it
  /// ignores, a stalled device) is let go, and the messages queued for other
  /// centrals go on: one central never holds up the others. Like the 3 s
  /// write time-out toward peripherals. Default 3 s; from 1 ms to 1 day.
  /// Practical floor 1 s, or else keep linkAttExchangeAllowance at its
  /// default: a central is given the longer of this and the allowance for
  /// each exchange, and with both at a millisecond or two no central reads
  /// in time and none is admitted.
  std::chrono::milliseconds linkCentralReadTimeout{3'000};
  /// How many messages may wait in the link for one peer (default 64; from 1
  /// to 1,000,000). A send beyond it is refused: a direct send throws
  /// VeltranaError::internalError, a mesh send passes that neighbour by for
  /// now. Bounds what the link holds for a peer that takes messages more
  /// slowly than they come.
  std::size_t linkMaxQueuedTransactionsPerPeer = 64;
  /// What one ATT request/response exchange (one connection event) may take
  /// on a healthy link: at least the longest connection interval the link's
  /// devices use. A write left unacknowledged, or a central that has not
  /// read its next chunk, is let go only after this allowance for every
  /// exchange it may be waiting for, when that is longer than the 3 s write
  /// time-out or linkCentralReadTimeout: a 512-byte chunk is 30 exchanges
  /// at the smallest MTU. The receiver's linkIncomingPacketIdleTimeout
  /// follows the same allowance. The default, 150 ms, covers connection
  /// intervals up to 125 ms (the low-power settings of phones) with room for
  /// the events' jitter. From 1 ms to 4 s (the longest connection interval
  /// Bluetooth LE allows). bleConnectionAttemptTimeout and handshakeTimeout
  /// do not follow this allowance: on links much slower than the default
  /// covers (at the smallest MTU, from about a 1 s interval on) connecting
  /// and admitting take longer than their 10 s defaults, so raise them too.
  /// Practical floor: see linkCentralReadTimeout.
  std::chrono::milliseconds linkAttExchangeAllowance{150};
};

}  // namespace veltrana
