/*
 * Defines the destructor's trace line and the module-qualified type name that the line prints.
 */
#include "crypto/SessionManager.h"

#include "platform/log/Log.h"

namespace veltrana {

SessionManager::~SessionManager() { VL_LOG_FN(logger_, trace, "deinit") << "Deinit " << description(); }

std::string SessionManager::description() { return std::string(VELTRANA_MODULE) + ".SessionManager"; }

}  // namespace veltrana
