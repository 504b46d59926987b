// An app's view of the kit: this file sees only include/ and links only the
// shared library, so it fails to build if a public header reaches into the
// kit's internals or a public symbol is not exported.
#include <veltrana/Veltrana.h>
#include <veltrana/analytics/Analytics.h>
#include <veltrana/networking/RequestPerformer.h>
#include <veltrana/platform/bluetooth/SimulatedAir.h>
#include <veltrana/platform/dispatch/SimulatedRuntime.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

namespace {

class Delegate final : public veltrana::VeltranaDelegate {
 public:
  void veltranaDidStart(const veltrana::Uuid&) override { started = true; }
  void veltranaDidFailToStart(const veltrana::VeltranaError& error) override {
    std::printf("did fail to start: %s\n", error.what());
  }
  void veltranaDidStop() override {}
  void veltranaDidFailToStop(const veltrana::VeltranaError&) override {}
  void veltranaDidDestroySession() override {}
  void veltranaDidFailToDestroySession(const veltrana::VeltranaError&) override {}
  void veltranaDidConnect(const veltrana::Uuid&) override {}
  void veltranaDidDisconnect(const veltrana::Uuid&) override {}
  void veltranaDidEstablishSecureConnection(const veltrana::Uuid&) override {}
  void veltranaDidFailToEstablishSecureConnection(const veltrana::Uuid&,
                                                  const veltrana::VeltranaError&) override {}
  void veltranaDidSendMessage(const veltrana::Uuid&) override {}
  void veltranaDidFailSendingMessage(const veltrana::Uuid&, const veltrana::VeltranaError&) override {}
  void veltranaDidReceiveData(const veltrana::Bytes&, const veltrana::Uuid&,
                              const veltrana::TransmissionMode&) override {}
  bool started = false;
};

}  // namespace

int main() {
  auto runtime = std::make_shared<veltrana::platform::SimulatedRuntime>();
  veltrana::platform::Environment environment(runtime, {.name = "app"});
  // The app stages the air its device runs on.
  veltrana::platform::bluetooth::SimulatedAir air(5);
  air.place(environment, {1, 2});
  // Verbose logging shows the kit's records at info level and above.
  auto saysItRunsOnTheAir = std::make_shared<std::atomic<bool>>(false);
  environment.logger().setHandler([saysItRunsOnTheAir](const veltrana::platform::LogRecord& record) {
    if (record.level == veltrana::platform::LogLevel::info &&
        record.message.find("simulated Bluetooth LE air") != std::string::npos) {
      *saysItRunsOnTheAir = true;
    }
    if (record.level >= veltrana::platform::LogLevel::error) veltrana::platform::stderrLogHandler()(record);
  });
  auto delegate = std::make_shared<Delegate>();
  veltrana::Veltrana kit(delegate, true, {}, environment);
  if (!veltrana::Veltrana::isInitialized(environment) || !environment.isInitialized()) return 1;
  // The kit's error crosses the library boundary as its own type.
  try {
    veltrana::Veltrana second(delegate, false, {}, environment);
    return 1;
  } catch (const veltrana::VeltranaError& error) {
    if (error.kind() != veltrana::VeltranaError::Kind::alreadyInstantiated) return 1;
  }
  // A start reaches the app's delegate in virtual time.
  kit.start(std::nullopt, veltrana::PropagationProfile::standard);
  if (!runtime->runUntil([&] { return delegate->started; }, veltrana::platform::seconds(60))) return 1;
  if (!environment.isStarted() || !kit.currentUserId() || !*saysItRunsOnTheAir) return 1;
  auto version = reinterpret_cast<const char*>(VeltranaSDKVersionString);
  std::printf("VeltranaSDK %.1f %s", VeltranaSDKVersionNumber, version);
  auto analytics = veltrana::analytics::Analytics::shared(environment);
  return analytics ? 0 : 1;
}
