#pragma once

#include "link/BLEUserLinkPolicy.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEPeer;

/// What the handshake manager asks of its owner (the message operator)
/// before it lets a peer's claim touch anything. Called on the main queue,
/// or on the app's thread for what a secure-connection request sets off at
/// once; never while the manager holds its lock.
class BLEHandshakeManagerDataSource {
 public:
  virtual ~BLEHandshakeManagerDataSource() = default;

  /// Whether one more handshake with `for_`, a linked peer, fits under the
  /// connection limit (the peer itself is never counted against itself).
  virtual bool canAcceptConnections(const BLEPeer& for_) = 0;
  /// What an admission of `userId` through the linked peer `through`,
  /// proving the session with that user or not, would come to under the
  /// one-link-per-user rule (BLEUserLinkPolicy). Asked at every step of a
  /// claim, not only at its first message.
  virtual BLEAdmission admission(const Uuid& userId, const BLEPeer& through, bool proves) = 0;
};

}  // namespace veltrana
