#pragma once

#include <functional>
#include <string>
#include <vector>

#include "veltrana/VeltranaDelegate.h"
#include "veltrana/VeltranaError.h"

namespace veltrana::testing {

/// The app: records every delegate call as one line ("didStart <id>",
/// "didFailToStart <description>", ...). `onEvent` runs after each record,
/// so a test can call back into the kit from inside a callback. Not
/// thread-safe: one thread at a time.
class RecordingVeltranaDelegate : public VeltranaDelegate {
 public:
  struct Received {
    Bytes data;
    Uuid messageID;
    TransmissionMode::Kind kind;
    Uuid sender;
  };

  void veltranaDidStart(const Uuid& with) override { record("didStart " + with.toString()); }
  void veltranaDidFailToStart(const VeltranaError& with) override {
    record("didFailToStart " + std::string(with.errorDescription()));
  }
  void veltranaDidStop() override { record("didStop"); }
  void veltranaDidFailToStop(const VeltranaError& with) override {
    record("didFailToStop " + std::string(with.errorDescription()));
  }
  void veltranaDidDestroySession() override { record("didDestroySession"); }
  void veltranaDidFailToDestroySession(const VeltranaError& with) override {
    record("didFailToDestroySession " + std::string(with.errorDescription()));
  }
  void veltranaDidConnect(const Uuid& with) override { record("didConnect " + with.toString()); }
  void veltranaDidDisconnect(const Uuid& from) override { record("didDisconnect " + from.toString()); }
  void veltranaDidEstablishSecureConnection(const Uuid& with) override {
    record("didEstablishSecureConnection " + with.toString());
  }
  void veltranaDidFailToEstablishSecureConnection(const Uuid& with, const VeltranaError& error) override {
    record("didFailToEstablishSecureConnection " + with.toString() + " " +
           std::string(error.errorDescription()));
  }
  void veltranaDidSendMessage(const Uuid& with) override { record("didSendMessage " + with.toString()); }
  void veltranaDidFailSendingMessage(const Uuid& with, const VeltranaError&) override {
    record("didFailSendingMessage " + with.toString());
  }
  void veltranaDidReceiveData(const Bytes& data, const Uuid& with, const TransmissionMode& using_) override {
    received.push_back({data, with, using_.kind(), using_.id()});
    record("didReceiveData " + with.toString());
  }

  std::vector<std::string> events;
  std::vector<Received> received;
  std::function<void(const std::string&)> onEvent;

 protected:
  /// Every call ends here, with its line.
  virtual void record(std::string event) {
    events.push_back(event);
    if (onEvent) onEvent(event);
  }
};

}  // namespace veltrana::testing
