#pragma once

#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"
#include "veltrana/TransmissionMode.h"

namespace veltrana {

class VeltranaError;

/// What the message manager reports to the service manager: the operators'
/// reports one level up, and the messages delivered to this user. Called on
/// the thread of the report that causes it, never under a lock of the
/// message manager.
class MessageManagerDelegate {
 public:
  virtual ~MessageManagerDelegate() = default;

  /// An operator's link is coming up; didStart follows once it runs (see
  /// MessageOperatorDelegate::messageOperatorWillStart). Nothing by default.
  virtual void willStart() {}
  virtual void didStart() = 0;
  virtual void didFailToStart(const VeltranaError& with) = 0;
  virtual void didStop() = 0;
  virtual void didConnect(const Uuid& with) = 0;
  virtual void didDisconnect(const Uuid& from) = 0;
  virtual void didEstablishSecureConnection(const Uuid& with) = 0;
  virtual void didFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) = 0;
  /// The first transaction of a message the app sent has ended.
  virtual void didSendMessage(const Uuid& with) = 0;
  /// A message for this user, or a broadcast, seen for the first time.
  virtual void didReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) = 0;
};

}  // namespace veltrana
