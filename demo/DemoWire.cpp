/*
 * Simulates a link between kits in one process: each kit's message operator is a WireOperator
 * registered with a shared Wire, which keeps the edges between users and the operators whose links
 * are up. Once a link is up, linkUp has it and each neighbour already up admit each other, and
 * only admitted users can be sent to. Deliveries, sent reports and key-exchange steps are posted
 * to the receiving environment's main queue after one or two latencies, so results reach the
 * delegate asynchronously. Delegate calls are made after mutex_ is released, so a delegate may
 * call back into the operator.
 */
#include "DemoWire.h"

#include "crypto/CypherManager.h"
#include "crypto/VLSignalKeyHelper.h"
#include "crypto/VLSignalManager.h"
#include "veltrana/VeltranaError.h"

namespace demo {

using veltrana::Bytes;
using veltrana::Uuid;

// Queued tasks capture shared_from_this to keep the operator alive until they run, so it must
// already be owned by a shared_ptr before startLink, send or establishSecureConnection is called.
class WireOperator final : public veltrana::MessageOperator,
                           public std::enable_shared_from_this<WireOperator> {
 public:
  // env_ is a reference, so the context's environment must outlive the operator.
  WireOperator(std::shared_ptr<Wire> wire, const veltrana::MessageOperatorContext& context)
      : wire_(std::move(wire)), env_(context.environment), user_(context.userID),
        cypher_(context.cypherManager) {}

  const Uuid& user() const { return user_; }
  veltrana::platform::Environment& environment() { return env_; }

  void setDelegate(std::weak_ptr<veltrana::MessageOperatorDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  std::vector<Uuid> availableUserIDs() const override {
    std::lock_guard lock(mutex_);
    return {admitted_.begin(), admitted_.end()};
  }
  bool isUserAvailable(const Uuid& user) const override {
    std::lock_guard lock(mutex_);
    return admitted_.count(user) > 0;
  }
  void removeAllAvailableUsers() override {
    std::lock_guard lock(mutex_);
    admitted_.clear();
  }
  void startLink() override {
    auto self = shared_from_this();
    // The start report and registration with the wire both wait one latency; until then the wire
    // cannot find this user.
    env_.mainQueue()->asyncAfter(wire_->latency_, [self] {
      if (auto d = self->delegate()) d->messageOperatorDidStart();
      self->wire_->linkUp(self);
    });
  }
  void stopLink() override {
    wire_->linkDown(user_);
    removeAllAvailableUsers();
    if (auto d = delegate()) d->messageOperatorDidStop();
  }
  void send(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& to,
            const Uuid& transactionID) override {
    // Both checks throw peerIsNotConnected: a user can still be admitted after its operator has
    // left the wire.
    if (!isUserAvailable(to)) throw veltrana::VeltranaError(veltrana::VeltranaError::Kind::peerIsNotConnected);
    auto peer = wire_->find(to);
    if (!peer) throw veltrana::VeltranaError(veltrana::VeltranaError::Kind::peerIsNotConnected);
    auto self = shared_from_this();
    auto from = user_;
    // Delivery lands one latency later on the peer's queue and is dropped if by then the peer no
    // longer admits the sender.
    peer->env_.mainQueue()->asyncAfter(wire_->latency_, [peer, metadata, payload, from] {
      if (auto d = peer->delegate(); d && peer->isUserAvailable(from)) d->handleReceived(metadata, payload, from);
    });
    // The sent report does not depend on delivery: with a latency of 5 ms, the delivery is due at
    // 5 ms and the report at 10 ms.
    env_.mainQueue()->asyncAfter(wire_->latency_ * 2, [self, transactionID] {
      if (auto d = self->delegate()) d->messageOperatorDidSendMessage(transactionID);
    });
  }
  void establishSecureConnection(const Uuid& with) override {
    auto peer = wire_->find(with);
    auto d = delegate();
    // The bundle comes from this side's Signal manager and is generated before the checks, so it
    // is made even when the exchange then fails.
    auto bundles = cypher_->signalManager()->generatePreKeyBundles(1);
    if (!peer || !isUserAvailable(with) || !bundles || bundles->empty()) {
      if (d) {
        d->messageOperatorDidFailToEstablishSecureConnection(
            with, veltrana::VeltranaError(veltrana::VeltranaError::Kind::cannotCreateSecureConnection));
      }
      return;
    }
    // Key exchange: the bundle goes over, the answer comes back under the new session.
    auto self = shared_from_this();
    std::string bundle = bundles->front();
    peer->env_.mainQueue()->asyncAfter(wire_->latency_, [self, peer, bundle] {
      auto helper = peer->cypher_->signalManager()->keyHelper();
      std::optional<Bytes> answer;
      // The peer sets up its session from this side's bundle and answers under it; if setup fails,
      // answer stays empty and the initiator reports failure.
      if (peer->cypher_->establishSession(bundle, self->user_))
        answer = helper->encrypt(veltrana::toBytes("keyExchangeResponse"), self->user_.toString());
      self->env_.mainQueue()->asyncAfter(self->wire_->latency_, [self, peer, answer] {
        auto mine = self->cypher_->signalManager()->keyHelper();
        bool ok = answer && mine->decrypt(*answer, peer->user_.toString());
        if (auto d = self->delegate()) {
          if (ok) {
            d->messageOperatorDidEstablishSecureConnection(peer->user_);
          } else {
            d->messageOperatorDidFailToEstablishSecureConnection(
                peer->user_, veltrana::VeltranaError(veltrana::VeltranaError::Kind::cannotCreateSecureConnection));
          }
        }
        // The peer learns of success only after the initiator has decrypted the answer, and with
        // no further latency.
        if (ok) {
          peer->env_.mainQueue()->async([peer, self] {
            if (auto d = peer->delegate()) d->messageOperatorDidEstablishSecureConnection(self->user_);
          });
        }
      });
    });
  }

  // The delegate is told on every call, even when the user was already admitted.
  void admit(const Uuid& user) {
    {
      std::lock_guard lock(mutex_);
      admitted_.insert(user);
    }
    if (auto d = delegate()) d->messageOperatorDidConnect(user);
  }
  void lose(const Uuid& user) {
    {
      std::lock_guard lock(mutex_);
      // Unknown users are ignored, so losing a user twice reports one disconnect.
      if (!admitted_.erase(user)) return;
    }
    if (auto d = delegate()) d->messageOperatorDidDisconnect(user);
  }

 private:
  std::shared_ptr<veltrana::MessageOperatorDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

  std::shared_ptr<Wire> wire_;
  veltrana::platform::Environment& env_;
  Uuid user_;
  std::shared_ptr<veltrana::CypherManager> cypher_;
  mutable std::mutex mutex_;
  std::weak_ptr<veltrana::MessageOperatorDelegate> delegate_;  // guarded by mutex_
  std::set<Uuid> admitted_;                                    // guarded by mutex_
};

// The factory holds the wire weakly, so once the wire is gone it returns null instead of keeping
// the wire alive.
veltrana::MessageOperatorFactory Wire::operatorType() {
  std::weak_ptr<Wire> weak = shared_from_this();
  return [weak](const veltrana::MessageOperatorContext& context) -> std::shared_ptr<veltrana::MessageOperator> {
    auto wire = weak.lock();
    if (!wire) return nullptr;
    return std::make_shared<WireOperator>(wire, context);
  };
}

void Wire::connect(const Uuid& a, const Uuid& b) {
  std::lock_guard lock(mutex_);
  edges_[a].insert(b);
  edges_[b].insert(a);
}

// Null both for users whose link never came up and for operators already destroyed.
std::shared_ptr<WireOperator> Wire::find(const Uuid& user) {
  std::lock_guard lock(mutex_);
  auto it = operators_.find(user);
  return it == operators_.end() ? nullptr : it->second.lock();
}

std::vector<Uuid> Wire::neighbours(const Uuid& user) {
  std::lock_guard lock(mutex_);
  auto it = edges_.find(user);
  return it == edges_.end() ? std::vector<Uuid>{} : std::vector<Uuid>(it->second.begin(), it->second.end());
}

void Wire::linkUp(const std::shared_ptr<WireOperator>& op) {
  {
    std::lock_guard lock(mutex_);
    operators_[op->user()] = op;
  }
  // Both sides admit each other once both links are up.
  for (const auto& other : neighbours(op->user())) {
    auto peer = find(other);
    if (!peer) continue;
    op->environment().mainQueue()->asyncAfter(latency_, [op, other] { op->admit(other); });
    peer->environment().mainQueue()->asyncAfter(latency_, [peer, me = op->user()] { peer->admit(me); });
  }
}

// Neighbours lose this user without latency, each on its own queue.
void Wire::linkDown(const Uuid& user) {
  {
    std::lock_guard lock(mutex_);
    operators_.erase(user);
  }
  for (const auto& other : neighbours(user)) {
    if (auto peer = find(other)) {
      peer->environment().mainQueue()->async([peer, user] { peer->lose(user); });
    }
  }
}

}  // namespace demo
