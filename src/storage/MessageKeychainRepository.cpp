#include "storage/MessageKeychainRepository.h"

#include "veltrana/platform/Environment.h"
#include "platform/keychain/Keychain.h"

namespace veltrana {
namespace {

void restore(RecentIdSet& set, const std::optional<std::vector<Uuid>>& stored) {
  if (!stored) return;
  // Stored oldest first: inserting in order keeps the newest when over the limit.
  for (const Uuid& id : *stored) set.insert(id);
}

// Writes into `text` the JSON array of the ids' upper-case texts, oldest
// first, exactly as dumpJson would write it. Written by hand into a buffer
// that is reused: this runs on every delivery over up to the whole bound of ids.
void writeJsonArrayText(const RecentIdSet& set, std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kQuotedUuid = 38;  // '"' + 36 characters + '"'
  text.resize(2 + set.size() * (kQuotedUuid + 1));
  char* out = text.data();
  *out++ = '[';
  bool first = true;
  for (const Uuid& id : set.ids()) {
    if (!first) *out++ = ',';
    first = false;
    *out++ = '"';
    const auto& bytes = id.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
      *out++ = kHex[bytes[i] >> 4];
      *out++ = kHex[bytes[i] & 0x0F];
    }
    *out++ = '"';
  }
  *out++ = ']';
  text.resize(static_cast<std::size_t>(out - text.data()));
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
  writeJsonArrayText(idSendMessages_, textBuffer_);
  keychainAccess_.saveJsonText(textBuffer_, keyRecordsSendIDs_, keychainWrapper_);
  writeJsonArrayText(idReceivedMessages_, textBuffer_);
  keychainAccess_.saveJsonText(textBuffer_, keyRecordsReceivedIDs_, keychainWrapper_);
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
