/*
 * Makes a user from a link peer's user id and makes the peer refer back to it; a null peer or one
 * without an id gives null.
 */
#include "link/BLEUser.h"

#include "link/BLEPeer.h"

namespace veltrana {

std::shared_ptr<BLEUser> BLEUser::make(const std::shared_ptr<BLEPeer>& blePeer) {
  if (!blePeer) return nullptr;
  const auto userID = blePeer->userID();
  if (!userID) return nullptr;
  auto user = std::make_shared<BLEUser>(blePeer, *userID);
  blePeer->setUserReference(user);
  return user;
}

BLEUser::BLEUser(std::shared_ptr<BLEPeer> blePeer, const Uuid& uuid)
    : blePeer_(std::move(blePeer)), uuid_(uuid) {}

}  // namespace veltrana
