/*
 * Sets up the library context with the Impl pointer registered as user data, so the library's
 * lock, unlock and log callbacks reach the recursive mutex and the logger through it. The crypto
 * provider, locking functions and log function are installed in that order. A failure at any step
 * destroys the native context before throwing.
 */
#include "signal/Context.h"

#include <mutex>
#include <string>

#include <signal_protocol.h>

#include "signal/SignalError.h"
#include "signal/detail/OpenSslCryptoProvider.h"
#include "platform/log/Log.h"

namespace veltrana::signal {

struct Context::Impl {
  explicit Impl(platform::Logger& logger) : logger(logger) {}

  platform::Logger& logger;
  detail::OpenSslCryptoProvider crypto;
  // Taken by the library inside its operations; it must allow recursion since
  // the library re-enters it from store callbacks.
  std::recursive_mutex mutex;
  signal_context* native = nullptr;

  static void lock(void* self) { static_cast<Impl*>(self)->mutex.lock(); }
  static void unlock(void* self) { static_cast<Impl*>(self)->mutex.unlock(); }
  // The library's level argument is ignored; every line goes out at trace under the operation name
  // "libsignal".
  static void log(int, const char* message, std::size_t len, void* self) {
    // The library's lines are fixed texts with numbers and peer names.
    VL_LOG_FN(static_cast<Impl*>(self)->logger, trace, "libsignal") << std::string_view(message, len);
  }
};

Context::Context(platform::Logger& logger) : impl_(std::make_unique<Impl>(logger)) {
  // If this throws, the constructor has not finished and the destructor never runs, but impl_ is
  // still freed by its unique_ptr.
  if (int result = signal_context_create(&impl_->native, impl_.get()); result < 0) {
    throw SignalError::fromLibraryCode(result, "create signal context");
  }
  signal_crypto_provider table = impl_->crypto.table();
  int result = signal_context_set_crypto_provider(impl_->native, &table);
  // Each step runs only if the previous one succeeded, so only the first error is reported.
  if (result >= 0) result = signal_context_set_locking_functions(impl_->native, &Impl::lock, &Impl::unlock);
  if (result >= 0) result = signal_context_set_log_function(impl_->native, &Impl::log);
  if (result < 0) {
    signal_context_destroy(impl_->native);
    throw SignalError::fromLibraryCode(result, "set up signal context");
  }
}

Context::~Context() {
  // impl_ is destroyed only after this body, so the mutex and crypto provider outlive the native
  // context.
  signal_context_destroy(impl_->native);
}

signal_context* Context::native() const {
  return impl_->native;
}

platform::Logger& Context::logger() const {
  return impl_->logger;
}

}  // namespace veltrana::signal
