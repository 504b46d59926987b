#include "platform/bluetooth/Air.h"

#include <stdexcept>

#include "veltrana/platform/Environment.h"
#include "platform/bluetooth/AirCore.h"

namespace veltrana::platform::bluetooth {

Air::Air(AirOptions options) : options_(options), core_(std::make_shared<AirCore>(std::move(options))) {}

Air::~Air() = default;

Air& Air::shared() {
  static Air air;
  return air;
}

void Air::join(Environment& env) {
  if (env.existingService<Adapter>())
    throw std::logic_error("the environment \"" + env.name() + "\" is already on an air");
  Uuid identifier = Uuid::random(env.random());
  std::shared_ptr<Adapter> adapter(new Adapter(core_, core_->addDevice(env, identifier), identifier));
  env.setService<Adapter>(std::move(adapter));
}

detail::DeviceId Air::deviceOf(Environment& env) const {
  auto adapter = env.existingService<Adapter>();
  if (!adapter || adapter->core() != core_)
    throw std::invalid_argument("the environment \"" + env.name() + "\" is not on this air");
  return adapter->device();
}

void Air::place(Environment& env, Position position) {
  if (!env.existingService<Adapter>()) join(env);
  core_->place(deviceOf(env), position);
}

void Air::unplace(Environment& env) { core_->place(deviceOf(env), std::nullopt); }

void Air::addLink(Environment& a, Environment& b) { core_->setReachable(deviceOf(a), deviceOf(b), true); }

void Air::cutLink(Environment& a, Environment& b) { core_->setReachable(deviceOf(a), deviceOf(b), false); }

void Air::setPower(Environment& env, bool on) {
  core_->setState(deviceOf(env), on ? ManagerState::poweredOn : ManagerState::poweredOff);
}

void Air::setState(Environment& env, ManagerState state) { core_->setState(deviceOf(env), state); }

void Air::setAuthorization(Environment& env, Authorization authorization) {
  core_->setAuthorization(deviceOf(env), authorization);
}

void Air::failNextWrite(Environment& writer, BluetoothError error) {
  core_->failNextWrite(deviceOf(writer), std::move(error));
}

void Air::dropNextWriteAcknowledgement(Environment& writer) { core_->dropNextWriteAcknowledgement(deviceOf(writer)); }

void Air::failNextAdvertisingStart(Environment& env, BluetoothError error) {
  core_->failNextAdvertisingStart(deviceOf(env), std::move(error));
}

void Air::disconnect(Environment& a, Environment& b, BluetoothError error) {
  core_->disconnect(deviceOf(a), deviceOf(b), error);
}

void Air::fillTransmitQueue(Environment& env) { core_->fillTransmitQueue(deviceOf(env)); }

void Air::setMtu(Environment& a, Environment& b, int mtu) { core_->setMtu(deviceOf(a), deviceOf(b), mtu); }

void Air::setLinkTiming(Environment& a, Environment& b, LinkTiming timing) {
  core_->setLinkTiming(deviceOf(a), deviceOf(b), timing);
}

Uuid Air::identifier(Environment& env) const {
  deviceOf(env);
  return env.existingService<Adapter>()->identifier();
}

AirStatistics Air::statistics() const { return core_->statistics(); }

Adapter::Adapter(std::shared_ptr<AirCore> core, detail::DeviceId device, Uuid identifier)
    : core_(std::move(core)), device_(device), identifier_(identifier) {}

Adapter::~Adapter() { core_->removeDevice(device_); }

std::shared_ptr<Adapter> Adapter::of(Environment& env) {
  return env.service<Adapter>([&env]() -> std::shared_ptr<Adapter> {
    Air& air = Air::shared();
    Uuid identifier = Uuid::random(env.random());
    return std::shared_ptr<Adapter>(new Adapter(air.core_, air.core_->addDevice(env, identifier), identifier));
  });
}

Authorization Adapter::authorization() const { return core_->authorization(device_); }

Authorization authorization(Environment& env) { return Adapter::of(env)->authorization(); }

}  // namespace veltrana::platform::bluetooth
