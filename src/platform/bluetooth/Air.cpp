#include "platform/bluetooth/Air.h"

#include <stdexcept>

#include "platform/bluetooth/AirCore.h"
#include "platform/EnvironmentInternals.h"

namespace veltrana::platform::bluetooth {

Air::Air(AirOptions options) : options_(options), core_(std::make_shared<AirCore>(std::move(options))) {}

Air::~Air() = default;

Air& Air::shared() {
  static Air air;
  return air;
}

void Air::join(Environment& env) {
  Adapter::attach(env, core_);
}

detail::DeviceId Air::deviceOf(Environment& env) const {
  auto adapter = EnvironmentInternals::existingService<Adapter>(env);
  if (!adapter) throw std::invalid_argument("the environment \"" + env.name() + "\" is not on any air");
  if (adapter->backend() != core_)
    throw std::invalid_argument("the environment \"" + env.name() + "\" is on another air");
  return adapter->device();
}

void Air::place(Environment& env, Position position) {
  if (!EnvironmentInternals::existingService<Adapter>(env)) join(env);
  core_->place(deviceOf(env), position);
}

void Air::unplace(Environment& env) {
  core_->place(deviceOf(env), std::nullopt);
}

void Air::addLink(Environment& a, Environment& b) {
  core_->setReachable(deviceOf(a), deviceOf(b), true);
}

void Air::cutLink(Environment& a, Environment& b) {
  core_->setReachable(deviceOf(a), deviceOf(b), false);
}

void Air::setPower(Environment& env, bool on) {
  core_->setState(deviceOf(env), on ? ManagerState::poweredOn : ManagerState::poweredOff);
}

void Air::setState(Environment& env, ManagerState state) {
  core_->setState(deviceOf(env), state);
}

void Air::setAuthorization(Environment& env, Authorization authorization) {
  core_->setAuthorization(deviceOf(env), authorization);
}

void Air::setHearing(Environment& listener, Environment& speaker, bool hears) {
  core_->setHearing(deviceOf(listener), deviceOf(speaker), hears);
}

namespace {
using Kind = AirCore::FaultKind;
}

void Air::failNextWrite(Environment& writer, BluetoothError error) {
  core_->addFault(deviceOf(writer), Kind::write, std::nullopt, std::move(error));
}
void Air::failNextWrite(Environment& writer, Environment& peripheral, BluetoothError error) {
  core_->addFault(deviceOf(writer), Kind::write, deviceOf(peripheral), std::move(error));
}
void Air::dropNextWriteAcknowledgement(Environment& writer) {
  core_->addFault(deviceOf(writer), Kind::dropAcknowledgement, std::nullopt, BluetoothError{});
}
void Air::dropNextWriteAcknowledgement(Environment& writer, Environment& peripheral) {
  core_->addFault(deviceOf(writer), Kind::dropAcknowledgement, deviceOf(peripheral), BluetoothError{});
}
void Air::failNextConnect(Environment& central, BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::connect, std::nullopt, std::move(error));
}
void Air::failNextConnect(Environment& central, Environment& peripheral, BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::connect, deviceOf(peripheral), std::move(error));
}
void Air::failNextServiceDiscovery(Environment& central, BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::serviceDiscovery, std::nullopt, std::move(error));
}
void Air::failNextServiceDiscovery(Environment& central, Environment& peripheral, BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::serviceDiscovery, deviceOf(peripheral), std::move(error));
}
void Air::failNextCharacteristicDiscovery(Environment& central, BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::characteristicDiscovery, std::nullopt, std::move(error));
}
void Air::failNextCharacteristicDiscovery(Environment& central, Environment& peripheral,
                                          BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::characteristicDiscovery, deviceOf(peripheral), std::move(error));
}
void Air::failNextSubscribe(Environment& central, BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::subscribe, std::nullopt, std::move(error));
}
void Air::failNextSubscribe(Environment& central, Environment& peripheral, BluetoothError error) {
  core_->addFault(deviceOf(central), Kind::subscribe, deviceOf(peripheral), std::move(error));
}
void Air::failNextRead(Environment& reader, BluetoothError error) {
  core_->addFault(deviceOf(reader), Kind::read, std::nullopt, std::move(error));
}
void Air::failNextRead(Environment& reader, Environment& peripheral, BluetoothError error) {
  core_->addFault(deviceOf(reader), Kind::read, deviceOf(peripheral), std::move(error));
}
void Air::stallAttServer(Environment& peripheral, bool stalled) {
  core_->stallServer(deviceOf(peripheral), std::nullopt, stalled);
}
void Air::stallAttServer(Environment& peripheral, Environment& central, bool stalled) {
  core_->stallServer(deviceOf(peripheral), deviceOf(central), stalled);
}
void Air::setConnectionLimit(Environment& env, std::size_t limit) {
  core_->setConnectionLimit(deviceOf(env), limit);
}

