/*
 * Tests the keychain repository in two ways. The first checks that destroying one writes a single
 * trace record. The second checks that a repository made from VeltranaOptions takes its keychain
 * service and access group from them and passes both to its wrapper. It also checks that its items
 * are shared with a second repository made from the same simulated environment, and that it can be
 * wiped with removeAll.
 */
#include "storage/KeychainRepository.h"

#include <gtest/gtest.h>

#include "veltrana/platform/Environment.h"
#include "support/SimulatedWorld.h"
#include "platform/log/CapturingLogHandler.h"

namespace veltrana {
namespace {

TEST(KeychainRepository, LogsItsDescriptionWhenDestroyed) {
  platform::Logger logger("test", platform::LogLevel::trace);
  platform::CapturingLogHandler capture;
  logger.setHandler(capture.handler());
  {
    // Constructing the repository logs nothing; the one record checked below comes only from its
    // destruction at the end of this inner scope.
    KeychainRepository repository(platform::Keychain::inMemory(), "session", std::nullopt, Obfuscator("s"), logger);
    EXPECT_TRUE(capture.records().empty());
  }
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, platform::LogLevel::trace);
  EXPECT_EQ(records[0].message, "Deinit VeltranaSDK.KeychainRepository");
  EXPECT_EQ(records[0].function, "deinit");
  EXPECT_EQ(records[0].file, "VeltranaSDK/KeychainRepository");
}

TEST(KeychainRepository, MadeFromOptionsAndWipeableBeforeAnyStart) {
  testing::SimulatedWorld world;
  auto& env = world.addDevice();
  VeltranaOptions options;
  options.sessionKeychainService = "session-service";
  options.keychainAccessGroup = "group";
  auto repository = KeychainRepository::make(env, options);
  EXPECT_EQ(repository->service(), "session-service");
  EXPECT_EQ(repository->accessGroup(), "group");
  EXPECT_EQ(repository->keychainWrapper().serviceName(), "session-service");
  EXPECT_EQ(repository->keychainWrapper().accessGroup(), "group");

  // The session wipe: ask for the stored keys, and remove all when there are some.
  const auto& wrapper = repository->keychainWrapper();
  EXPECT_TRUE(wrapper.storedKeys().empty());
  ASSERT_TRUE(repository->keychainAccess().saveUInt32(1, "userId", wrapper));
  // A second repository of the same environment sees the same items.
  EXPECT_EQ(KeychainRepository::make(env, options)->keychainAccess().loadUInt32("userId", wrapper), 1u);
  EXPECT_FALSE(wrapper.storedKeys().empty());
  // removeAll reports true when it removed the items, and afterwards the wrapper lists no keys.
  EXPECT_TRUE(wrapper.removeAll());
  EXPECT_TRUE(wrapper.storedKeys().empty());
}

}  // namespace
}  // namespace veltrana
