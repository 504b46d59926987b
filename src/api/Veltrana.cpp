#include "veltrana/Veltrana.h"

#include "core/MessageOperator.h"
#include "core/VeltranaManager.h"

namespace veltrana {

Veltrana::Veltrana(std::shared_ptr<VeltranaDelegate> delegate, bool verboseLogging, VeltranaOptions options,
                   platform::Environment& environment)
    : environment_(environment) {
  bool expected = false;
  if (!environment_.isInitialized().compare_exchange_strong(expected, true)) {
    throw VeltranaError(VeltranaError::Kind::alreadyInstantiated);
  }
  try {
    veltranaManager_ = std::make_shared<VeltranaManager>(
        environment_, delegate, verboseLogging ? platform::LogLevel::info : platform::LogLevel::error,
        std::move(options), messageOperatorTypes(environment_));
  } catch (...) {
    environment_.isInitialized() = false;
    throw;
  }
}

Veltrana::~Veltrana() {
  veltranaManager_.reset();
  environment_.isInitialized() = false;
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
