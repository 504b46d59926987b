// The service manager's lifecycle on real threads: the app starts the
// service on one thread while it destroys the session on another.

#include <gtest/gtest.h>

#include <iostream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeMessageOperator.h"
#include "RecordingVeltranaDelegate.h"
#include "core/VeltranaManager.h"
#include "crypto/VLSignalKeychainRepository.h"
#include "crypto/VLSignalProtocolStore.h"
#include "storage/KeychainRepository.h"
#include "veltrana/VeltranaError.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/RealRuntime.h"

namespace veltrana {
namespace {

using Kind = VeltranaError::Kind;

/// Records each report with the thread it came on; safe on any thread.
class ThreadRecordingDelegate : public testing::RecordingVeltranaDelegate {
 public:
  /// What was reported on `thread`, and forgets it.
  std::vector<std::string> take(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    return std::exchange(byThread_[thread], {});
  }

 protected:
  void record(std::string event) override {
    std::lock_guard lock(mutex_);
    byThread_[std::this_thread::get_id()].push_back(std::move(event));
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::vector<std::string>> byThread_;  // guarded by mutex_
};

TEST(VeltranaManagerThreadsTest, AStartRacingASessionDestructionNeverRunsAsTheDestroyedUser) {
  platform::EnvironmentOptions environmentOptions;
  environmentOptions.name = "lifecycle threads";
  platform::Environment env(std::make_shared<platform::RealRuntime>(), environmentOptions);
  const VeltranaOptions options;
  testing::FakeOperatorType type([](testing::FakeMessageOperator& link) { link.startsAtOnce = true; });
  auto app = std::make_shared<ThreadRecordingDelegate>();
  auto manager = std::make_shared<VeltranaManager>(env, app, platform::LogLevel::critical, options,
                                                   std::vector<MessageOperatorFactory>{type.factory()});
  auto signalState = VLSignalProtocolStore::shared(env, options);
  const auto storedUserId = [&]() -> std::optional<Uuid> {
    auto repository = KeychainRepository::make(env, options);
    auto bytes =
        repository->keychainAccess().loadData(VeltranaManager::kUserIdKey, repository->keychainWrapper());
    return bytes ? Uuid::fromBytes(*bytes) : std::nullopt;
  };
  const auto hasSignalIdentity = [&] {
    return !signalState->signalKeychainRepository()->genericKeychainWrapper().storedKeys().empty();
  };
  const auto refused = [](Kind kind) {
    return "didFailToStart " + std::string(VeltranaError::description(kind));
  };

  // Whichever call comes first, and wherever the start lands in the
  // destruction, the start either is refused or runs as its own user on a
  // state of its own, once the wipe has ended.
  constexpr int kTries = 100;
  constexpr int kSpinStep = 2'000;
  std::map<std::string, int> outcomes;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE(attempt);
    const Uuid destroyed = Uuid::random();
    const Uuid next = Uuid::random();
    manager->start(destroyed, PropagationProfile::standard);
    ASSERT_EQ(manager->serviceStatus(), ServiceStatus::started());
    app->take(std::this_thread::get_id());

    std::latch go(2);
    std::thread destroying([&] {
      go.arrive_and_wait();
      manager->destroySession();
    });
    // The start sets off later from one try to the next, so that the tries
    // spread over the destruction (on a loaded machine they simply land
    // elsewhere: nothing below depends on where).
    std::thread starting([&, spin = attempt * kSpinStep] {
      go.arrive_and_wait();
      for (volatile int i = 0; i < spin; i = i + 1) {
      }
      manager->start(next, PropagationProfile::standard);
    });
    const std::thread::id destroyer = destroying.get_id();
    const std::thread::id starter = starting.get_id();
    destroying.join();
    starting.join();

    EXPECT_EQ(app->take(destroyer), std::vector<std::string>{"didDestroySession"});
    const std::vector<std::string> start = app->take(starter);
    ASSERT_EQ(start.size(), 1u);
    ++outcomes[start[0] == "didStart " + next.toString() ? "started" : start[0]];
    if (start[0] == "didStart " + next.toString()) {
      EXPECT_EQ(manager->serviceStatus(), ServiceStatus::started());
      EXPECT_EQ(manager->currentUserId(), next);
      EXPECT_EQ(storedUserId(), next);
      EXPECT_TRUE(hasSignalIdentity());
      manager->destroySession();
      app->take(std::this_thread::get_id());
    } else {
      EXPECT_TRUE(start[0] == refused(Kind::startInProgress) ||
                  start[0] == refused(Kind::destroySessionInProgress))
          << start[0];
    }
    EXPECT_EQ(manager->serviceStatus(), ServiceStatus::notStarted());
    EXPECT_FALSE(storedUserId());
    EXPECT_FALSE(hasSignalIdentity());
  }
  for (const auto& [outcome, count] : outcomes) std::cout << count << " x " << outcome << "\n";
}

}  // namespace
}  // namespace veltrana
