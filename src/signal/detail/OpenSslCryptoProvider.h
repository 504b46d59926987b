#pragma once

#include <mutex>
#include <vector>

#include <openssl/evp.h>
#include <signal_protocol.h>

namespace veltrana::signal::detail {

/// The crypto callbacks libsignal-protocol-c asks for, on OpenSSL 3.
///
/// The algorithm objects (SHA-512, HMAC with SHA-256, AES-128/192/256 in CBC
/// and CTR modes) are fetched once; digest, MAC and cipher contexts are kept in
/// small pools and reused, so a call allocates no OpenSSL object once the pool
/// is warm. Thread-safe: the pools have a lock of their own.
class OpenSslCryptoProvider {
 public:
  /// Throws SignalError(internalError) when OpenSSL lacks an algorithm.
  OpenSslCryptoProvider();
  ~OpenSslCryptoProvider();
  OpenSslCryptoProvider(const OpenSslCryptoProvider&) = delete;
  OpenSslCryptoProvider& operator=(const OpenSslCryptoProvider&) = delete;

  /// The callback table, with `user_data` pointing at this provider.
  signal_crypto_provider table();

 private:
  static int random(std::uint8_t* data, std::size_t len, void* self);
  static int hmacInit(void** hmac, const std::uint8_t* key, std::size_t keyLen, void* self);
  static int hmacUpdate(void* hmac, const std::uint8_t* data, std::size_t len, void* self);
  static int hmacFinal(void* hmac, signal_buffer** output, void* self);
  static void hmacCleanup(void* hmac, void* self);
  static int sha512Init(void** digest, void* self);
  static int sha512Update(void* digest, const std::uint8_t* data, std::size_t len, void* self);
  static int sha512Final(void* digest, signal_buffer** output, void* self);
  static void sha512Cleanup(void* digest, void* self);
  static int encrypt(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
                     const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* input, std::size_t len,
                     void* self);
  static int decrypt(signal_buffer** output, int cipher, const std::uint8_t* key, std::size_t keyLen,
                     const std::uint8_t* iv, std::size_t ivLen, const std::uint8_t* input, std::size_t len,
                     void* self);

  void release();
  const EVP_CIPHER* cipherFor(int mode, std::size_t keyLen) const;
  EVP_MAC_CTX* takeMac();
  void giveBackMac(EVP_MAC_CTX* ctx);
  EVP_MD_CTX* takeDigest();
  void giveBackDigest(EVP_MD_CTX* ctx);
  EVP_CIPHER_CTX* takeCipher();
  void giveBackCipher(EVP_CIPHER_CTX* ctx);

  EVP_MD* sha512_ = nullptr;
  EVP_MAC* hmac_ = nullptr;
  EVP_CIPHER* cbc_[3] = {};  // AES-128, -192, -256
  EVP_CIPHER* ctr_[3] = {};

  std::mutex poolMutex_;
  std::vector<EVP_MAC_CTX*> macPool_;        // guarded by poolMutex_
  std::vector<EVP_MD_CTX*> digestPool_;      // guarded by poolMutex_
  std::vector<EVP_CIPHER_CTX*> cipherPool_;  // guarded by poolMutex_
};

}  // namespace veltrana::signal::detail
