#include "storage/MessageKeychainRepository.h"

#include "core/Json.h"
#include "platform/Environment.h"
#include "platform/keychain/Keychain.h"

namespace veltrana {
namespace {

void restore(RecentIdSet& set, const std::optional<std::vector<Uuid>>& stored) {
  if (!stored) return;
  // Stored oldest first: inserting in order keeps the newest when over the limit.
  for (const Uuid& id : *stored) set.insert(id);
}

Json toJsonArray(const RecentIdSet& set) {
  Json array = Json::array();
  array.get_ref<Json::array_t&>().reserve(set.size());
  for (const Uuid& id : set.ids()) array.push_back(id.toString());
  return array;
}

}  // namespace

MessageKeychainRepository::MessageKeychainRepository(KeychainWrapper wrapper, Obfuscator obfuscator, Limits limits,
                                                     std::string keyRecordsSendIDs,
                                                     std::string keyRecordsReceivedIDs)
    : keychainWrapper_(std::move(wrapper)),
      keychainAccess_(std::move(obfuscator)),
      keyRecordsSendIDs_(std::move(keyRecordsSendIDs)),
      keyRecordsReceivedIDs_(std::move(keyRecordsReceivedIDs)),
      idSendMessages_(limits.maxSentIds),
      idReceivedMessages_(limits.maxReceivedIds) {
  restore(idSendMessages_, keychainAccess_.loadUUIDs(keyRecordsSendIDs_, keychainWrapper_));
  restore(idReceivedMessages_, keychainAccess_.loadUUIDs(keyRecordsReceivedIDs_, keychainWrapper_));
}

std::shared_ptr<MessageKeychainRepository> MessageKeychainRepository::make(platform::Environment& env,
                                                                           const VeltranaOptions& options) {
  return std::make_shared<MessageKeychainRepository>(
      KeychainWrapper(platform::Keychain::of(env), options.messageIdsKeychainService, options.keychainAccessGroup),
      Obfuscator(options.obfuscationSalt),
      Limits{.maxSentIds = options.maxSentMessageIds, .maxReceivedIds = options.maxReceivedMessageIds});
}

void MessageKeychainRepository::saveBothLocked() {
  // Failed writes are not reported: the in-memory sets stay authoritative.
  keychainAccess_.saveJson(toJsonArray(idSendMessages_), keyRecordsSendIDs_, keychainWrapper_);
  keychainAccess_.saveJson(toJsonArray(idReceivedMessages_), keyRecordsReceivedIDs_, keychainWrapper_);
}

void MessageKeychainRepository::addReceivedMessageID(const Uuid& id) {
  std::lock_guard lock(mutex_);
  idReceivedMessages_.insert(id);
  saveBothLocked();
}

void MessageKeychainRepository::addSentMessageID(const Uuid& id) {
  std::lock_guard lock(mutex_);
  idSendMessages_.insert(id);
  saveBothLocked();
}

void MessageKeychainRepository::removeSentMessageID(const Uuid& id) {
  std::lock_guard lock(mutex_);
  idSendMessages_.erase(id);
  saveBothLocked();
}

bool MessageKeychainRepository::containsReceivedMessageID(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  return idReceivedMessages_.contains(id);
}

bool MessageKeychainRepository::containsSentMessageID(const Uuid& id) const {
  std::lock_guard lock(mutex_);
  return idSendMessages_.contains(id);
}

std::vector<Uuid> MessageKeychainRepository::idSendMessages() const {
  std::lock_guard lock(mutex_);
  return idSendMessages_.toVector();
}

std::vector<Uuid> MessageKeychainRepository::idReceivedMessages() const {
  std::lock_guard lock(mutex_);
  return idReceivedMessages_.toVector();
}

}  // namespace veltrana
