#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veltrana/platform/log/Logger.h"

namespace veltrana::platform {

/// A handler that keeps every record, for tests that assert exact log lines.
/// Thread-safe: the handler may be called from several threads at once, and
/// the records read meanwhile.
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
