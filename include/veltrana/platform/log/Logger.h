#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace veltrana::platform {

/// Log levels in rising order of severity.
enum class LogLevel : int { trace = 0, debug, info, notice, warning, error, critical };

std::string_view logLevelName(LogLevel level);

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
LogHandler stderrLogHandler();

/// A named logger with a settable level and a pluggable handler.
/// Thread-safe: the level and the handler may be changed while other threads log.
class Logger {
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

/// "VeltranaSDK" and "/src/storage/KeychainRepository.cpp" give
/// "VeltranaSDK/KeychainRepository".
std::string logFileName(std::string_view module, std::string_view sourceFile);

/// Collects the message of one log statement and hands it to the logger when
/// the statement ends. Built by the VL_LOG macros only.
class LogLine {
 public:
  LogLine(const Logger& logger, LogLevel level, std::string_view module, std::string_view file,
          std::string_view function, int line)
      : logger_(logger), level_(level), module_(module), file_(file), function_(function),
        line_(line) {}
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;
  ~LogLine() { logger_.log(level_, stream_.str(), module_, file_, function_, line_); }
  std::ostream& stream() { return stream_; }

 private:
  const Logger& logger_;
  LogLevel level_;
  std::string_view module_;
  std::string_view file_;
  std::string_view function_;
  int line_;
  std::ostringstream stream_;
};

/// A handler that keeps every record, for tests that assert exact log lines.
class CapturingLogHandler {
 public:
  LogHandler handler();
  std::vector<LogRecord> records() const;
  /// The messages of the captured records, in order.
  std::vector<std::string> messages() const;
  bool contains(std::string_view message) const;
  void clear();

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;  // guarded by mutex
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrana::platform

#ifndef VELTRANA_MODULE
#define VELTRANA_MODULE "VeltranaSDK"
#endif

/// VL_LOG(logger, level) << "text" << value;  The message is only formatted
/// when the level is enabled. VL_LOG_FN names the operation explicitly.
#define VL_LOG_FN(logger, lvl, fn)                                                     \
  if (!(logger).isEnabled(::veltrana::platform::LogLevel::lvl)) {                      \
  } else                                                                               \
    ::veltrana::platform::LogLine((logger), ::veltrana::platform::LogLevel::lvl,       \
                                  VELTRANA_MODULE, __FILE__, (fn), __LINE__)           \
        .stream()
#define VL_LOG(logger, lvl) VL_LOG_FN(logger, lvl, __func__)
#define VL_TRACE(logger) VL_LOG(logger, trace)
#define VL_DEBUG(logger) VL_LOG(logger, debug)
#define VL_INFO(logger) VL_LOG(logger, info)
#define VL_NOTICE(logger) VL_LOG(logger, notice)
#define VL_WARNING(logger) VL_LOG(logger, warning)
#define VL_ERROR(logger) VL_LOG(logger, error)
#define VL_CRITICAL(logger) VL_LOG(logger, critical)
