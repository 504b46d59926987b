#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/MessageOperator.h"
#include "veltrana/VeltranaError.h"

namespace veltrana::testing {

/// A transport driven by the test: it records every transaction it is asked
/// to queue and every secure-connection request, and the test makes it
/// report admitted and lost users, received packets, ended transactions and
/// the link's start, failure and stop.
class FakeMessageOperator : public MessageOperator {
 public:
  struct Transaction {
    Bytes metadata;
    std::optional<Bytes> payload;
    Uuid to;
    Uuid transactionID;
  };

  explicit FakeMessageOperator(const MessageOperatorContext& context)
      : userID(context.userID),
        baseUUID(context.baseUUID),
        cypherManager(context.cypherManager),
        maximumAllowedConnections(context.maximumAllowedConnections) {}

  // What the operator was made with.
  const Uuid userID;
  const Uuid baseUUID;
  const std::shared_ptr<CypherManager> cypherManager;
  const int maximumAllowedConnections;

  // MARK: MessageOperator

  void setDelegate(std::weak_ptr<MessageOperatorDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }
  std::vector<Uuid> availableUserIDs() const override {
    std::lock_guard lock(mutex_);
    return {users_.begin(), users_.end()};
  }
  bool isUserAvailable(const Uuid& userID) const override {
    std::lock_guard lock(mutex_);
    return users_.contains(userID);
  }
  void removeAllAvailableUsers() override {
    std::lock_guard lock(mutex_);
    users_.clear();
  }
  void startLink() override {
    ++linkStarts;
    if (duringStart) duringStart(*this);
    if (startsAtOnce) reportStarted();
  }
  void stopLink() override {
    ++linkStops;
    if (duringStop) duringStop(*this);
    if (auto d = delegate()) d->messageOperatorDidStop();
  }
  void send(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& to,
            const Uuid& transactionID) override {
    if (!isUserAvailable(to)) throw VeltranaError(VeltranaError::Kind::peerIsNotConnected);
    if (refuseSends) std::rethrow_exception(refuseSends);
    Transaction queued{metadata, payload, to, transactionID};
    {
      std::lock_guard lock(mutex_);
      transactions.push_back(queued);
    }
    if (onQueued) onQueued(queued);
  }
  /// As a link checks before queueing: the user, then `refuseSends`.
  void checkSend(const Uuid& to, std::size_t, std::size_t) override {
    if (!isUserAvailable(to)) throw VeltranaError(VeltranaError::Kind::peerIsNotConnected);
    if (refuseSends) std::rethrow_exception(refuseSends);
  }
  void establishSecureConnection(const Uuid& with) override { secureConnectionRequests.push_back(with); }
  KeyExchange keyExchange(const Uuid& with) const override {
    std::lock_guard lock(mutex_);
    const auto it = keyExchanges.find(with);
    return it == keyExchanges.end() ? KeyExchange::none : it->second;
  }
  bool isConnectedSecurely(const Uuid& with) const override {
    std::lock_guard lock(mutex_);
    return secureUsers.contains(with);
  }
  bool isSessionInDoubt(const Uuid& with) const override {
    std::lock_guard lock(mutex_);
    return usersInDoubt.contains(with);
  }
  bool isTransactionUnderway(const Uuid& transactionID) override {
    std::lock_guard lock(mutex_);
    return held.contains(transactionID);
  }

  // MARK: Test handles

  std::shared_ptr<MessageOperatorDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }
  /// Admits the user (silently with `report` false).
  void admit(const Uuid& user, bool report = true) {
    {
      std::lock_guard lock(mutex_);
      users_.insert(user);
    }
    if (report) {
      if (auto d = delegate()) d->messageOperatorDidConnect(user);
    }
  }
  void lose(const Uuid& user) {
    {
      std::lock_guard lock(mutex_);
      users_.erase(user);
    }
    if (auto d = delegate()) d->messageOperatorDidDisconnect(user);
  }
  /// The link is coming up (Bluetooth powered on), also by itself.
  void reportStarting() {
    if (auto d = delegate()) d->messageOperatorWillStart();
  }
  void reportStarted() {
    if (auto d = delegate()) d->messageOperatorDidStart();
  }
  void reportStartFailure(const VeltranaError& error) {
    if (auto d = delegate()) d->messageOperatorDidFailToStart(error);
  }
  /// The link ends the transaction with this id.
  void complete(const Uuid& transactionID) {
    if (auto d = delegate()) d->messageOperatorDidSendMessage(transactionID);
  }
  /// A packet arrives over the link of the admitted user `from`.
  void deliver(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& from) {
    if (auto d = delegate()) d->handleReceived(metadata, payload, from);
  }

  std::vector<Transaction> transactions;  // written under the operator's lock; read when quiet
  std::vector<Uuid> secureConnectionRequests;
  int linkStarts = 0;
  int linkStops = 0;
  /// Report the start as soon as the link is brought up.
  bool startsAtOnce = false;
  /// Runs inside startLink(), before a start reported at once: what lands
  /// while a link is being brought up (the link's own reports, a call of the
  /// app, the main queue run meanwhile).
  std::function<void(FakeMessageOperator&)> duringStart;
  /// Runs inside stopLink(), before the link's own stop report: what lands
  /// between a stop and its report (Bluetooth reports on another thread, a
  /// call of the app from inside a callback).
  std::function<void(FakeMessageOperator&)> duringStop;
  /// When set, every send is refused with this error (the link's own refusal).
  std::exception_ptr refuseSends;
  /// The transactions the link says it still holds.
  std::set<Uuid> held;  // guarded by the operator's lock when read by the manager
  /// Ends the key exchange with `user` while the manager may be busy on
  /// other threads (the maps below are otherwise written while it is quiet).
  void endKeyExchange(const Uuid& user) {
    std::lock_guard lock(mutex_);
    keyExchanges.erase(user);
  }
  /// The key exchanges running, by user, and the users whose link is
  /// secure; written by the test while the manager is quiet.
  std::map<Uuid, KeyExchange> keyExchanges;
  std::set<Uuid> secureUsers;
  /// The users a key exchange with ended in doubt; written while quiet.
  std::set<Uuid> usersInDoubt;
  /// Runs right after a transaction is queued, still inside send().
  std::function<void(const Transaction&)> onQueued;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<MessageOperatorDelegate> delegate_;  // guarded by mutex_
  std::set<Uuid> users_;                             // guarded by mutex_
};

/// An operator type that keeps every operator it makes for the test.
class FakeOperatorType {
 public:
  /// `configure` runs on every operator right after it is made.
  explicit FakeOperatorType(std::function<void(FakeMessageOperator&)> configure = {})
      : state_(std::make_shared<State>()) {
    state_->configure = std::move(configure);
  }

  MessageOperatorFactory factory() const {
    return [state = state_](const MessageOperatorContext& context) {
      auto made = std::make_shared<FakeMessageOperator>(context);
      if (state->configure) state->configure(*made);
      state->made.push_back(made);
      return made;
    };
  }

  /// The operators made so far, oldest first.
  const std::vector<std::shared_ptr<FakeMessageOperator>>& made() const { return state_->made; }
  FakeMessageOperator& latest() const { return *state_->made.back(); }

 private:
  struct State {
    std::function<void(FakeMessageOperator&)> configure;
    std::vector<std::shared_ptr<FakeMessageOperator>> made;
  };
  std::shared_ptr<State> state_;
};

}  // namespace veltrana::testing
