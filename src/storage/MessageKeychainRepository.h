#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/KeychainAccessManager.h"
#include "storage/KeychainWrapper.h"
#include "storage/Obfuscator.h"
#include "storage/RecentIdSet.h"
#include "veltrana/VeltranaOptions.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana::platform {
class Environment;
}

namespace veltrana {

/// How long changes of the message-id sets may wait to be written together,
/// and the queue the write runs on. No queue or a window of 0 writes at every
/// change; a window above MessageKeychainRepository::kMaxSaveWindow is cut to
/// it. Deferral needs the repository to be owned by a shared pointer;
/// otherwise it writes at every change.
struct MessageIdsSaveWindow {
  platform::Duration window{0};
  std::shared_ptr<platform::DispatchQueue> queue;
};

/// The two sets of message ids the messaging relies on: the ids of messages
/// the app sent whose sent report is still due (`idSendMessages`), and the
/// ids of messages already delivered to the app (`idReceivedMessages`, the
/// duplicate filter).
///
/// Both sets live in memory and are written to the keychain, whole: the sent
/// set first, then the received set, whichever changed. Without a save
/// window they are written on every change. With one, the first change
/// schedules the write on the window's queue, `window` later, and the
/// changes made until then share it; flush() and the destructor write what
/// is pending at once. A crash inside the window loses its changes. A failed
/// write is not reported; the in-memory sets stay authoritative. Both sets
/// are read back when the repository is made, so the duplicate filter and
/// the pending sent reports survive a restart.
///
/// Each set keeps at most its limit of ids, forgetting the oldest first. The
/// limit also caps what one write costs: at most limit ids are re-encoded
/// and written.
///
/// Thread-safe: one lock serialises every change, every write of the sets
/// and every membership test. A scheduled write holds the repository weakly.
class MessageKeychainRepository : public std::enable_shared_from_this<MessageKeychainRepository> {
 public:
  /// Keys of the two items in the service.
  static constexpr std::string_view kDefaultKeyRecordsSendIDs = "sentMessageIDs";
  static constexpr std::string_view kDefaultKeyRecordsReceivedIDs = "receivedMessageIDs";

  struct Limits {
    std::size_t maxSentIds = VeltranaOptions{}.maxSentMessageIds;
    std::size_t maxReceivedIds = VeltranaOptions{}.maxReceivedMessageIds;
  };

  using SaveWindow = MessageIdsSaveWindow;
  static constexpr platform::Duration kMaxSaveWindow = std::chrono::seconds(5);

  /// Reads both sets back from `wrapper` (an unreadable item counts as an
  /// empty set). Throws std::invalid_argument when a limit is 0.
  MessageKeychainRepository(KeychainWrapper wrapper, Obfuscator obfuscator, Limits limits,
                            std::string keyRecordsSendIDs = std::string(kDefaultKeyRecordsSendIDs),
                            std::string keyRecordsReceivedIDs = std::string(kDefaultKeyRecordsReceivedIDs),
                            SaveWindow saveWindow = {});
  /// The repository of the environment's keychain, with the service, access
  /// group, salt, limits and save window of `options`; its writes run on the
  /// environment's global queue.
  static std::shared_ptr<MessageKeychainRepository> make(platform::Environment& env,
                                                         const VeltranaOptions& options);

  /// Writes what is pending.
  ~MessageKeychainRepository();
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
  /// Forgets every sent id (the session that sent them was destroyed) and
  /// writes both sets at once, whatever the save window.
  void removeAllSentMessageIDs();

  bool containsReceivedMessageID(const Uuid& id) const;
  bool containsSentMessageID(const Uuid& id) const;

  /// Snapshots of the sets, oldest first.
  std::vector<Uuid> idSendMessages() const;
  std::vector<Uuid> idReceivedMessages() const;

  /// Writes both sets now when a change is waiting for its window.
  void flush();

 private:
  /// Writes both sets, the sent set first. Call with mutex_ held.
  void saveBothLocked();
  /// After a change: writes both sets or schedules their write. Call with mutex_ held.
  void changedLocked();

  KeychainWrapper keychainWrapper_;
  KeychainAccessManager keychainAccess_;
  const std::string keyRecordsSendIDs_;
  const std::string keyRecordsReceivedIDs_;

  mutable std::mutex mutex_;
  RecentIdSet idSendMessages_;      // guarded by mutex_
  RecentIdSet idReceivedMessages_;  // guarded by mutex_
  std::string sentText_;            // guarded by mutex_; the JSON text of the sent set's save, reused
  std::string receivedText_;        // guarded by mutex_; the same for the received set
  const SaveWindow saveWindow_;
  bool pending_ = false;    // guarded by mutex_: a change is not written yet
  bool scheduled_ = false;  // guarded by mutex_: a write is scheduled
};

}  // namespace veltrana
