#pragma once

#include <memory>

#include "veltrana/platform/log/Logger.h"

struct signal_context;

namespace veltrana::signal {

/// The library context every Signal operation runs in: libsignal-protocol-c's
/// global context with a crypto provider on OpenSSL 3 (random bytes,
/// HMAC-SHA256, SHA-512, AES-CBC with PKCS#5 padding and AES-CTR), its
/// locking callbacks on a recursive mutex, and its log lines sent to
/// `logger` at level trace (the library logs fixed texts, numbers and peer
/// names, never keys or plaintext).
///
/// Lifetime: the context must outlive every object made with it (keys,
/// records, messages, bundles, fingerprints); keep one per device, for
/// example as a service of the device's Environment.
///
/// Thread-safety: the library takes the context's lock inside each of its
/// operations, but the objects it hands out are reference-counted without
/// atomics and the stores are called back on the calling thread. So all
/// objects of one context, and the operations on them, must be used under one
/// lock held by the caller (the kit serialises all its Signal work under a
/// lock of its own). Separate contexts, and their objects, may be used on
/// separate threads at once.
class Context {
 public:
  explicit Context(platform::Logger& logger);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  /// The library's context, for this layer's own calls into the library.
  signal_context* native() const;

  platform::Logger& logger() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrana::signal
