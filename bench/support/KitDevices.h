#pragma once

// Whole kits (facade, managers, stores, the Bluetooth link) on one simulated
// runtime and one air, for the benchmarks: each device has its own
// environment with in-memory stores and a seeded random source, an app that
// only counts what it hears, and a message operator that counts the messages
// handed to the link.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/MessageOperator.h"
#include "link/BLEMessageOperator.h"
#include "platform/bluetooth/Air.h"
#include "veltrana/Veltrana.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/dispatch/SimulatedRuntime.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana::bench {

/// The app of one device: counts starts, admissions, sent reports and the
/// messages it receives, and keeps the ids of the broadcasts it received.
class CountingApp : public VeltranaDelegate {
 public:
  void veltranaDidStart(const Uuid&) override { ++started; }
  void veltranaDidFailToStart(const VeltranaError&) override { ++failedToStart; }
  void veltranaDidStop() override {}
  void veltranaDidFailToStop(const VeltranaError&) override {}
  void veltranaDidDestroySession() override {}
  void veltranaDidFailToDestroySession(const VeltranaError&) override {}
  void veltranaDidConnect(const Uuid&) override { ++connects; }
  void veltranaDidDisconnect(const Uuid&) override { ++disconnects; }
  void veltranaDidEstablishSecureConnection(const Uuid&) override { ++secured; }
  void veltranaDidFailToEstablishSecureConnection(const Uuid&, const VeltranaError&) override {}
  void veltranaDidSendMessage(const Uuid&) override { ++sent; }
  void veltranaDidFailSendingMessage(const Uuid&, const VeltranaError&) override { ++failedToSend; }
  void veltranaDidReceiveData(const Bytes&, const Uuid& with, const TransmissionMode& using_) override {
    ++received;
    if (using_.kind() == TransmissionMode::Kind::broadcast) {
      std::lock_guard lock(mutex_);
      broadcasts_.push_back(with);
    }
  }

  /// How many times the broadcast `id` was delivered to this app.
  std::size_t broadcastCount(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& b : broadcasts_) n += b == id;
    return n;
  }

  std::atomic<std::uint64_t> started{0}, failedToStart{0}, connects{0}, disconnects{0}, secured{0}, sent{0},
      failedToSend{0}, received{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Uuid> broadcasts_;  // guarded by mutex_
};

/// The Bluetooth operator, counting the messages the message manager hands
/// to its link (one per message and neighbour).
class CountingOperator : public MessageOperator {
 public:
  CountingOperator(std::shared_ptr<MessageOperator> link, std::shared_ptr<std::atomic<std::uint64_t>> count)
      : link_(std::move(link)), count_(std::move(count)) {}

  void setDelegate(std::weak_ptr<MessageOperatorDelegate> delegate) override {
    link_->setDelegate(std::move(delegate));
  }
  std::vector<Uuid> availableUserIDs() const override { return link_->availableUserIDs(); }
  bool isUserAvailable(const Uuid& userID) const override { return link_->isUserAvailable(userID); }
  void removeAllAvailableUsers() override { link_->removeAllAvailableUsers(); }
  void startLink() override { link_->startLink(); }
  void stopLink() override { link_->stopLink(); }
  void send(const Bytes& metadata, const std::optional<Bytes>& payload, const Uuid& to,
            const Uuid& transactionID) override {
    link_->send(metadata, payload, to, transactionID);
    ++*count_;
  }
  void establishSecureConnection(const Uuid& with) override { link_->establishSecureConnection(with); }

 private:
  std::shared_ptr<MessageOperator> link_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

/// A user id made from a number, so that runs repeat exactly.
inline Uuid userIdOf(std::uint64_t n) {
  Uuid::Storage bytes{};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  bytes[0] = static_cast<std::uint8_t>(0x10 + n % 0xE0);  // spreads which side of a link is the central
  bytes[6] = 0x40;                                        // version 4
  bytes[8] = 0x80;                                        // RFC 4122 variant
  return Uuid(bytes);
}

/// One device: environment, user id, app and facade.
struct KitDevice {
  std::unique_ptr<platform::Environment> env;
  Uuid userID;
  std::shared_ptr<CountingApp> app;
  std::unique_ptr<Veltrana> kit;

  void start() { kit->start(userID, PropagationProfile::standard); }
  std::vector<Uuid> peers() const { return kit->connectedPeers().value_or(std::vector<Uuid>{}); }
};

/// Devices on one simulated runtime and one air.
class KitDevices {
 public:
  explicit KitDevices(platform::bluetooth::AirOptions options = {}, std::uint64_t seed = 1)
      : air(options), seed_(seed) {}

  /// A device with its facade made, placed at `at` (not started); its
  /// operator counts into `transmissions`.
  KitDevice& add(platform::bluetooth::Position at, VeltranaOptions options = {}) {
    const std::size_t index = devices.size();
    platform::EnvironmentOptions environment;
    environment.name = "device-" + std::to_string(index);
    environment.random = std::make_shared<platform::SeededRandom>(seed_ * 1000003 + index);
    auto env = std::make_unique<platform::Environment>(runtime, std::move(environment));
    air.place(*env, at);
    setMessageOperatorTypes(*env, {[count = transmissions](const MessageOperatorContext& context) {
      return std::make_shared<CountingOperator>(BLEMessageOperator::make(context), count);
    }});
    auto app = std::make_shared<CountingApp>();
    auto kit = std::make_unique<Veltrana>(app, false, std::move(options), *env);
    devices.push_back(KitDevice{std::move(env), userIdOf(index + 1), std::move(app), std::move(kit)});
    return devices.back();
  }

  std::shared_ptr<platform::SimulatedRuntime> runtime = std::make_shared<platform::SimulatedRuntime>();
  platform::bluetooth::Air air;
  /// Messages handed to the links of all devices.
  std::shared_ptr<std::atomic<std::uint64_t>> transmissions = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<KitDevice> devices;

 private:
  std::uint64_t seed_;
};

/// The process's peak resident set size, in MiB.
inline double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

/// CPU time of the process so far.
inline std::chrono::nanoseconds processCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace veltrana::bench
