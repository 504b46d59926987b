#pragma once

// Devices running the whole kit through its facade, each on its own
// environment with its own stores, on one simulated runtime and one air, so a
// scenario reads as a few actions and the app's delegate calls they cause.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bluetooth/Air.h"
#include "support/SimulatedWorld.h"
#include "veltrana/Veltrana.h"

namespace veltrana::testing {

/// The app of one device: records every delegate call as one line, naming
/// users by their device names ("didStart", "didConnect b", "didReceiveData
/// mesh from a: hello", "didSendMessage", ...), and keeps the ids of the
/// messages it was told about. Thread-safe.
class AppRecorder : public VeltranaDelegate {
 public:
  explicit AppRecorder(std::shared_ptr<const std::map<Uuid, std::string>> names) : names_(std::move(names)) {}

  std::vector<std::string> events() const;
  void clear();
  std::size_t count(const std::string& event) const;
  /// Waits (bounded) until the event has been recorded; for real-time runs.
  bool waitFor(const std::string& event, std::chrono::milliseconds timeout) const;
  /// The ids reported by didSendMessage, in order.
  std::vector<Uuid> sentMessageIDs() const;
  /// Called with each event once it is recorded, inside the report, on its
  /// thread and with no lock held: the app acting from inside a report.
  void setOnEvent(std::function<void(const std::string&)> onEvent);

  void veltranaDidStart(const Uuid& with) override;
  void veltranaDidFailToStart(const VeltranaError& with) override;
  void veltranaDidStop() override;
  void veltranaDidFailToStop(const VeltranaError& with) override;
  void veltranaDidDestroySession() override;
  void veltranaDidFailToDestroySession(const VeltranaError& with) override;
  void veltranaDidConnect(const Uuid& with) override;
  void veltranaDidDisconnect(const Uuid& from) override;
  void veltranaDidEstablishSecureConnection(const Uuid& with) override;
  void veltranaDidFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) override;
  void veltranaDidSendMessage(const Uuid& with) override;
  void veltranaDidFailSendingMessage(const Uuid& with, const VeltranaError& error) override;
  void veltranaDidReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) override;

 private:
  std::string name(const Uuid& id) const;
  void record(std::string event);

  std::shared_ptr<const std::map<Uuid, std::string>> names_;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<std::string> events_;  // guarded by mutex_
  std::vector<Uuid> sent_;           // guarded by mutex_
  std::function<void(const std::string&)> onEvent_;  // guarded by mutex_
};

/// User ids on either side of a link's tie-break: the greater one connects,
/// as the central.
inline constexpr const char* kHigh = "EEEEEEEE-EEEE-4EEE-8EEE-EEEEEEEEEEEE";
inline constexpr const char* kMiddle = "99999999-9999-4999-9999-999999999999";
inline constexpr const char* kLow = "11111111-1111-4111-8111-111111111111";

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

/// A text of `size` letters that does not repeat at short strides, so that
/// a chunk cut in the wrong place shows.
inline std::string lettersOfLength(std::size_t size) {
  std::string s(size, ' ');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

/// The kit's options for a link of this connection interval, set as they
/// ask: an allowance per ATT exchange that covers the interval (and its
/// jitter, up to the longest the option takes), and bounds on connecting and
/// admitting long enough for the exchanges these take at that pace.
VeltranaOptions optionsForInterval(std::chrono::milliseconds interval);

/// One device: its environment, user id, app and facade.
struct E2EDevice {
  std::string name;
  platform::Environment& env;
  Uuid userID;
  std::shared_ptr<AppRecorder> app;
  std::unique_ptr<Veltrana> kit;
  VeltranaOptions options;
  PropagationProfile profile = PropagationProfile::standard;

  void start() { kit->start(userID, profile); }
  /// Ends the facade without stopping it and makes a new one on the same
  /// environment, whose in-memory stores outlive the facade: the kit as it
  /// comes back after the app was killed and launched again.
  void relaunch() {
    kit.reset();
    kit = std::make_unique<Veltrana>(app, false, options, env);
  }
  std::vector<std::string> events() const { return app->events(); }
};

/// Facades on one simulated runtime and one air, with the Bluetooth operator
/// (the default operator type) on each.
class E2EWorld {
 public:
  explicit E2EWorld(platform::bluetooth::AirOptions options = {}, std::uint64_t seed = 1);

  /// A device with the facade made, placed at `at` (not started). The user
  /// id is given as text, so that a scenario chooses which side of each link
  /// is its central (the greater id).
  E2EDevice& add(const std::string& name, const std::string& userID, platform::bluetooth::Position at,
                 VeltranaOptions options = {});
  E2EDevice& device(const std::string& name);
  /// Names another user id (given as text) in the apps' records.
  Uuid nameUser(const std::string& userID, const std::string& name);
  /// `count` devices named d0, d1, ... in a line `spacing` metres apart, so
  /// that with the default range each hears only its neighbours; the ids
  /// fall along the line, so that each link's central is the device nearer d0.
  std::vector<E2EDevice*> addLine(std::size_t count, double spacing = 8);

  /// Adds a (kHigh, the central) and b (kLow) in range, starts both and runs
  /// until they have admitted each other (a test failure otherwise).
  void startPair();
  /// Asks `initiator` for a secure connection and runs until both sides
  /// report it; checks that both compute the same safety number and that each
  /// accepts the other's scannable code (test failures otherwise).
  void secure(E2EDevice& initiator, E2EDevice& responder);
  /// Forgets what every app has recorded so far.
  void clearRecords();

  /// Advances virtual time.
  void run(double seconds);
  /// Advances virtual time until `done`, at most `seconds`; whether it held.
  bool runUntil(const std::function<bool()>& done, double seconds = 30);
  /// Sends and runs until the sender has been told the message went out and
  /// `arrived` holds (a test failure otherwise); answers the message id.
  Uuid sendAndWait(E2EDevice& from, const std::string& message, const TransmissionMode& mode,
                   const std::function<bool()>& arrived);
  /// Virtual time since the world was made, in seconds.
  double now();
  /// Whether `of` has admitted `user`.
  static bool admits(const E2EDevice& of, const Uuid& user);
  /// Whether both devices have admitted each other.
  static bool linked(const E2EDevice& a, const E2EDevice& b);

  SimulatedWorld world;
  platform::bluetooth::Air air;

 private:
  std::shared_ptr<std::map<Uuid, std::string>> names_ = std::make_shared<std::map<Uuid, std::string>>();
  std::vector<std::unique_ptr<E2EDevice>> devices_;
};

}  // namespace veltrana::testing
