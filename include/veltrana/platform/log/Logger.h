#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "veltrana/Export.h"

namespace veltrana::platform {

/// Log levels in rising order of severity.
enum class LogLevel : int { trace = 0, debug, info, notice, warning, error, critical };

VELTRANA_EXPORT std::string_view logLevelName(LogLevel level);

/// One log record: what the kit wants to say and where it says it from.
/// `file` is written as module, slash, base name ("VeltranaSDK/KeychainRepository").
struct LogRecord {
  std::string label;
  LogLevel level = LogLevel::info;
  std::string message;
  std::string module;
  std::string file;
  std::string function;
  int line = 0;
};

/// Receives every record at or above the logger's level. Handlers may be
/// called from any thread at once and must be thread-safe.
using LogHandler = std::function<void(const LogRecord&)>;

/// Writes one line per record to stderr:
/// "<label> <level> <file>:<line> <function>: <message>".
VELTRANA_EXPORT LogHandler stderrLogHandler();

/// A named logger with a settable level and a pluggable handler.
/// Thread-safe: the level and the handler may be changed while other threads log.
class VELTRANA_EXPORT Logger {
 public:
  explicit Logger(std::string label, LogLevel level = LogLevel::error);

  const std::string& label() const { return label_; }

  LogLevel level() const { return level_.load(std::memory_order_relaxed); }
  void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  bool isEnabled(LogLevel level) const { return level >= this->level(); }

  /// Replaces the handler; an empty handler drops every record.
  void setHandler(LogHandler handler);

  /// Sends a record to the handler when its level is enabled. `sourceFile` may
  /// be a full path: only its base name without extension is kept.
  void log(LogLevel level, std::string message, std::string_view module,
           std::string_view sourceFile, std::string_view function, int line) const;

 private:
  std::string label_;
  std::atomic<LogLevel> level_;
  mutable std::mutex handlerMutex_;
  std::shared_ptr<const LogHandler> handler_;  // guarded by handlerMutex_
};

}  // namespace veltrana::platform
