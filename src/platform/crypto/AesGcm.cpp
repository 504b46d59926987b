/*
 * Seals and opens values with AES-GCM through OpenSSL's EVP interface, keeping the nonce,
 * ciphertext and tag together in one buffer in that order. The key length selects the cipher
 * variant, which is fetched once per process. Each thread reuses one cipher context that every
 * call initialises again. Long inputs are fed to OpenSSL in pieces so each length fits its int
 * parameter. Failures become CryptoError after OpenSSL's error queue is cleared, and open wipes
 * its plaintext buffer before throwing.
 */
#include "platform/crypto/AesGcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace veltrana::platform {

namespace {

[[noreturn]] void fail(CryptoError::Kind kind, std::string message) {
  ERR_clear_error();  // leave nothing of this failure in the thread's error queue
  throw CryptoError(kind, std::move(message));
}

const EVP_CIPHER* cipherFor(std::size_t keySize) {
  // Fetched once and kept for the life of the process: a fetch per call costs
  // a provider look-up.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const EVP_CIPHER* cipher = nullptr;
  // A 20-byte key, for example, matches no case and throws invalidKeySize before any cipher is
  // used.
  switch (keySize) {
    case 16:
      cipher = aes128;
      break;
    case 24:
      cipher = aes192;
      break;
    case 32:
      cipher = aes256;
      break;
    default:
      fail(CryptoError::Kind::invalidKeySize,
           "AES-GCM key of " + std::to_string(keySize) + " bytes (16, 24 or 32 expected)");
  }
  // A null pointer means the one-time fetch failed. Because it is kept for the process, every
  // later call with that key size fails in the same way.
  if (cipher == nullptr) fail(CryptoError::Kind::internal, "AES-GCM is not available");
  return cipher;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One context per thread, re-initialised for every call, so a seal or open
// allocates nothing but its result.
EVP_CIPHER_CTX* threadContext() {
  // Created on a thread's first call and freed by the deleter when that thread ends. If allocation
  // fails, the null pointer stays, so every later call on that thread throws as well.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) fail(CryptoError::Kind::internal, "cannot allocate a cipher context");
  return context.get();
}

using UpdateFunction = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Runs `update` over `in` in pieces whose length fits an int, writing to `out`.
bool updateAll(UpdateFunction update, EVP_CIPHER_CTX* context, ByteView in, std::uint8_t* out) {
  // 2^30 bytes fits in an int. A 3 GiB input, for example, is fed as three 1 GiB pieces. An empty
  // input makes no update call and returns true.
  constexpr std::size_t piece = std::size_t{1} << 30;
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), piece);
    int written = 0;
    if (update(context, out, &written, in.data(), static_cast<int>(n)) != 1) return false;
    in = in.subspan(n);
    // Advances by the count OpenSSL reports as written, not by n.
    out += written;
  }
  return true;
}

}  // namespace

Bytes AesGcm::seal(ByteView key, ByteView plaintext, RandomSource& random) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  // The buffer holds the nonce, then ciphertext as long as the plaintext, then the tag, so the
  // nonce and tag take up overhead bytes.
  Bytes sealed(overhead + plaintext.size());
  std::uint8_t* nonce = sealed.data();
  std::uint8_t* ciphertext = nonce + nonceSize;
  std::uint8_t* tag = ciphertext + plaintext.size();
  // Each seal draws a fresh nonce. It is stored in the output so open can read it back.
  random.fill(nonce, nonceSize);

  EVP_CIPHER_CTX* context = threadContext();
  // EncryptFinal needs somewhere to write, even though GCM puts nothing there.
  std::array<std::uint8_t, 16> finalBlock{};  // GCM writes nothing at the end
  int finalLength = 0;
  // The tag can be read only after EncryptFinal, which fixes this order. The short-circuiting ||
  // stops at the first step that fails.
  if (EVP_EncryptInit_ex2(context, cipher, key.data(), nonce, nullptr) != 1 ||
      !updateAll(EVP_EncryptUpdate, context, plaintext, ciphertext) ||
      EVP_EncryptFinal_ex(context, finalBlock.data(), &finalLength) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize), tag) != 1)
    fail(CryptoError::Kind::internal, "AES-GCM seal failed");
  return sealed;
}

Bytes AesGcm::seal(ByteView key, ByteView plaintext) {
  // Uses the process-wide SecureRandom for the nonce.
  return seal(key, plaintext, *SecureRandom::shared());
}

Bytes AesGcm::open(ByteView key, ByteView sealed) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  // Checked after the key size, so a bad key reports invalidKeySize even when the input is too
  // short. A value of exactly overhead bytes opens to an empty plaintext.
  if (sealed.size() < overhead)
    fail(CryptoError::Kind::malformedInput,
         "AES-GCM sealed value of " + std::to_string(sealed.size()) + " bytes (at least 28 expected)");
  const std::size_t length = sealed.size() - overhead;
  ByteView nonce = sealed.first(nonceSize);
  ByteView ciphertext = sealed.subspan(nonceSize, length);
  std::array<std::uint8_t, tagSize> tag;
  // Copied into a local array because the tag control call takes a writable pointer, while sealed
  // is read-only.
  std::copy(sealed.end() - tagSize, sealed.end(), tag.begin());

  Bytes plaintext(length);
  EVP_CIPHER_CTX* context = threadContext();
  // The expected tag is set before DecryptFinal, which is the step that checks it.
  if (EVP_DecryptInit_ex2(context, cipher, key.data(), nonce.data(), nullptr) != 1 ||
      !updateAll(EVP_DecryptUpdate, context, ciphertext, plaintext.data()) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag.data()) != 1) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    fail(CryptoError::Kind::internal, "AES-GCM open failed");
  }
  std::array<std::uint8_t, 16> finalBlock{};
  int finalLength = 0;
  // DecryptFinal compares the computed tag with the one set above. A changed byte in the nonce,
  // the ciphertext or the tag makes this call fail.
  if (EVP_DecryptFinal_ex(context, finalBlock.data(), &finalLength) != 1) {
    // The plaintext of a value that does not authenticate must not escape.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    fail(CryptoError::Kind::authenticationFailure, "AES-GCM authentication failed");
  }
  return plaintext;
}

}  // namespace veltrana::platform
