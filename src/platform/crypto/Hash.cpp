#include "platform/crypto/Hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>

namespace veltrana::platform {

namespace {

[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw CryptoError(CryptoError::Kind::internal, what);
}

// Algorithms fetched once and kept for the life of the process.
const EVP_MD* sha256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) fail("SHA-256 is not available");
  return md;
}
const EVP_MD* sha512Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  if (md == nullptr) fail("SHA-512 is not available");
  return md;
}
EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fail("HMAC is not available");
  return mac;
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// One context per thread, re-initialised for every call.
EVP_MD_CTX* digestContext() {
  thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context) fail("cannot allocate a digest context");
  return context.get();
}

EVP_MAC_CTX* hmacSha256Context() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacContextFree> context = [] {
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> made(EVP_MAC_CTX_new(hmacAlgorithm()));
    if (!made) return made;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
    return made;
  }();
  if (!context) fail("cannot set up an HMAC-SHA256 context");
  return context.get();
}

Bytes digest(const EVP_MD* md, std::size_t size, ByteView data) {
  Bytes out(size);
  EVP_MD_CTX* context = digestContext();
  unsigned int written = 0;
  if (EVP_DigestInit_ex2(context, md, nullptr) != 1 ||
      EVP_DigestUpdate(context, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context, out.data(), &written) != 1 || written != size)
    fail("digest failed");
  return out;
}

// HMAC-SHA256 of the concatenation of `parts`, written to `out` (32 bytes).
void hmacSha256Into(ByteView key, std::initializer_list<ByteView> parts, std::uint8_t* out) {
  EVP_MAC_CTX* context = hmacSha256Context();
  // A null key would make the context reuse the previous call's key: an
  // empty key must still be passed as a (non-null) key of length 0.
  static const std::uint8_t noKey = 0;
  const std::uint8_t* keyBytes = key.empty() ? &noKey : key.data();
  if (EVP_MAC_init(context, keyBytes, key.size(), nullptr) != 1) fail("HMAC-SHA256 failed");
  for (ByteView part : parts)
    if (!part.empty() && EVP_MAC_update(context, part.data(), part.size()) != 1) fail("HMAC-SHA256 failed");
  std::size_t written = 0;
  if (EVP_MAC_final(context, out, &written, sha256Size) != 1 || written != sha256Size)
    fail("HMAC-SHA256 failed");
}

}  // namespace

Bytes sha256(ByteView data) {
  return digest(sha256Algorithm(), sha256Size, data);
}

std::string sha256Hex(ByteView data) {
  return toHex(sha256(data));
}

Bytes sha512(ByteView data) {
  return digest(sha512Algorithm(), sha512Size, data);
}

Bytes hmacSha256(ByteView key, ByteView data) {
  Bytes out(sha256Size);
  hmacSha256Into(key, {data}, out.data());
  return out;
}

Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length) {
  constexpr std::size_t maxLength = 255 * sha256Size;
  if (length > maxLength)
    throw CryptoError(CryptoError::Kind::invalidOutputLength,
                      "HKDF-SHA256 output of " + std::to_string(length) + " bytes (at most 8160)");
  // Extract: PRK = HMAC(salt, IKM). An empty salt is the same as 32 zero
  // bytes, since HMAC pads its key with zeros.
  std::uint8_t prk[sha256Size];
  hmacSha256Into(salt, {inputKeyMaterial}, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), output T(1) | T(2) | ...
  Bytes out(length);
  std::uint8_t block[sha256Size];
  std::size_t previous = 0;  // length of T(i-1): 0 for T(0), the empty string
  for (std::size_t offset = 0, i = 1; offset < length; ++i) {
    const std::uint8_t counter = static_cast<std::uint8_t>(i);
    hmacSha256Into(ByteView(prk, sizeof prk), {ByteView(block, previous), info, ByteView(&counter, 1)},
                   block);
    previous = sha256Size;
    const std::size_t n = std::min(sha256Size, length - offset);
    std::copy(block, block + n, out.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += n;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(block, sizeof block);
  return out;
}

}  // namespace veltrana::platform
