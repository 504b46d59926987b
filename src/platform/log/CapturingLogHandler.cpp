/*
 * Collects log records in memory behind one mutex so tests can read them back; the handler it
 * hands out appends to the same shared state that the readers copy from.
 */
#include "platform/log/CapturingLogHandler.h"

namespace veltrana::platform {

LogHandler CapturingLogHandler::handler() {
  auto state = state_;
  // The lambda keeps its own copy of the shared state, so records still arrive after this object
  // is gone, and copies of this object see the same records.
  return [state](const LogRecord& r) {
    std::lock_guard lock(state->mutex);
    state->records.push_back(r);
  };
}

std::vector<LogRecord> CapturingLogHandler::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::vector<std::string> CapturingLogHandler::messages() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  out.reserve(state_->records.size());
  for (const auto& r : state_->records) out.push_back(r.message);
  return out;
}

bool CapturingLogHandler::contains(std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records)
    if (r.message == message) return true;
  return false;
}

void CapturingLogHandler::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace veltrana::platform
