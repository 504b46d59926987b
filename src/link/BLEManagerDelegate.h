#pragma once

#include <memory>
#include <optional>

#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEPeer;
class VeltranaError;

/// What the Bluetooth link reports upward, to its message operator. BLEManager
/// holds its delegate weakly: with the delegate gone a report is dropped and
/// a connection is never accepted.
///
/// Reports come on the device's main queue, except the start failure of the
/// authorisation check (on the thread that makes the manager), the stop
/// report (on the thread that stops the link) and the transfer reports (also
/// on "BLEProcesses"). The link holds none of its locks while it reports, so
/// an implementation may call the link back.
class BLEManagerDelegate {
 public:
  virtual ~BLEManagerDelegate() = default;

  /// Asked before connecting to a discovered peripheral: whether one more
  /// peer may be linked.
  virtual bool bleManagerCanAcceptConnection() = 0;
  /// The central has become powered on: the link is coming up (scanning
  /// now, advertising once the peripheral is powered on too) and reports
  /// bleManagerDidStart once both run, or never when advertising cannot
  /// begin. Comes for every start, the link's own included (a restart, a
  /// return of Bluetooth, the end of a reset). Nothing by default.
  virtual void bleManagerWillStart() {}
  /// The link is both scanning and advertising (also again after it came up
  /// on its own).
  virtual void bleManagerDidStart() = 0;
  /// The Bluetooth authorisation at creation, or a central state other than
  /// powered on and resetting, makes the link unusable; the link stays up.
  virtual void bleManagerDidFailToStart(const VeltranaError& with) = 0;
  /// stop() has finished.
  virtual void bleManagerDidStop() = 0;
  /// A new peer has been recorded: as central, after asking to be notified on
  /// its characteristic; as peripheral, after the central subscribed.
  virtual void bleManagerDidConnect(const std::shared_ptr<BLEPeer>& peer) = 0;
  /// A peer is gone (reported once per peer).
  virtual void bleManagerDidDisconnect(const std::shared_ptr<BLEPeer>& peer) = 0;
  /// An incoming packet from the peer is complete.
  virtual void bleManagerDidReceivePacket(const Bytes& metadata, const std::optional<Bytes>& payload,
                                          const std::shared_ptr<BLEPeer>& from) = 0;
  /// An outgoing transaction has ended; `with` is its id.
  virtual void bleManagerDidSendTransaction(const Uuid& with) = 0;
};

}  // namespace veltrana
