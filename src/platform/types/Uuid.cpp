/*
 * Makes version 4 identifiers from a random source, parses and writes them as 8-4-4-4-12 hex text,
 * and hashes them for unordered containers.
 */
#include "veltrana/platform/types/Uuid.h"

#include "veltrana/platform/types/Random.h"

namespace veltrana {

Uuid Uuid::random() { return random(*platform::SecureRandom::shared()); }

Uuid Uuid::random(platform::RandomSource& source) {
  Storage b;
  // All 16 bytes are random before the version and variant bits are forced, which leaves 122
  // random bits.
  source.fill(b.data(), b.size());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Storage b{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < 36;) {
    // Hyphens must sit exactly at these offsets. The 32 hex digits between them fill the 16 bytes
    // in order, in either case.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto pair = fromHex(text.substr(i, 2));
    if (!pair) return std::nullopt;
    b[k++] = (*pair)[0];
    i += 2;
  }
  return Uuid(b);
}

std::optional<Uuid> Uuid::fromBytes(const Bytes& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Storage b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return Uuid(b);
}

std::string Uuid::toLowerString() const {
  // 32 lowercase hex digits, cut into groups of 8, 4, 4, 4 and 12.
  std::string hex = toHex(Bytes(bytes_.begin(), bytes_.end()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string Uuid::toString() const {
  std::string s = toLowerString();
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool Uuid::isNil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

}  // namespace veltrana

std::size_t std::hash<veltrana::Uuid>::operator()(const veltrana::Uuid& id) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : id.bytes()) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return static_cast<std::size_t>(h);
}
