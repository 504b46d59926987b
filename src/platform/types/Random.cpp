/*
 * Provides random numbers from two kinds of source behind RandomSource. SecureRandom reads the
 * kernel generator, while SeededRandom is deterministic and repeats its output for the same seed.
 * RandomSource builds uniform numbers and byte vectors on top of each subclass's fill.
 * SecureRandom::shared() hands out one process-wide instance, which also serves the
 * arc4randomUniform helper.
 */
#include "veltrana/platform/types/Random.h"

#include "platform/types/Arc4Random.h"

#include <stdlib.h>
#include <sys/random.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

namespace veltrana::platform {

std::uint32_t RandomSource::uniform(std::uint32_t upperBound) {
  if (upperBound < 2) return 0;
  // Reject the low values that would make the modulo biased.
  const std::uint32_t min = (0u - upperBound) % upperBound;
  for (;;) {
    std::uint32_t r;
    fill(reinterpret_cast<std::uint8_t*>(&r), sizeof r);
    if (r >= min) return r % upperBound;
  }
}

Bytes RandomSource::bytes(std::size_t count) {
  Bytes out(count);
  // fill is not called for an empty request.
  if (count > 0) fill(out.data(), count);
  return out;
}

void SecureRandom::fill(std::uint8_t* out, std::size_t count) {
  // The kernel's generator: no user-space state to fork or leak.
  while (count > 0) {
    // getrandom may return fewer bytes than asked, so the loop advances and asks for the rest; an
    // interrupted call is retried and any other failure throws.
    ssize_t got = ::getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("secure random generator failed");
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
}

std::uint32_t SecureRandom::uniform(std::uint32_t upperBound) {
  return upperBound < 2 ? 0 : ::arc4random_uniform(upperBound);
}

std::shared_ptr<SecureRandom> SecureRandom::shared() {
  // Created once on first use, and the language's rules for local statics make that first creation
  // thread-safe.
  static const auto instance = std::make_shared<SecureRandom>();
  return instance;
}

namespace {
std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
std::uint64_t rotl(std::uint64_t x, int k) {
  // k is only 7 or 45 here, so neither shift reaches 64.
  return (x << k) | (x >> (64 - k));
}
}  // namespace

// xoshiro256**, seeded through splitmix64.
class VELTRANA_NO_EXPORT SeededRandom::Impl {
 public:
  explicit Impl(std::uint64_t seed) {
    // Each of the four state words takes the next splitmix output from a copy of the seed, so the
    // same seed gives the same sequence.
    for (auto& s : state_) s = splitmix(seed);
  }

  void fill(std::uint8_t* out, std::size_t count) {
    std::lock_guard lock(mutex_);
    while (count > 0) {
      std::uint64_t v = nextLocked();
      // Bytes come out lowest first, and the unused high bytes of the last word are dropped. Two
      // fills of 4 therefore consume two words where one fill of 8 consumes one.
      for (int i = 0; i < 8 && count > 0; ++i, --count) {
        *out++ = static_cast<std::uint8_t>(v);
        v >>= 8;
      }
    }
  }

 private:
  std::uint64_t nextLocked() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  std::mutex mutex_;
  std::uint64_t state_[4];  // guarded by mutex_
};

SeededRandom::SeededRandom(std::uint64_t seed) : impl_(std::make_unique<Impl>(seed)) {}

SeededRandom::~SeededRandom() = default;

void SeededRandom::fill(std::uint8_t* out, std::size_t count) {
  impl_->fill(out, count);
}

std::uint32_t arc4randomUniform(std::uint32_t upperBound) {
  return SecureRandom::shared()->uniform(upperBound);
}

}  // namespace veltrana::platform
