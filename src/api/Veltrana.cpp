#include "veltrana/Veltrana.h"

#include <mutex>

#include "core/MessageManager.h"
#include "core/MessageOperator.h"
#include "core/VeltranaManager.h"
#include "link/BLEMessageOperator.h"
#include "platform/EnvironmentInternals.h"

namespace veltrana {

namespace {

/// Makes the Bluetooth operator the operator type of every environment for
/// which none were registered.
void installBluetoothOperatorByDefault() {
  static std::once_flag once;
  std::call_once(once, [] { setDefaultMessageOperatorTypes({BLEMessageOperator::type()}); });
}

}  // namespace

Veltrana::Veltrana(std::shared_ptr<VeltranaDelegate> delegate, bool verboseLogging, VeltranaOptions options,
                   platform::Environment& environment)
    : environment_(environment) {
  bool expected = false;
  if (!platform::EnvironmentInternals::isInitialized(environment_).compare_exchange_strong(expected, true)) {
    throw VeltranaError(VeltranaError::Kind::alreadyInstantiated);
  }
  installBluetoothOperatorByDefault();
  try {
    veltranaManager_ = std::make_shared<VeltranaManager>(
        environment_, delegate, verboseLogging ? platform::LogLevel::info : platform::LogLevel::error,
        std::move(options), messageOperatorTypes(environment_));
  } catch (...) {
    platform::EnvironmentInternals::isInitialized(environment_) = false;
    throw;
  }
}

Veltrana::~Veltrana() {
  // A running service goes with its facade, quietly: every link is taken
  // down (its stop report changes nothing), its admitted users are dropped
  // without reports, and the environment no longer says started, so a later
  // facade begins from a service that is not started.
  if (const auto messageManager = veltranaManager_->messageManager()) {
    VeltranaManager::takeLinksDown(*messageManager);
  }
  veltranaManager_.reset();
  platform::EnvironmentInternals::isStarted(environment_) = false;
  platform::EnvironmentInternals::isInitialized(environment_) = false;
}

void Veltrana::start(const std::optional<Uuid>& withUserId, PropagationProfile andPropagationProfile) {
  veltranaManager_->start(withUserId, andPropagationProfile);
}

void Veltrana::stop() {
  veltranaManager_->stopService(false);
}

void Veltrana::destroySession() {
  veltranaManager_->destroySession();
}

Uuid Veltrana::send(const Bytes& data, const TransmissionMode& using_) {
  return veltranaManager_->send(data, using_);
}

void Veltrana::establishSecureConnection(const Uuid& with) {
  veltranaManager_->establishSecureConnection(with);
}

std::optional<VeltranaFingerprint> Veltrana::fingerprint(const Uuid& for_) {
  return veltranaManager_->fingerprint(for_);
}

bool Veltrana::isFingerprintValid(const Bytes& fingerprint, const Uuid& for_) {
  return veltranaManager_->isFingerprintValid(fingerprint, for_);
}

std::optional<Uuid> Veltrana::currentUserId() const {
  return veltranaManager_->currentUserId();
}

std::optional<std::vector<Uuid>> Veltrana::connectedPeers() const {
  return veltranaManager_->connectedPeers();
}

bool Veltrana::isInitialized(platform::Environment& environment) {
  return environment.isInitialized();
}

bool Veltrana::isStarted(platform::Environment& environment) {
  return environment.isStarted();
}

}  // namespace veltrana
