/*
 * Supplies the signal library's crypto callbacks on OpenSSL: random bytes, HMAC-SHA256, SHA-512
 * and AES in CBC or CTR mode. The constructor fetches each algorithm once. table() fills a
 * signal_crypto_provider with static functions and sets user_data to this, so each callback finds
 * the provider through its last argument. Init callbacks, encrypt and decrypt take an OpenSSL
 * context from a mutex-guarded pool or make a new one, and give it back at cleanup or at the end,
 * with up to eight kept per kind. release frees the pools and the algorithms, both on destruction
 * and when construction fails.
 */
#include "signal/detail/OpenSslCryptoProvider.h"

#include <climits>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "signal/SignalError.h"

namespace veltrana::signal::detail {
namespace {

constexpr std::size_t kSha512Length = 64;
constexpr std::size_t kHmacSha256Length = 32;
constexpr std::size_t kAesBlock = 16;
// Contexts kept for reuse; more than this are freed when given back.
constexpr std::size_t kPoolLimit = 8;

// Each callback gets the provider through user_data, which table() sets to this.
OpenSslCryptoProvider* provider(void* self) {
  return static_cast<OpenSslCryptoProvider*>(self);
}

template <class T>
T* fetched(T* algorithm, const char* name) {
  // A null fetch means the loaded OpenSSL lacks the algorithm. Throwing ensures no provider is
  // ever built without all of its algorithms.
  if (algorithm == nullptr) {
    throw SignalError(SignalError::Kind::internalError, std::string("OpenSSL lacks the algorithm ") + name);
  }
  return algorithm;
}

}  // namespace

OpenSslCryptoProvider::OpenSslCryptoProvider() {
  try {
    sha512_ = fetched(EVP_MD_fetch(nullptr, "SHA512", nullptr), "SHA512");
    hmac_ = fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
    // Indexes 0, 1 and 2 stand for 16-, 24- and 32-byte keys, the order cipherFor uses.
    const char* cbcNames[3] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
    const char* ctrNames[3] = {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"};
    for (int i = 0; i < 3; ++i) {
      cbc_[i] = fetched(EVP_CIPHER_fetch(nullptr, cbcNames[i], nullptr), cbcNames[i]);
      ctr_[i] = fetched(EVP_CIPHER_fetch(nullptr, ctrNames[i], nullptr), ctrNames[i]);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so whatever was already fetched is
    // freed here.
    release();
    throw;
  }
}

OpenSslCryptoProvider::~OpenSslCryptoProvider() {
  release();
}

void OpenSslCryptoProvider::release() {
  for (auto* ctx : macPool_) EVP_MAC_CTX_free(ctx);
  for (auto* ctx : digestPool_) EVP_MD_CTX_free(ctx);
  for (auto* ctx : cipherPool_) EVP_CIPHER_CTX_free(ctx);
  macPool_.clear();
  digestPool_.clear();
  cipherPool_.clear();
  // Each pointer is set to null after it is freed, so a repeated release does not free it twice.
  for (int i = 0; i < 3; ++i) {
    EVP_CIPHER_free(cbc_[i]);
    EVP_CIPHER_free(ctr_[i]);
    cbc_[i] = ctr_[i] = nullptr;
  }
  EVP_MAC_free(hmac_);
  EVP_MD_free(sha512_);
  hmac_ = nullptr;
  sha512_ = nullptr;
}

signal_crypto_provider OpenSslCryptoProvider::table() {
  signal_crypto_provider table{};
  table.random_func = &OpenSslCryptoProvider::random;
  table.hmac_sha256_init_func = &OpenSslCryptoProvider::hmacInit;
  table.hmac_sha256_update_func = &OpenSslCryptoProvider::hmacUpdate;
  table.hmac_sha256_final_func = &OpenSslCryptoProvider::hmacFinal;
  table.hmac_sha256_cleanup_func = &OpenSslCryptoProvider::hmacCleanup;
  table.sha512_digest_init_func = &OpenSslCryptoProvider::sha512Init;
  table.sha512_digest_update_func = &OpenSslCryptoProvider::sha512Update;
  table.sha512_digest_final_func = &OpenSslCryptoProvider::sha512Final;
  table.sha512_digest_cleanup_func = &OpenSslCryptoProvider::sha512Cleanup;
  table.encrypt_func = &OpenSslCryptoProvider::encrypt;
  table.decrypt_func = &OpenSslCryptoProvider::decrypt;
  table.user_data = this;
  return table;
}

// ---- pools

EVP_MAC_CTX* OpenSslCryptoProvider::takeMac() {
  {
    // Only the pool access is locked; a new context is made outside the lock.
    std::lock_guard lock(poolMutex_);
    if (!macPool_.empty()) {
      EVP_MAC_CTX* ctx = macPool_.back();
      macPool_.pop_back();
      return ctx;
    }
  }
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_);
  if (ctx == nullptr) return nullptr;
  // A new MAC context is bound to SHA-256 once and keeps that setting while pooled, so hmacInit
  // only has to set the key.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void OpenSslCryptoProvider::giveBackMac(EVP_MAC_CTX* ctx) {
  {
    std::lock_guard lock(poolMutex_);
    // Above kPoolLimit (8), returned contexts are freed rather than kept, which bounds idle memory
    // after a burst of concurrent use.
    if (macPool_.size() < kPoolLimit) {
      macPool_.push_back(ctx);
      return;
    }
  }
  EVP_MAC_CTX_free(ctx);
}

EVP_MD_CTX* OpenSslCryptoProvider::takeDigest() {
  {
    std::lock_guard lock(poolMutex_);
    if (!digestPool_.empty()) {
      EVP_MD_CTX* ctx = digestPool_.back();
      digestPool_.pop_back();
      return ctx;
    }
  }
  // A new digest context needs no setup here; sha512Init binds SHA-512 to it.
  return EVP_MD_CTX_new();
}

void OpenSslCryptoProvider::giveBackDigest(EVP_MD_CTX* ctx) {
  {
    std::lock_guard lock(poolMutex_);
    if (digestPool_.size() < kPoolLimit) {
      digestPool_.push_back(ctx);
      return;
    }
  }
  EVP_MD_CTX_free(ctx);
}

EVP_CIPHER_CTX* OpenSslCryptoProvider::takeCipher() {
  {
    std::lock_guard lock(poolMutex_);
    if (!cipherPool_.empty()) {
      EVP_CIPHER_CTX* ctx = cipherPool_.back();
      cipherPool_.pop_back();
      return ctx;
    }
  }
  return EVP_CIPHER_CTX_new();
}

void OpenSslCryptoProvider::giveBackCipher(EVP_CIPHER_CTX* ctx) {
  // The context holds the key schedule: clear it before keeping it.
  EVP_CIPHER_CTX_reset(ctx);
  {
    std::lock_guard lock(poolMutex_);
    if (cipherPool_.size() < kPoolLimit) {
      cipherPool_.push_back(ctx);
      return;
    }
  }
  EVP_CIPHER_CTX_free(ctx);
}

// ---- random

int OpenSslCryptoProvider::random(std::uint8_t* data, std::size_t len, void*) {
  while (len > 0) {
    // RAND_bytes takes an int length, so requests above INT_MAX are filled in pieces of at most
    // INT_MAX bytes.
    int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(data, chunk) != 1) return SG_ERR_UNKNOWN;
    data += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
  return SG_SUCCESS;
}

// ---- HMAC-SHA256

int OpenSslCryptoProvider::hmacInit(void** hmac, const std::uint8_t* key, std::size_t keyLen, void* self) {
  EVP_MAC_CTX* ctx = provider(self)->takeMac();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  // OpenSSL refuses an empty key. HMAC pads every key with zero bytes to the
  // block size, so the one-byte key 0x00 gives the same MAC as the empty key.
  static const std::uint8_t kZero = 0;
  if (keyLen == 0) {
    key = &kZero;
    keyLen = 1;
  }
  // A failed init returns the context to the pool instead of leaking it; the next EVP_MAC_init
  // call sets a fresh key.
  if (EVP_MAC_init(ctx, key, keyLen, nullptr) != 1) {
    provider(self)->giveBackMac(ctx);
    return SG_ERR_UNKNOWN;
  }
  *hmac = ctx;
  return SG_SUCCESS;
}

int OpenSslCryptoProvider::hmacUpdate(void* hmac, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmac), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int OpenSslCryptoProvider::hmacFinal(void* hmac, signal_buffer** output, void*) {
  std::uint8_t mac[kHmacSha256Length];
  std::size_t len = 0;
  // Any length other than 32 bytes counts as a failure, as an error from OpenSSL does.
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmac), mac, &len, sizeof mac) != 1 || len != sizeof mac) {
    return SG_ERR_UNKNOWN;
  }
  signal_buffer* buffer = signal_buffer_create(mac, len);
  // The stack copy of the MAC is wiped once the buffer holds its own copy, whether or not the
  // allocation succeeded.
  OPENSSL_cleanse(mac, sizeof mac);
  if (buffer == nullptr) return SG_ERR_NOMEM;
  *output = buffer;
  return SG_SUCCESS;
}

