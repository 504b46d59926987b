#pragma once

// An in-process stand-in for the Bluetooth link, used by the demonstration
// until the link is in the kit: devices wired to each other admit each other
// as soon as both links are up, packets reach the other side after a fixed
// latency, and a secure connection is made by handing one pre-key bundle over
// and answering with one Signal message, as the real handshake does.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/MessageOperator.h"
#include "veltrana/platform/Environment.h"

namespace demo {

class WireOperator;

/// Which devices can hear each other. All devices share one runtime.
class Wire : public std::enable_shared_from_this<Wire> {
 public:
  explicit Wire(veltrana::platform::Duration latency) : latency_(latency) {}

  /// The operator type for one device; register it with setMessageOperatorTypes.
  veltrana::MessageOperatorFactory operatorType();
  /// Lets the devices with these user ids hear each other.
  void connect(const veltrana::Uuid& a, const veltrana::Uuid& b);

 private:
  friend class WireOperator;
  void linkUp(const std::shared_ptr<WireOperator>& op);
  void linkDown(const veltrana::Uuid& user);
  std::shared_ptr<WireOperator> find(const veltrana::Uuid& user);
  std::vector<veltrana::Uuid> neighbours(const veltrana::Uuid& user);

  veltrana::platform::Duration latency_;
  std::mutex mutex_;
  std::map<veltrana::Uuid, std::set<veltrana::Uuid>> edges_;          // guarded by mutex_
  std::map<veltrana::Uuid, std::weak_ptr<WireOperator>> operators_;  // guarded by mutex_
};

}  // namespace demo
