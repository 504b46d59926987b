#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "veltrana/Export.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform {

/// A source of random numbers. Production code uses the secure source; tests
/// and the simulator may give an environment a seeded one so runs repeat.
/// Implementations are thread-safe.
class VELTRANA_EXPORT RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::uint8_t* out, std::size_t count) = 0;
  /// A number uniform in [0, upperBound), without modulo bias; 0 when upperBound < 2.
  virtual std::uint32_t uniform(std::uint32_t upperBound);
  Bytes bytes(std::size_t count);
};

/// The operating system's cryptographically secure generator.
class VELTRANA_EXPORT SecureRandom final : public RandomSource {
 public:
  void fill(std::uint8_t* out, std::size_t count) override;
  std::uint32_t uniform(std::uint32_t upperBound) override;
  static std::shared_ptr<SecureRandom> shared();
};

/// A deterministic generator (xoshiro256**) for tests and simulations. Never
/// use it for keys outside a test.
class VELTRANA_EXPORT SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed);
  ~SeededRandom() override;
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;
  void fill(std::uint8_t* out, std::size_t count) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrana::platform
