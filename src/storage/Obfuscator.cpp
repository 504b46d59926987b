#include "storage/Obfuscator.h"

#include <stdexcept>

#include "storage/Utf8.h"

namespace veltrana {

Obfuscator::Obfuscator(std::string salt) : salt_(std::move(salt)) {
  if (salt_.empty()) throw std::invalid_argument("the obfuscation salt must not be empty");
}

Bytes Obfuscator::obfuscate(std::string_view text) const {
  Bytes out(text.size());
  const std::size_t saltLength = salt_.size();
  for (std::size_t i = 0, s = 0; i < text.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(text[i]) ^ static_cast<std::uint8_t>(salt_[s]));
    if (++s == saltLength) s = 0;
  }
  return out;
}

std::optional<std::string> Obfuscator::reveal(std::span<const std::uint8_t> bytes) const {
  std::string text(bytes.size(), '\0');
  const std::size_t saltLength = salt_.size();
  for (std::size_t i = 0, s = 0; i < bytes.size(); ++i) {
    text[i] = static_cast<char>(bytes[i] ^ static_cast<std::uint8_t>(salt_[s]));
    if (++s == saltLength) s = 0;
  }
  if (!isValidUtf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) return std::nullopt;
  return text;
}

}  // namespace veltrana