void OpenSslCryptoProvider::hmacCleanup(void* hmac, void* self) {
  // A null handle is ignored, so nothing is pushed into the pool.
  if (hmac != nullptr) provider(self)->giveBackMac(static_cast<EVP_MAC_CTX*>(hmac));
}

// ---- SHA-512

int OpenSslCryptoProvider::sha512Init(void** digest, void* self) {
  EVP_MD_CTX* ctx = provider(self)->takeDigest();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  // SHA-512 is bound afresh on every init, whether the context is new or came from the pool.
  if (EVP_DigestInit_ex2(ctx, provider(self)->sha512_, nullptr) != 1) {
    provider(self)->giveBackDigest(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digest = ctx;
  return SG_SUCCESS;
}

int OpenSslCryptoProvider::sha512Update(void* digest, const std::uint8_t* data, std::size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digest), data, len) == 1 ? SG_SUCCESS : SG_ERR_UNKNOWN;
}

int OpenSslCryptoProvider::sha512Final(void* digest, signal_buffer** output, void* self) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digest);
  std::uint8_t md[kSha512Length];
  unsigned int len = 0;
  // A SHA-512 digest is 64 bytes; any other length is treated as a failure.
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != sizeof md) return SG_ERR_UNKNOWN;
  // The library reuses the context for the next digest.
  if (EVP_DigestInit_ex2(ctx, provider(self)->sha512_, nullptr) != 1) return SG_ERR_UNKNOWN;
  signal_buffer* buffer = signal_buffer_create(md, len);
  if (buffer == nullptr) return SG_ERR_NOMEM;
  *output = buffer;
  return SG_SUCCESS;
}

