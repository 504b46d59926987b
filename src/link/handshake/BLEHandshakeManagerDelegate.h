#pragma once

#include <memory>

#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEPeer;
class VeltranaError;

/// What the handshake manager needs done and reports (the message operator
/// in production). Called on the main queue, or on the app's thread for
/// what a secure-connection request sets off at once; never while the
/// manager holds its lock, so every operation may call back into it.
class BLEHandshakeManagerDelegate {
 public:
  virtual ~BLEHandshakeManagerDelegate() = default;

  /// Sends the sealed bytes to the peer as the metadata of a transaction
  /// without payload, under `transactionID`. False when the link refused to
  /// queue them (nothing was queued); the manager then fails the handshake.
  virtual bool sendHandshakeMessage(const Bytes& message, const std::shared_ptr<BLEPeer>& to,
                                    const Uuid& transactionID) = 0;
  /// Takes back the messages queued for the peer under `transactionID` that
  /// have not begun to go out, so that they never go. True when every one
  /// still held was taken back; false when none was held (each went out, or
  /// left with the peer) or one has begun to go out. This default takes
  /// nothing back.
  virtual bool takeBackHandshakeMessages(const std::shared_ptr<BLEPeer>& to, const Uuid& transactionID) {
    (void)to;
    (void)transactionID;
    return false;
  }
  /// Ends the link to the peer.
  virtual void disconnectPeer(const std::shared_ptr<BLEPeer>& peer) = 0;
  /// The peer's admitting handshake has completed, and the manager's last
  /// ask of the data source did not refuse it: admit its user (the peer's
  /// isConnectedSecurely says whether the link proved the session).
  virtual void peerDidCompleteHandshake(const std::shared_ptr<BLEPeer>& peer) = 0;
  /// The peer answered this device's `start` with `reject`: it refused to
  /// admit this device (its user is carried there by another link, or the
  /// peer is full). The manager lets the peer go after this report.
  virtual void peerDidRejectAdmission(const std::shared_ptr<BLEPeer>& peer) { (void)peer; }
  /// The link to the peer is secure.
  virtual void peerDidEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer) = 0;
  /// A secure connection with the peer could not be made (inconsistentConnection
  /// or cannotCreateSecureConnection).
  virtual void peerDidFailToEstablishSecureConnection(const std::shared_ptr<BLEPeer>& peer,
                                                      const VeltranaError& error) = 0;
};

}  // namespace veltrana
