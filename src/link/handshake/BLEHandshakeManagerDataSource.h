#pragma once

namespace veltrana {

/// What the handshake manager asks of its owner (the message operator)
/// before it answers a peer's `start`. Called on the main queue, never while
/// the manager holds its lock.
class BLEHandshakeManagerDataSource {
 public:
  virtual ~BLEHandshakeManagerDataSource() = default;

  /// Whether one more peer fits under the connection limit.
  virtual bool canAcceptConnections() = 0;
};

}  // namespace veltrana
