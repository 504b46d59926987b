/*
 * Scrambles text by combining its bytes with a mask built from the salt by exclusive or, and
 * undoes it the same way, since applying the same mask twice gives back the input. reveal() adds a
 * UTF-8 check, so bytes that do not unmask to well-formed text come back as nothing.
 */
#include "storage/Obfuscator.h"

#include <cstring>
#include <stdexcept>

#include "storage/Utf8.h"

namespace veltrana {

namespace {
constexpr std::size_t kMaskBlock = 256;
}  // namespace

Obfuscator::Obfuscator(std::string salt) : salt_(std::move(salt)) {
  if (salt_.empty()) throw std::invalid_argument("the obfuscation salt must not be empty");
  // Eight copies make the length a multiple of 8 as well as of the salt's.
  do {
    // With a 5-byte salt each pass adds 40 bytes, so seven passes stop at 280 bytes, a multiple of
    // both 8 and 5.
    for (int i = 0; i < 8; ++i) mask_ += salt_;
  } while (mask_.size() < kMaskBlock);
}

Bytes Obfuscator::obfuscate(std::string_view text) const {
  Bytes out(text.begin(), text.end());
  obfuscateInPlace(out);
  return out;
}

void Obfuscator::obfuscateInPlace(std::span<std::uint8_t> bytes) const {
  const auto* mask = reinterpret_cast<const std::uint8_t*>(mask_.data());
  // Because the block length is a multiple of the salt's, every block starts again at mask byte 0
  // and still lines up with salt byte (i mod salt length).
  const std::size_t block = mask_.size();  // a multiple of the salt's length
  std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const std::size_t run = left < block ? left : block;
    std::size_t i = 0;
    for (; i + 8 <= run; i += 8) {  // eight bytes at a time
      std::uint64_t word, key;
      std::memcpy(&word, data + i, 8);
      std::memcpy(&key, mask + i, 8);
      word ^= key;
      std::memcpy(data + i, &word, 8);
    }
    // A run's last bytes, fewer than eight, are masked one at a time.
    for (; i < run; ++i) data[i] ^= mask[i];
    data += run;
    left -= run;
  }
}

std::optional<std::string> Obfuscator::reveal(std::span<const std::uint8_t> bytes) const {
  std::string text(bytes.begin(), bytes.end());
  obfuscateInPlace({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (!isValidUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) return std::nullopt;
  return text;
}

}  // namespace veltrana