void OpenSslCryptoProvider::sha512Cleanup(void* digest, void* self) {
  if (digest != nullptr) provider(self)->giveBackDigest(static_cast<EVP_MD_CTX*>(digest));
}

// ---- AES

const EVP_CIPHER* OpenSslCryptoProvider::cipherFor(int mode, std::size_t keyLen) const {
  int index;
  // The key length picks the cipher: 16 bytes give AES-128, 24 give AES-192 and 32 give AES-256.
  // Any other length gives null, and the callers then return SG_ERR_INVAL.
  switch (keyLen) {
    case 16:
      index = 0;
      break;
    case 24:
      index = 1;
      break;
    case 32:
      index = 2;
      break;
    default:
      return nullptr;
  }
  if (mode == SG_CIPHER_AES_CBC_PKCS5) return cbc_[index];
  if (mode == SG_CIPHER_AES_CTR_NOPADDING) return ctr_[index];
  return nullptr;
}

int OpenSslCryptoProvider::encrypt(signal_buffer** output, int mode, const std::uint8_t* key,
                                   std::size_t keyLen, const std::uint8_t* iv, std::size_t ivLen,
                                   const std::uint8_t* input, std::size_t len, void* self) {
  const EVP_CIPHER* cipher = provider(self)->cipherFor(mode, keyLen);
  // The length is passed to OpenSSL as an int and padding can add bytes, so len must stay two
  // blocks below INT_MAX. The IV must be exactly 16 bytes.
  if (cipher == nullptr || ivLen != kAesBlock || len > INT_MAX - 2 * kAesBlock) return SG_ERR_INVAL;
  // PKCS5 padding always adds 1 to 16 bytes: 20 bytes of input give (20/16+1)*16 = 32, and 32
  // bytes give 48. CTR output is as long as its input.
  std::size_t expected = mode == SG_CIPHER_AES_CBC_PKCS5 ? (len / kAesBlock + 1) * kAesBlock : len;
  signal_buffer* buffer = signal_buffer_alloc(expected);
  if (buffer == nullptr) return SG_ERR_NOMEM;
  EVP_CIPHER_CTX* ctx = provider(self)->takeCipher();
  if (ctx == nullptr) {
    signal_buffer_free(buffer);
    return SG_ERR_NOMEM;
  }
  std::uint8_t* out = signal_buffer_data(buffer);
  int written = 0;
  int last = 0;
  // The final size check makes sure the buffer was filled exactly as allocated.
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) == 1 &&
            EVP_EncryptUpdate(ctx, out, &written, input, static_cast<int>(len)) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + written, &last) == 1 &&
            static_cast<std::size_t>(written + last) == expected;
  // The context goes back to the pool, where giveBackCipher resets it, before the result is
  // judged, so success and failure both return it.
  provider(self)->giveBackCipher(ctx);
  if (!ok) {
    signal_buffer_free(buffer);
    return SG_ERR_UNKNOWN;
  }
  *output = buffer;
  return SG_SUCCESS;
}

