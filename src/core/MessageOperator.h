#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "veltrana/VeltranaOptions.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

namespace platform {
class Environment;
}
class CypherManager;
class MessageOperator;
class VeltranaError;

/// What a transport reports to the message manager. Every operation may be
/// called on any thread (the link's reports come on the main queue, sent
/// transactions also on the link's serial queue, the stop report on the
/// thread that stopped the link); none of them may be called while the
/// operator holds a lock of its own.
class MessageOperatorDelegate {
 public:
  virtual ~MessageOperatorDelegate() = default;

  /// The link is coming up (Bluetooth is powered on); its start report
  /// follows once it also advertises. Comes for the link's own starts too.
  /// Nothing by default.
  virtual void messageOperatorWillStart() {}
  /// The link is scanning and advertising.
  virtual void messageOperatorDidStart() = 0;
  /// Bluetooth authorisation or state makes the link unusable.
  virtual void messageOperatorDidFailToStart(const VeltranaError& with) = 0;
  /// The link has stopped; reported synchronously from inside `stopLink()`.
  virtual void messageOperatorDidStop() = 0;
  /// A peer's user has been admitted (also again for a user already admitted).
  virtual void messageOperatorDidConnect(const Uuid& with) = 0;
  /// An admitted user is gone.
  virtual void messageOperatorDidDisconnect(const Uuid& from) = 0;
  virtual void messageOperatorDidEstablishSecureConnection(const Uuid& with) = 0;
  virtual void messageOperatorDidFailToEstablishSecureConnection(const Uuid& with,
                                                                 const VeltranaError& error) = 0;
  /// A complete packet that is not a handshake message arrived over the link
  /// of the admitted user `from`.
  virtual void handleReceived(const Bytes& metadata, const std::optional<Bytes>& payload,
                              const Uuid& from) = 0;
  /// A link transaction (of any kind) has ended; `with` is its id.
  virtual void messageOperatorDidSendMessage(const Uuid& with) = 0;
};

/// What an operator is made with. The start sequence fills it for every
/// operator type of the message manager.
struct MessageOperatorContext {
  platform::Environment& environment;
  /// This device's user id.
  Uuid userID;
  /// The base of the link's GATT identifiers; devices that are to see each
  /// other use the same one.
  Uuid baseUUID;
  /// The encryption entry object, shared with the rest of the kit.
  std::shared_ptr<CypherManager> cypherManager;
  /// Running handshakes plus admitted users must stay below this.
  int maximumAllowedConnections = 0;
  /// The kit's options, from which an operator takes its own bounds and
  /// time-outs.
  VeltranaOptions options;
};

/// An operator type: makes one operator from the context. The message manager
/// sets the operator's delegate right after making it.
using MessageOperatorFactory = std::function<std::shared_ptr<MessageOperator>(const MessageOperatorContext&)>;

/// A transport as the message manager sees it: the users it has admitted,
/// its link and the secure-connection request. The Bluetooth operator is the
/// one in production; tests use fakes.
///
/// Implementations are thread-safe: every operation may be called from the
/// app's thread, the main queue and the link's queues at once.
class MessageOperator {
 public:
  /// The part this device plays in a key exchange with a user.
  enum class KeyExchange {
    none,         // none runs
    startedHere,  // this device asked for it and sent the first message
    answering,    // the user's device started it
  };

  virtual ~MessageOperator() = default;

  /// Sets the (weakly held) receiver of every report; an empty one drops them.
  virtual void setDelegate(std::weak_ptr<MessageOperatorDelegate> delegate) = 0;

  /// The ids of the admitted users, each once, in no defined order.
  virtual std::vector<Uuid> availableUserIDs() const = 0;
  /// Whether the user with this id has been admitted.
  virtual bool isUserAvailable(const Uuid& userID) const = 0;
  /// Forgets every admitted user without a report (the service's stop).
  virtual void removeAllAvailableUsers() = 0;

  /// Brings the link up. Its outcome is reported later: started, or a start
  /// failure.
  virtual void startLink() = 0;
  /// Stops the link, dropping its peers and queued transfers without
  /// reports; `messageOperatorDidStop()` is reported before this returns.
  virtual void stopLink() = 0;

  /// Queues one link transaction with the id `transactionID` toward the
  /// admitted user `to`, and returns as soon as it is queued. Throws
  /// `VeltranaError` only: peerIsNotConnected when the user is not admitted,
  /// dataLengthExceeded when the payload is too large for the link's framing.
  virtual void send(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& to,
                    const Uuid& transactionID) = 0;
  /// Throws what `send` would throw now for a transaction of these lengths
  /// toward `to`, and queues nothing: peerIsNotConnected, dataLengthExceeded,
  /// or internalError when the link holds as many transactions for the user
  /// as it may. Lets a caller refuse a message before it encrypts it. This
  /// default tests only that the user is admitted.
  virtual void checkSend(const Uuid& to, std::size_t metadataLength, std::size_t payloadLength) {
    (void)metadataLength;
    (void)payloadLength;
    if (!isUserAvailable(to)) throwPeerIsNotConnected();
  }

  /// Whether the link still holds the transaction `transactionID` (queued,
  /// or being moved), so that it ends with a report or with its peer's
  /// loss. This default knows of none.
  virtual bool isTransactionUnderway(const Uuid& transactionID) {
    (void)transactionID;
    return false;
  }

  /// Starts the secure handshake with an admitted user; the outcome comes
  /// back as `messageOperatorDidEstablishSecureConnection` or
  /// `messageOperatorDidFailToEstablishSecureConnection`.
  virtual void establishSecureConnection(const Uuid& with) = 0;

  /// Whether a key exchange with the admitted user `with` runs, and who
  /// started it. Every end of one is reported (secure, failed, or the user
  /// disconnected), after it no longer runs; a stop ends it unreported. This
  /// default knows of none.
  virtual KeyExchange keyExchange(const Uuid& with) const {
    (void)with;
    return KeyExchange::none;
  }
  /// Whether a key exchange with the user `with` (admitted or not) ended in
  /// doubt: it did not end secure, and may have changed the other side's
  /// session all the same. Set as the exchange stops running, before its end
  /// is reported; cleared by a key exchange with the user that ends secure,
  /// or the user's next admission. This default knows of none.
  virtual bool isSessionInDoubt(const Uuid& with) const {
    (void)with;
    return false;
  }
  /// Whether the link that carries the admitted user `with` is secure. This
  /// default knows of none.
  virtual bool isConnectedSecurely(const Uuid& with) const {
    (void)with;
    return false;
  }

 protected:
  [[noreturn]] static void throwPeerIsNotConnected();
};

/// The operator types the service manager of `env` makes its operators from,
/// in order: those set by setMessageOperatorTypes() for `env`, or else the
/// default ones (setDefaultMessageOperatorTypes). Tests register fakes.
/// Thread-safe.
std::vector<MessageOperatorFactory> messageOperatorTypes(platform::Environment& env);
/// Replaces the operator types of `env`; a facade made afterwards uses them.
void setMessageOperatorTypes(platform::Environment& env, std::vector<MessageOperatorFactory> types);
/// Sets the operator types of every environment for which none were set
/// (none until then). The core cannot name the Bluetooth operator, which
/// sits in the link below it; the facade installs it here before it reads
/// the types. Thread-safe; process-wide.
void setDefaultMessageOperatorTypes(std::vector<MessageOperatorFactory> types);

}  // namespace veltrana
