#include "crypto/AESCipher.h"

#include <exception>

#include "crypto/EncryptionError.h"
#include "platform/crypto/AesGcm.h"

namespace veltrana {

static_assert(AESCipher::minimumSealedSize == platform::AesGcm::overhead);

std::optional<Bytes> AESCipher::encrypt(platform::ByteView plaintext) const {
  try {
    return platform::AesGcm::seal(key_, plaintext);
  } catch (const std::exception&) {
    return std::nullopt;  // the reason is not passed on
  }
}

Bytes AESCipher::decrypt(platform::ByteView sealed, platform::ByteView using_) {
  if (sealed.size() < minimumSealedSize) throw EncryptionError(EncryptionError::invalidMessage);
  // The platform splits the combined form exactly as it is laid out: the
  // first 12 bytes are the nonce and the last 16 the tag.
  return platform::AesGcm::open(using_, sealed);
}

}  // namespace veltrana
