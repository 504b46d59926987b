#pragma once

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
  /// connection limit (the peer itself, while it waits for its admission,
  /// is not counted twice).
  virtual bool canAcceptConnections(const BLEPeer& for_) = 0;
  /// Whether the user is admitted through a live link other than the one to
  /// `except`: a second device claiming that user is then refused.
  virtual bool isAdmittedThroughAnotherLink(const Uuid& userId, const BLEPeer& except) = 0;
};

}  // namespace veltrana
