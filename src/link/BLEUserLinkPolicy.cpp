/*
 * Records which link peer carries each admitted user id, with a flag for whether that link has
 * proved the session, and decides claims of users. judge() only classifies a claim, while admit()
 * runs judge() and then applies its outcome to the records, making the user from the peer with
 * BLEUser::make. Calls keyed by peer compare peer object addresses, and calls keyed by id go
 * through find(). Every lookup is a linear scan of links_.
 */
#include "link/BLEUserLinkPolicy.h"

#include <algorithm>

#include "link/BLEPeer.h"

namespace veltrana {

std::string_view caseName(BLEAdmission admission) {
  switch (admission) {
    case BLEAdmission::admit:
      return "admit";
    case BLEAdmission::again:
      return "again";
    case BLEAdmission::replace:
      return "replace";
    case BLEAdmission::refuse:
      return "refuse";
  }
  // Reached only with a value outside the enumerators, which then reads as refuse.
  return "refuse";
}

const BLEUserLinkPolicy::Link* BLEUserLinkPolicy::find(const Uuid& id) const {
  const auto it = std::ranges::find_if(links_, [&](const Link& link) { return link.user->uuid() == id; });
  return it == links_.end() ? nullptr : &*it;
}

BLEAdmission BLEUserLinkPolicy::judge(const Uuid& user, const BLEPeer& through, bool proves) const {
  // Order matters: the local id is refused before any record is looked at, and a record on this
  // same peer answers again whatever the proof.
  if (user == localUser_) return BLEAdmission::refuse;
  const Link* link = find(user);
  if (!link) return BLEAdmission::admit;
  if (link->user->blePeer().get() == &through) return BLEAdmission::again;
  return proves && !link->proven ? BLEAdmission::replace : BLEAdmission::refuse;
}

BLEUserLinkPolicy::Admitted BLEUserLinkPolicy::admit(const Uuid& user,
                                                     const std::shared_ptr<BLEPeer>& through, bool proves) {
  Admitted admitted;
  // through is dereferenced here, so it must not be null.
  admitted.admission = judge(user, *through, proves);
  switch (admitted.admission) {
    case BLEAdmission::refuse:
      return admitted;
    case BLEAdmission::again: {
      // judge() answered again, so a record for user exists and the iterator is not end().
      auto it = std::ranges::find_if(links_, [&](const Link& link) { return link.user->uuid() == user; });
      it->proven = proves;
      admitted.user = it->user;
      return admitted;
    }
    case BLEAdmission::replace: {
      auto it = std::ranges::find_if(links_, [&](const Link& link) { return link.user->uuid() == user; });
      // The old record is dropped before the new user is made; judge() answers replace only when
      // that record was unproven.
      admitted.displaced = it->user;
      links_.erase(it);
      break;
    }
    case BLEAdmission::admit:
      break;
  }
  admitted.user = BLEUser::make(through);
  if (!admitted.user || admitted.user->uuid() != user) {
    // The peer names another user than the one judged: nothing is recorded.
    if (admitted.displaced) links_.push_back({admitted.displaced, false});
    // The displaced record comes back unproven, as judge() required for replace, but it is now
    // last in the list.
    return Admitted{};
  }
  // Appended, so users() lists users in admission order, and a replaced user moves to the end.
  links_.push_back({admitted.user, proves});
  return admitted;
}

bool BLEUserLinkPolicy::noteProven(const BLEPeer& peer) {
  auto it =
      std::ranges::find_if(links_, [&](const Link& link) { return link.user->blePeer().get() == &peer; });
  if (it == links_.end()) return false;
  it->proven = true;
  return true;
}

std::shared_ptr<BLEUser> BLEUserLinkPolicy::remove(const BLEPeer& peer) {
  auto it =
      std::ranges::find_if(links_, [&](const Link& link) { return link.user->blePeer().get() == &peer; });
  if (it == links_.end()) return nullptr;
  auto user = it->user;
  links_.erase(it);
  return user;
}

std::shared_ptr<BLEUser> BLEUserLinkPolicy::user(const Uuid& id) const {
  const Link* link = find(id);
  return link ? link->user : nullptr;
}

std::shared_ptr<BLEUser> BLEUserLinkPolicy::user(const BLEPeer& peer) const {
  const auto it =
      std::ranges::find_if(links_, [&](const Link& link) { return link.user->blePeer().get() == &peer; });
  return it == links_.end() ? nullptr : it->user;
}

bool BLEUserLinkPolicy::isProven(const Uuid& id) const {
  const Link* link = find(id);
  return link && link->proven;
}

std::vector<std::shared_ptr<BLEUser>> BLEUserLinkPolicy::users() const {
  std::vector<std::shared_ptr<BLEUser>> users;
  users.reserve(links_.size());
  for (const auto& link : links_) users.push_back(link.user);
  return users;
}

}  // namespace veltrana