int OpenSslCryptoProvider::decrypt(signal_buffer** output, int mode, const std::uint8_t* key,
                                   std::size_t keyLen, const std::uint8_t* iv, std::size_t ivLen,
                                   const std::uint8_t* input, std::size_t len, void* self) {
  const EVP_CIPHER* cipher = provider(self)->cipherFor(mode, keyLen);
  if (cipher == nullptr || ivLen != kAesBlock || len > INT_MAX - 2 * kAesBlock) return SG_ERR_INVAL;
  // A CBC ciphertext must be a nonzero whole number of blocks; any other length is reported as a
  // bad message, not as a bad argument.
  if (mode == SG_CIPHER_AES_CBC_PKCS5 && (len == 0 || len % kAesBlock != 0)) return SG_ERR_INVALID_MESSAGE;
  // One spare block of room, because DecryptUpdate may write up to len plus a block before the
  // final call.
  std::vector<std::uint8_t> plain(len + kAesBlock);
  EVP_CIPHER_CTX* ctx = provider(self)->takeCipher();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  int written = 0;
  int last = 0;
  bool initialised = EVP_DecryptInit_ex2(ctx, cipher, key, iv, nullptr) == 1;
  // A final-block failure is bad padding: the ciphertext, not the provider.
  bool ok = initialised &&
            EVP_DecryptUpdate(ctx, plain.data(), &written, input, static_cast<int>(len)) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + written, &last) == 1;
  provider(self)->giveBackCipher(ctx);
  int result = SG_SUCCESS;
  // A failed init is the provider's error, while a failure in update or final is put down to the
  // ciphertext.
  if (!initialised) {
    result = SG_ERR_UNKNOWN;
  } else if (!ok) {
    result = SG_ERR_INVALID_MESSAGE;
  } else if (signal_buffer* buffer =
                 signal_buffer_create(plain.data(), static_cast<std::size_t>(written + last))) {
    *output = buffer;
  } else {
    result = SG_ERR_NOMEM;
  }
  // The scratch plaintext is wiped on every path, including errors, before the vector is freed.
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

}  // namespace veltrana::signal::detail
