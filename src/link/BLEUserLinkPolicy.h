#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "link/BLEUser.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

class BLEPeer;

/// What an admission of a user through a link comes to (see BLEUserLinkPolicy).
enum class BLEAdmission {
  /// No link carries the user: this one may.
  admit,
  /// This link carries the user already: its admitting handshake ran again.
  again,
  /// The user's link has not proved the session and this one does: this one
  /// takes its place, and the other is let go.
  replace,
  /// The local user, or a user whose link is another one that this one
  /// cannot replace: refused, nothing changes.
  refuse,
};

/// "admit", "again", "replace" or "refuse".
std::string_view caseName(BLEAdmission admission);

/// The one-link-per-user rule, with its records: which link carries each
/// admitted user, and whether that link has proved the session with the user
/// (a peer whose message opened under it).
///
/// A user is admitted through one link at a time. A claim of a user whose
/// link is up is refused, unless the claiming link proves the session and the
/// user's link has not: the link that proves the session of a user is the
/// link for that user. A claim of the local user is always refused. Links are
/// matched by peer object, never by platform peer or user id.
///
/// Holds at most one record per admitted user, so as many as the connection
/// limit lets in. Not thread-safe: its owner (the message operator) guards it
/// with its own lock and never calls out while holding it.
class BLEUserLinkPolicy {
 public:
  explicit BLEUserLinkPolicy(const Uuid& localUser) : localUser_(localUser) {}

  /// What an admission of `user` through the linked peer `through`, proving
  /// the session or not, comes to. Changes nothing.
  BLEAdmission judge(const Uuid& user, const BLEPeer& through, bool proves) const;

  /// Records the admission of `user` (a user made from its link peer) as
  /// judge() answers it: a new record (admit), the proof of the record kept
  /// (again), the user's old record replaced (replace; the old user is
  /// answered, its link to be let go), or nothing (refuse). Answers the user
  /// whose record stays or is made, and the displaced one.
  struct Admitted {
    BLEAdmission admission = BLEAdmission::refuse;
    std::shared_ptr<BLEUser> user;
    std::shared_ptr<BLEUser> displaced;
  };
  Admitted admit(const Uuid& user, const std::shared_ptr<BLEPeer>& through, bool proves);

  /// The peer's link proved the session (a completed secure connection).
  /// False when the peer carries no user.
  bool noteProven(const BLEPeer& peer);
  /// The peer's link is gone: its user leaves, and is answered (null when the
  /// peer carried none).
  std::shared_ptr<BLEUser> remove(const BLEPeer& peer);
  void clear() { links_.clear(); }

  /// The user carried by a link, by id or by the link's peer object; null when none.
  std::shared_ptr<BLEUser> user(const Uuid& id) const;
  std::shared_ptr<BLEUser> user(const BLEPeer& peer) const;
  /// Whether the user's link has proved the session; false when it has no link.
  bool isProven(const Uuid& id) const;
  /// The admitted users, in the order they were admitted.
  std::vector<std::shared_ptr<BLEUser>> users() const;

 private:
  struct Link {
    std::shared_ptr<BLEUser> user;
    bool proven = false;
  };
  const Link* find(const Uuid& id) const;

  const Uuid localUser_;
  std::vector<Link> links_;  // one per user id
};

}  // namespace veltrana