void Air::setMaximumMtu(Environment& env, int mtu) {
  core_->setMaximumMtu(deviceOf(env), mtu);
}

Duration Air::idealTransferTime(Environment& central, Environment& peripheral, Transfer transfer,
                                const std::vector<std::size_t>& valueSizes) const {
  return core_->idealTransferTime(deviceOf(central), deviceOf(peripheral), transfer, valueSizes);
}

std::optional<int> Air::connectionMtu(Environment& central, Environment& peripheral) const {
  return core_->connectionMtu(deviceOf(central), deviceOf(peripheral));
}

std::optional<LinkTiming> Air::connectionTiming(Environment& central, Environment& peripheral) const {
  return core_->connectionTiming(deviceOf(central), deviceOf(peripheral));
}

std::optional<std::uint64_t> Air::connectionExchanges(Environment& central, Environment& peripheral) const {
  return core_->connectionExchanges(deviceOf(central), deviceOf(peripheral));
}

void Air::failNextAdvertisingStart(Environment& env, BluetoothError error) {
  core_->failNextAdvertisingStart(deviceOf(env), std::move(error));
}

void Air::disconnect(Environment& a, Environment& b, BluetoothError error) {
  core_->disconnect(deviceOf(a), deviceOf(b), error);
}

void Air::fillTransmitQueue(Environment& env) {
  core_->fillTransmitQueue(deviceOf(env));
}

void Air::setMtu(Environment& a, Environment& b, int mtu) {
  core_->setMtu(deviceOf(a), deviceOf(b), mtu);
}

void Air::setLinkTiming(Environment& a, Environment& b, LinkTiming timing) {
  core_->setLinkTiming(deviceOf(a), deviceOf(b), timing);
}

Uuid Air::identifier(Environment& env) const {
  deviceOf(env);
  return EnvironmentInternals::existingService<Adapter>(env)->identifier();
}

AirStatistics Air::statistics() const {
  return core_->statistics();
}

Adapter::Adapter(std::shared_ptr<BluetoothBackend> backend, detail::DeviceId device, Uuid identifier)
    : backend_(std::move(backend)), device_(device), identifier_(identifier) {}

Adapter::~Adapter() {
  backend_->removeDevice(device_);
}

std::shared_ptr<Adapter> Adapter::make(Environment& env, std::shared_ptr<BluetoothBackend> backend) {
  Uuid identifier = Uuid::random(env.random());
  detail::DeviceId device = backend->addDevice(env, identifier);
  return std::shared_ptr<Adapter>(new Adapter(std::move(backend), device, identifier));
}

std::shared_ptr<Adapter> Adapter::attach(Environment& env, std::shared_ptr<BluetoothBackend> backend) {
  if (!backend) throw std::invalid_argument("no backend to attach to");
  bool made = false;
  auto adapter = EnvironmentInternals::service<Adapter>(env, [&] {
    made = true;
    return make(env, backend);
  });
  if (!made) throw std::logic_error("the environment \"" + env.name() + "\" is already on an air");
  return adapter;
}

std::shared_ptr<Adapter> Adapter::of(Environment& env) {
  return EnvironmentInternals::service<Adapter>(env, [&env] { return make(env, Air::shared().core_); });
}

Authorization Adapter::authorization() const {
  return backend_->authorization(device_);
}

Authorization authorization(Environment& env) {
  // Asking does not put the device on an air: a device on none has not decided yet.
  auto adapter = EnvironmentInternals::existingService<Adapter>(env);
  return adapter ? adapter->authorization() : Authorization::notDetermined;
}

}  // namespace veltrana::platform::bluetooth
