#include "crypto/CypherManager.h"

#include <mutex>

#include "crypto/VLPreKeyBundle.h"
#include "veltrana/platform/Environment.h"
#include "platform/log/Log.h"

namespace veltrana {

CypherManager::CypherManager(std::string userID, std::shared_ptr<const Obfuscator> obfuscator,
                             std::shared_ptr<VLSignalManager> signalManager, AESCipher aes,
                             const platform::Logger& logger)
    : userID_(std::move(userID)),
      obfuscator_(std::move(obfuscator)),
      signalManager_(std::move(signalManager)),
      aes_(std::move(aes)),
      logger_(logger) {}

std::shared_ptr<CypherManager> CypherManager::make(platform::Environment& env, const Uuid& userId,
                                                   Bytes sharedKey, const VeltranaOptions& options) {
  auto store = VLSignalProtocolStore::shared(env, options);
  auto keyHelper = VLSignalKeyHelper::make(userId.toString(), std::move(store), env);
  return std::make_shared<CypherManager>(userId.toString(), std::make_shared<Obfuscator>(options.obfuscationSalt),
                                         std::make_shared<VLSignalManager>(std::move(keyHelper)),
                                         AESCipher(std::move(sharedKey)), env.logger());
}

CypherManager::~CypherManager() { VL_LOG_FN(logger_, trace, "deinit") << "Deinit " << description(); }

std::string CypherManager::description() { return std::string(VELTRANA_MODULE) + ".CypherManager"; }

bool CypherManager::establishSession(std::string_view withPreKeyBundle, const Uuid& userId) {
  auto record = VLPreKeyBundle::fromBundleText(withPreKeyBundle);
  if (!record) return false;
  const auto& keyHelper = signalManager_->keyHelper();
  const auto& store = keyHelper->store();
  // The lock is taken before the store's signal context is used, so converting the bundle and
  // creating the session run as one step against other Signal work on the same store. Parsing the
  // text above needs no lock.
  std::lock_guard lock(store->lock());
  auto bundle = record->toPreKeyBundle(store->signalContext());
  if (!bundle) return false;
  return keyHelper->createSession(*bundle, userId.toString());
}

}  // namespace veltrana
