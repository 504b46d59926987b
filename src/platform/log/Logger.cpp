/*
 * Backs the logger with readable level names, a module-and-file label for each record, and a
 * default handler that writes to standard error. It also lets the handler be swapped while other
 * threads log. Logger::log filters by level and takes a snapshot of the current handler under a
 * lock. It then builds the record and calls the handler outside the lock.
 */
#include "veltrana/platform/log/Logger.h"

#include <cstdio>

#include "platform/log/Log.h"

namespace veltrana::platform {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
  }
  return "unknown";
}

std::string logFileName(std::string_view module, std::string_view sourceFile) {
  auto slash = sourceFile.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? sourceFile : sourceFile.substr(slash + 1);
  auto dot = base.find_last_of('.');
  // dot > 0 keeps a name that only starts with a dot, such as ".env", whole; "Keychain.cpp"
  // becomes "Keychain".
  if (dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  std::string out;
  out.reserve(module.size() + 1 + base.size());
  out.append(module).append("/").append(base);
  return out;
}

LogHandler stderrLogHandler() {
  auto mutex = std::make_shared<std::mutex>();
  // Each handler made here has its own mutex. The line is built before locking, so only the write
  // is serialised and lines from concurrent threads do not interleave.
  return [mutex](const LogRecord& r) {
    std::string line = r.label + " " + std::string(logLevelName(r.level)) + " " + r.file + ":" +
                       std::to_string(r.line) + " " + r.function + ": " + r.message + "\n";
    std::lock_guard lock(*mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

Logger::Logger(std::string label, LogLevel level)
    : label_(std::move(label)), level_(level),
      handler_(std::make_shared<const LogHandler>(stderrLogHandler())) {}

void Logger::setHandler(LogHandler handler) {
  // The new handler is wrapped before the lock is taken, so the critical section is only a pointer
  // swap.
  auto next = std::make_shared<const LogHandler>(std::move(handler));
  std::lock_guard lock(handlerMutex_);
  handler_ = std::move(next);
}

void Logger::log(LogLevel level, std::string message, std::string_view module,
                 std::string_view sourceFile, std::string_view function, int line) const {
  if (!isEnabled(level)) return;
  std::shared_ptr<const LogHandler> handler;
  {
    std::lock_guard lock(handlerMutex_);
    // Copying the pointer and calling outside the lock lets a handler log or call setHandler
    // without deadlock, and keeps a replaced handler alive until this call ends.
    handler = handler_;
  }
  // A null pointer or an empty std::function drops the record.
  if (!handler || !*handler) return;
  LogRecord record{label_, level, std::move(message), std::string(module),
                   logFileName(module, sourceFile), std::string(function), line};
  (*handler)(record);
}

}  // namespace veltrana::platform
