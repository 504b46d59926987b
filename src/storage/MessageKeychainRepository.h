#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veltrana/platform/types/Uuid.h"
#include "storage/KeychainAccessManager.h"
#include "storage/KeychainWrapper.h"
#include "storage/Obfuscator.h"
#include "storage/RecentIdSet.h"
#include "veltrana/VeltranaOptions.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana {

/// The two sets of message ids the messaging relies on: the ids of messages
/// the app sent whose sent report is still due (`idSendMessages`), and the
/// ids of messages already delivered to the app (`idReceivedMessages`, the
/// duplicate filter).
///
/// Both sets live in memory and are written to the keychain, whole, on every
/// change: the sent set first, then the received set, whichever changed. A
/// failed write is not reported; the in-memory sets stay authoritative. Both
/// sets are read back when the repository is made, so the duplicate filter
/// and the pending sent reports survive a restart.
///
/// Each set keeps at most its limit of ids, forgetting the oldest first. The
/// limit also caps what one change costs: at most limit ids are re-encoded
/// and written.
///
/// Thread-safe: one lock serialises every change with its two writes and
/// every membership test.
class MessageKeychainRepository {
 public:
  /// Keys of the two items in the service.
  static constexpr std::string_view kDefaultKeyRecordsSendIDs = "sentMessageIDs";
  static constexpr std::string_view kDefaultKeyRecordsReceivedIDs = "receivedMessageIDs";

  struct Limits {
    std::size_t maxSentIds = VeltranaOptions{}.maxSentMessageIds;
    std::size_t maxReceivedIds = VeltranaOptions{}.maxReceivedMessageIds;
  };

  /// Reads both sets back from `wrapper` (an unreadable item counts as an
  /// empty set). Throws std::invalid_argument when a limit is 0.
  MessageKeychainRepository(KeychainWrapper wrapper, Obfuscator obfuscator, Limits limits,
                            std::string keyRecordsSendIDs = std::string(kDefaultKeyRecordsSendIDs),
                            std::string keyRecordsReceivedIDs = std::string(kDefaultKeyRecordsReceivedIDs));
  /// The repository of the environment's keychain, with the service, access
  /// group, salt and limits of `options`.
  static std::shared_ptr<MessageKeychainRepository> make(platform::Environment& env, const VeltranaOptions& options);

  MessageKeychainRepository(const MessageKeychainRepository&) = delete;
  MessageKeychainRepository& operator=(const MessageKeychainRepository&) = delete;

  const std::string& recordsIDsService() const { return keychainWrapper_.serviceName(); }
  const std::string& keyRecordsSendIDs() const { return keyRecordsSendIDs_; }
  const std::string& keyRecordsReceivedIDs() const { return keyRecordsReceivedIDs_; }
  const KeychainWrapper& keychainWrapper() const { return keychainWrapper_; }

  /// A message was delivered to the app.
  void addReceivedMessageID(const Uuid& id);
  /// The app's message was accepted for sending.
  void addSentMessageID(const Uuid& id);
  /// The message's transfer was reported; no effect on the set when absent.
  void removeSentMessageID(const Uuid& id);

  bool containsReceivedMessageID(const Uuid& id) const;
  bool containsSentMessageID(const Uuid& id) const;

  /// Snapshots of the sets, oldest first.
  std::vector<Uuid> idSendMessages() const;
  std::vector<Uuid> idReceivedMessages() const;

 private:
  /// Writes both sets, the sent set first. Call with mutex_ held.
  void saveBothLocked();

  KeychainWrapper keychainWrapper_;
  KeychainAccessManager keychainAccess_;
  const std::string keyRecordsSendIDs_;
  const std::string keyRecordsReceivedIDs_;

  mutable std::mutex mutex_;
  RecentIdSet idSendMessages_;      // guarded by mutex_
  RecentIdSet idReceivedMessages_;  // guarded by mutex_
  std::string textBuffer_;          // guarded by mutex_; the JSON text of a save, reused
};

}  // namespace veltrana
