#include "storage/MessageKeychainRepository.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/keychain/Keychain.h"
#include "veltrana/platform/Environment.h"

namespace veltrana {
namespace {

void restore(RecentIdSet& set, const std::optional<std::vector<Uuid>>& stored) {
  if (!stored) return;
  // Stored oldest first: inserting in order keeps the newest when over the limit.
  for (const Uuid& id : *stored) set.insert(id);
}

/// The two upper-case hex digits of every byte value.
constexpr auto kHexPairs = [] {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < pairs.size(); ++b) pairs[b] = {kHex[b >> 4], kHex[b & 0x0F]};
  return pairs;
}();
/// Where each byte's two digits go in '"' + the 36-character form + '"'.
constexpr std::array<std::size_t, 16> kAt = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
constexpr std::size_t kQuotedUuid = 38;

/// The 32 hex digits of `bytes` into their places, one fixed store per byte.
template <std::size_t... I>
inline void writeHexDigits(const std::uint8_t* bytes, char* out, std::index_sequence<I...>) {
  (std::memcpy(out + kAt[I], kHexPairs[bytes[I]].data(), 2), ...);
}

// Writes into `text` the JSON array of the ids' upper-case texts, oldest
// first, exactly as dumpJson would write it. Written by hand into a buffer
// that is reused: this runs on every save over up to the whole bound of ids.
void writeJsonArrayText(const RecentIdSet& set, std::string& text) {
  // Each set has its buffer, so the size barely changes and resizing fills next to nothing.
  text.resize(2 + set.size() * (kQuotedUuid + 1));
  char* out = text.data();
  *out++ = '[';
  bool first = true;
  set.forEach([&](const Uuid& id) {
    if (!first) *out++ = ',';
    first = false;
    std::memcpy(out, "\"------------------------------------\"", kQuotedUuid);  // quotes and dashes
    writeHexDigits(id.bytes().data(), out, std::make_index_sequence<16>{});
    out += kQuotedUuid;
  });
  *out++ = ']';
  text.resize(static_cast<std::size_t>(out - text.data()));
}

}  // namespace

MessageKeychainRepository::MessageKeychainRepository(KeychainWrapper wrapper, Obfuscator obfuscator,
                                                     Limits limits, std::string keyRecordsSendIDs,
                                                     std::string keyRecordsReceivedIDs, SaveWindow saveWindow)
    : keychainWrapper_(std::move(wrapper)),
      keychainAccess_(std::move(obfuscator)),
      keyRecordsSendIDs_(std::move(keyRecordsSendIDs)),
      keyRecordsReceivedIDs_(std::move(keyRecordsReceivedIDs)),
      idSendMessages_(limits.maxSentIds),
      idReceivedMessages_(limits.maxReceivedIds),
      saveWindow_{std::clamp(saveWindow.window, platform::Duration{0}, kMaxSaveWindow),
                  std::move(saveWindow.queue)} {
  restore(idSendMessages_, keychainAccess_.loadUUIDs(keyRecordsSendIDs_, keychainWrapper_));
  restore(idReceivedMessages_, keychainAccess_.loadUUIDs(keyRecordsReceivedIDs_, keychainWrapper_));
}

std::shared_ptr<MessageKeychainRepository> MessageKeychainRepository::make(platform::Environment& env,
                                                                           const VeltranaOptions& options) {
  return std::make_shared<MessageKeychainRepository>(
      KeychainWrapper(platform::Keychain::of(env), options.messageIdsKeychainService,
                      options.keychainAccessGroup),
      Obfuscator(options.obfuscationSalt),
      Limits{.maxSentIds = options.maxSentMessageIds, .maxReceivedIds = options.maxReceivedMessageIds},
      std::string(kDefaultKeyRecordsSendIDs), std::string(kDefaultKeyRecordsReceivedIDs),
      SaveWindow{options.messageIdsSaveWindow, env.globalQueue()});
}

MessageKeychainRepository::~MessageKeychainRepository() {
  std::lock_guard lock(mutex_);
  if (pending_) saveBothLocked();
}

void MessageKeychainRepository::flush() {
  std::lock_guard lock(mutex_);
  scheduled_ = false;
  if (pending_) saveBothLocked();
}

void MessageKeychainRepository::changedLocked() {
  pending_ = true;
  if (saveWindow_.window <= platform::Duration{0} || !saveWindow_.queue) return saveBothLocked();
  if (scheduled_) return;  // the change rides on the write already scheduled
  std::weak_ptr<MessageKeychainRepository> weakSelf = weak_from_this();
  if (weakSelf.expired()) return saveBothLocked();  // nobody shares it: nothing could run the write
  scheduled_ = true;
  saveWindow_.queue->asyncAfter(saveWindow_.window, [weakSelf] {
    if (auto self = weakSelf.lock()) self->flush();
  });
}

void MessageKeychainRepository::saveBothLocked() {
  pending_ = false;
  // Failed writes are not reported: the in-memory sets stay authoritative.
  writeJsonArrayText(idSendMessages_, sentText_);
  keychainAccess_.saveJsonText(sentText_, keyRecordsSendIDs_, keychainWrapper_);
  writeJsonArrayText(idReceivedMessages_, receivedText_);
  keychainAccess_.saveJsonText(receivedText_, keyRecordsReceivedIDs_, keychainWrapper_);
}

void MessageKeychainRepository::addReceivedMessageID(const Uuid& id) {
  std::lock_guard lock(mutex_);
  idReceivedMessages_.insert(id);
  changedLocked();
}

void MessageKeychainRepository::addSentMessageID(const Uuid& id) {
  std::lock_guard lock(mutex_);
  idSendMessages_.insert(id);
  changedLocked();
}

void MessageKeychainRepository::removeSentMessageID(const Uuid& id) {
  std::lock_guard lock(mutex_);
  idSendMessages_.erase(id);
  changedLocked();
}

void MessageKeychainRepository::removeAllSentMessageIDs() {
  std::lock_guard lock(mutex_);
  idSendMessages_ = RecentIdSet(idSendMessages_.limit());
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
