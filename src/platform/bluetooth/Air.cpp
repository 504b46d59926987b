/*
 * Puts environments on a simulated Bluetooth medium. SimulatedAir and Air turn each Environment
 * into its device id and forward every control to a shared AirCore. Adapter is the per-environment
 * service that registers a device with a backend and removes it when the adapter is destroyed. An
 * environment is on an air once its Adapter slot is filled by join, place or Adapter::of. deviceOf
 * refuses an environment that is on no air or on another air, and Adapter::of uses the
 * process-wide Air::shared when the environment has no adapter yet.
 */
#include "platform/bluetooth/Air.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/EnvironmentInternals.h"
#include "platform/bluetooth/AirCore.h"

namespace veltrana::platform::bluetooth {

namespace {

// NaN, the infinities and negative values are refused. A range of zero is allowed.
AirOptions withRange(double range) {
  if (!std::isfinite(range) || range < 0)
    throw std::invalid_argument("the range of an air must be a finite number of metres, not negative");
  AirOptions options;
  options.range = range;
  return options;
}

void checkCoordinate(double value, const char* axis) {
  // NaN fails the isfinite test, and taking the absolute value bounds both signs.
  if (!std::isfinite(value) || std::abs(value) > SimulatedAir::kMaximumCoordinate) {
    throw std::invalid_argument(std::string("a device's ") + axis +
                                " coordinate must be a finite number of at most 1e9 metres either way");
  }
}

}  // namespace

SimulatedAir::Impl::Impl(AirOptions options_)
    : options(options_), core(std::make_shared<AirCore>(options_)) {}

// Being on this air means the adapter's backend is this air's very core object, compared by
// pointer.
detail::DeviceId SimulatedAir::Impl::deviceOf(Environment& env) const {
  auto adapter = EnvironmentInternals::existingService<Adapter>(env);
  if (!adapter) throw std::invalid_argument("the environment \"" + env.name() + "\" is not on any air");
  if (adapter->backend() != core)
    throw std::invalid_argument("the environment \"" + env.name() + "\" is on another air");
  return adapter->device();
}

// The range is checked before Impl is built, so a bad range throws before any core exists.
SimulatedAir::SimulatedAir(double range) : SimulatedAir(std::make_unique<Impl>(withRange(range))) {}

SimulatedAir::SimulatedAir(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SimulatedAir::~SimulatedAir() = default;

double SimulatedAir::range() const {
  return impl_->options.range;
}

void SimulatedAir::join(Environment& device) {
  Adapter::attach(device, impl_->core);
}

void SimulatedAir::place(Environment& device, Position position) {
  checkCoordinate(position.x, "x");
  checkCoordinate(position.y, "y");
  // Places a device that is on no air yet by joining it to this air first. A device on another air
  // makes deviceOf throw below, after the coordinates have already passed their checks.
  if (!EnvironmentInternals::existingService<Adapter>(device)) join(device);
  impl_->core->place(impl_->deviceOf(device), position);
}

void SimulatedAir::unplace(Environment& device) {
  // The position becomes nullopt, but the device stays joined.
  impl_->core->place(impl_->deviceOf(device), std::nullopt);
}

// Both environments must be on this air, and `a` is looked up before `b`.
void SimulatedAir::addLink(Environment& a, Environment& b) {
  impl_->core->setReachable(impl_->deviceOf(a), impl_->deviceOf(b), true);
}

void SimulatedAir::cutLink(Environment& a, Environment& b) {
  impl_->core->setReachable(impl_->deviceOf(a), impl_->deviceOf(b), false);
}

void SimulatedAir::setPower(Environment& device, bool on) {
  impl_->core->setState(impl_->deviceOf(device), on ? ManagerState::poweredOn : ManagerState::poweredOff);
}

Air::Air(AirOptions options) : SimulatedAir(std::make_unique<Impl>(std::move(options))) {}

Air::~Air() = default;

Air& Air::shared() {
  // Built on first use with default AirOptions.
  static Air air;
  return air;
}

const AirOptions& Air::options() const {
  return impl().options;
}

void Air::setState(Environment& env, ManagerState state) {
  core().setState(deviceOf(env), state);
}

void Air::setAuthorization(Environment& env, Authorization authorization) {
  core().setAuthorization(deviceOf(env), authorization);
}

void Air::setHearing(Environment& listener, Environment& speaker, bool hears) {
  core().setHearing(deviceOf(listener), deviceOf(speaker), hears);
}

namespace {
using Kind = AirCore::FaultKind;
}

// In this family an empty peer (nullopt) means the fault applies to any peer, while the
// two-environment overloads limit it to that peer.
void Air::failNextWrite(Environment& writer, BluetoothError error) {
  core().addFault(deviceOf(writer), Kind::write, std::nullopt, std::move(error));
}
void Air::failNextWrite(Environment& writer, Environment& peripheral, BluetoothError error) {
  core().addFault(deviceOf(writer), Kind::write, deviceOf(peripheral), std::move(error));
}
void Air::dropNextWriteAcknowledgement(Environment& writer) {
  // A dropped acknowledgement carries no error, so a default BluetoothError is passed.
  core().addFault(deviceOf(writer), Kind::dropAcknowledgement, std::nullopt, BluetoothError{});
}
void Air::dropNextWriteAcknowledgement(Environment& writer, Environment& peripheral) {
  core().addFault(deviceOf(writer), Kind::dropAcknowledgement, deviceOf(peripheral), BluetoothError{});
}
void Air::failNextConnect(Environment& central, BluetoothError error) {
  core().addFault(deviceOf(central), Kind::connect, std::nullopt, std::move(error));
}
void Air::failNextConnect(Environment& central, Environment& peripheral, BluetoothError error) {
  core().addFault(deviceOf(central), Kind::connect, deviceOf(peripheral), std::move(error));
}
void Air::failNextServiceDiscovery(Environment& central, BluetoothError error) {
  core().addFault(deviceOf(central), Kind::serviceDiscovery, std::nullopt, std::move(error));
}
void Air::failNextServiceDiscovery(Environment& central, Environment& peripheral, BluetoothError error) {
  core().addFault(deviceOf(central), Kind::serviceDiscovery, deviceOf(peripheral), std::move(error));
}
void Air::failNextCharacteristicDiscovery(Environment& central, BluetoothError error) {
  core().addFault(deviceOf(central), Kind::characteristicDiscovery, std::nullopt, std::move(error));
}
void Air::failNextCharacteristicDiscovery(Environment& central, Environment& peripheral,
                                          BluetoothError error) {
  core().addFault(deviceOf(central), Kind::characteristicDiscovery, deviceOf(peripheral), std::move(error));
}
void Air::failNextSubscribe(Environment& central, BluetoothError error) {
  core().addFault(deviceOf(central), Kind::subscribe, std::nullopt, std::move(error));
}
void Air::failNextSubscribe(Environment& central, Environment& peripheral, BluetoothError error) {
  core().addFault(deviceOf(central), Kind::subscribe, deviceOf(peripheral), std::move(error));
}
void Air::failNextRead(Environment& reader, BluetoothError error) {
  core().addFault(deviceOf(reader), Kind::read, std::nullopt, std::move(error));
}
void Air::failNextRead(Environment& reader, Environment& peripheral, BluetoothError error) {
  core().addFault(deviceOf(reader), Kind::read, deviceOf(peripheral), std::move(error));
}
// nullopt stalls the server toward every central; the second overload limits it to one.
void Air::stallAttServer(Environment& peripheral, bool stalled) {
  core().stallServer(deviceOf(peripheral), std::nullopt, stalled);
}
void Air::stallAttServer(Environment& peripheral, Environment& central, bool stalled) {
  core().stallServer(deviceOf(peripheral), deviceOf(central), stalled);
}
void Air::setConnectionLimit(Environment& env, std::size_t limit) {
  core().setConnectionLimit(deviceOf(env), limit);
}

void Air::setMaximumMtu(Environment& env, int mtu) {
  core().setMaximumMtu(deviceOf(env), mtu);
}

Duration Air::idealTransferTime(Environment& central, Environment& peripheral, Transfer transfer,
                                const std::vector<std::size_t>& valueSizes) const {
  return core().idealTransferTime(deviceOf(central), deviceOf(peripheral), transfer, valueSizes);
}

std::optional<int> Air::connectionMtu(Environment& central, Environment& peripheral) const {
  return core().connectionMtu(deviceOf(central), deviceOf(peripheral));
}

std::optional<LinkTiming> Air::connectionTiming(Environment& central, Environment& peripheral) const {
  return core().connectionTiming(deviceOf(central), deviceOf(peripheral));
}

std::optional<std::uint64_t> Air::connectionExchanges(Environment& central, Environment& peripheral) const {
  return core().connectionExchanges(deviceOf(central), deviceOf(peripheral));
}

void Air::failNextAdvertisingStart(Environment& env, BluetoothError error) {
  core().failNextAdvertisingStart(deviceOf(env), std::move(error));
}

void Air::disconnect(Environment& a, Environment& b, BluetoothError error) {
  core().disconnect(deviceOf(a), deviceOf(b), error);
}

void Air::fillTransmitQueue(Environment& env) {
  core().fillTransmitQueue(deviceOf(env));
}

void Air::holdTransmitQueueFull(Environment& env, bool held) {
  core().holdTransmitQueueFull(deviceOf(env), held);
}

void Air::setMtu(Environment& a, Environment& b, int mtu) {
  core().setMtu(deviceOf(a), deviceOf(b), mtu);
}

void Air::setLinkTiming(Environment& a, Environment& b, LinkTiming timing) {
  core().setLinkTiming(deviceOf(a), deviceOf(b), timing);
}

Uuid Air::identifier(Environment& env) const {
  // Called only for its check: it throws unless env is on this air, and its result is discarded.
  deviceOf(env);
  return EnvironmentInternals::existingService<Adapter>(env)->identifier();
}

AirStatistics Air::statistics() const {
  return core().statistics();
}

Adapter::Adapter(std::shared_ptr<BluetoothBackend> backend, detail::DeviceId device, Uuid identifier)
    : backend_(std::move(backend)), device_(device), identifier_(identifier) {}

// Runs when the last reference to the adapter goes, normally when the environment releases its
// services.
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
  // service calls the lambda only when the slot is empty, so `made` tells whether this call
  // created the adapter.
  auto adapter = EnvironmentInternals::service<Adapter>(env, [&] {
    made = true;
    return make(env, backend);
  });
  // Throws if the environment already has an adapter, even one on this same air. The existing
  // adapter is left in place.
  if (!made) throw std::logic_error("the environment \"" + env.name() + "\" is already on an air");
  return adapter;
}

std::shared_ptr<Adapter> Adapter::of(Environment& env) {
  // Uses the same slot as attach, so after of has made an adapter, attach throws.
  return EnvironmentInternals::service<Adapter>(env, [&env] { return make(env, Air::shared().impl().core); });
}

Authorization Adapter::authorization() const {
  return backend_->authorization(device_);
}

Authorization authorization(Environment& env) {
  // Asking does not put the device on an air: a device on none has not decided yet.
  auto adapter = EnvironmentInternals::existingService<Adapter>(env);
  // Nothing is created here; a device on no air reports notDetermined.
  return adapter ? adapter->authorization() : Authorization::notDetermined;
}

}  // namespace veltrana::platform::bluetooth
