#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "veltrana/platform/log/Logger.h"

// How the kit's own code writes log records: the VL_LOG macros and the line
// object they build. An app logs nothing through the kit; it only sets the
// logger's level and handler.

namespace veltrana::platform {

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
