#pragma once

#include <memory>
#include <string>

#include "veltrana/platform/log/Logger.h"
#include "veltrana/platform/types/Uuid.h"
#include "storage/KeychainRepository.h"

namespace veltrana {

/// The running session: its user id and its keychain repository. The service
/// manager keeps it while the kit runs.
///
/// Immutable; safe on any thread. Logs "Deinit " and its description at trace
/// level when destroyed, through a logger that must outlive it (the
/// environment's).
class SessionManager {
 public:
  SessionManager(std::shared_ptr<KeychainRepository> keychainRepository, Uuid userId,
                 const platform::Logger& logger)
      : keychainRepository_(std::move(keychainRepository)), userId_(userId), logger_(logger) {}
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  const std::shared_ptr<KeychainRepository>& keychainRepository() const { return keychainRepository_; }
  const Uuid& userId() const { return userId_; }

  /// The module-qualified type name, "VeltranaSDK.SessionManager".
  static std::string description();

 private:
  const std::shared_ptr<KeychainRepository> keychainRepository_;
  const Uuid userId_;
  const platform::Logger& logger_;
};

}  // namespace veltrana
