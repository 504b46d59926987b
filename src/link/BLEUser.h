#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEPeer;

/// One admitted user: the user id and the link peer over which its admitting
/// handshake completed. Two users are equal when their ids are, so a set of
/// users holds one entry per id.
///
/// Immutable after make(); safe on any thread.
class BLEUser {
 public:
  /// The user of `blePeer`, which then refers to it (weakly); null when the
  /// peer has no user id (yet).
  static std::shared_ptr<BLEUser> make(const std::shared_ptr<BLEPeer>& blePeer);

  BLEUser(std::shared_ptr<BLEPeer> blePeer, const Uuid& uuid);
  BLEUser(const BLEUser&) = delete;
  BLEUser& operator=(const BLEUser&) = delete;

  const std::shared_ptr<BLEPeer>& blePeer() const { return blePeer_; }
  const Uuid& uuid() const { return uuid_; }

  friend bool operator==(const BLEUser& a, const BLEUser& b) { return a.uuid_ == b.uuid_; }

 private:
  const std::shared_ptr<BLEPeer> blePeer_;
  const Uuid uuid_;
};

}  // namespace veltrana
