#pragma once

// A device with a Signal store over an in-memory keychain and a logger that
// captures every trace line, for the encryption tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/VLSignalKeyHelper.h"
#include "crypto/VLSignalProtocolStore.h"
#include "veltrana/platform/Environment.h"
#include "platform/keychain/Keychain.h"
#include "veltrana/platform/log/Logger.h"
#include "veltrana/platform/types/Uuid.h"
#include "support/SimulatedWorld.h"
#include "veltrana/VeltranaOptions.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana::testing {

struct SignalTestDevice {
  explicit SignalTestDevice(platform::Environment& environment, Uuid id = Uuid::random())
      : env(environment), userId(id), keychain(platform::Keychain::of(environment)) {
    env.logger().setLevel(platform::LogLevel::trace);
    env.logger().setHandler(log.handler());
    store = VLSignalProtocolStore::shared(env, options);
  }

  /// The key helper of this device, made on first use.
  VLSignalKeyHelper& helper() {
    if (!keyHelper) keyHelper = VLSignalKeyHelper::make(name(), store, env);
    return *keyHelper;
  }
  std::string name() const { return userId.toString(); }

  const VLSignalKeychainRepository& repository() const { return *store->signalKeychainRepository(); }
  signal::Context& context() const { return store->signalContext(); }
  signal::StoreContext& callContext() const { return store->context(); }

  /// Writes `bytes` under `key` in a service's wrapper, through the typed access.
  void put(const KeychainWrapper& wrapper, std::string_view key, const Bytes& bytes) const {
    ASSERT_TRUE(repository().keychainAccess().saveData(bytes, key, wrapper));
  }
  bool has(const KeychainWrapper& wrapper, std::string_view key) const {
    return wrapper.storedKeys().contains(repository().keychainAccess().accountName(key));
  }

  /// The trace records this device wrote from `file`, as "function: message".
  std::vector<std::string> lines(std::string_view file) const {
    std::vector<std::string> result;
    for (const auto& record : log.records()) {
      if (record.file != file) continue;
      EXPECT_EQ(record.level, platform::LogLevel::trace) << record.message;
      result.push_back(record.function + ": " + record.message);
    }
    return result;
  }

  platform::Environment& env;
  Uuid userId;
  VeltranaOptions options;
  std::shared_ptr<platform::Keychain> keychain;
  platform::CapturingLogHandler log;
  std::shared_ptr<VLSignalProtocolStore> store;
  std::shared_ptr<VLSignalKeyHelper> keyHelper;
};

inline constexpr std::string_view kStoreFile = "VeltranaSDK/VLSignalProtocolStore";
inline constexpr std::string_view kHelperFile = "VeltranaSDK/VLSignalKeyHelper";

}  // namespace veltrana::testing
