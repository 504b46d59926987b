#pragma once

#include <cstddef>
#include <string>

#include "platform/crypto/ByteView.h"
#include "platform/crypto/CryptoError.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform {

// Digests, HMAC and HKDF. Thread-safe: every thread keeps its own contexts,
// and the algorithms are looked up once per process. They throw CryptoError
// (internal) only if the crypto library itself fails.

inline constexpr std::size_t sha256Size = 32;
inline constexpr std::size_t sha512Size = 64;

/// SHA-256 of `data`: 32 bytes.
Bytes sha256(ByteView data);
/// The SHA-256 of `data` as lower-case hexadecimal text: 64 characters.
std::string sha256Hex(ByteView data);
/// SHA-512 of `data`: 64 bytes.
Bytes sha512(ByteView data);

/// HMAC-SHA256 of `data` under `key` (any length, also empty): 32 bytes.
Bytes hmacSha256(ByteView key, ByteView data);

/// HKDF with SHA-256 (extract, then expand): `length` bytes derived from the
/// input keying material, the salt (empty stands for 32 zero bytes) and the
/// info. Throws CryptoError (invalidOutputLength) when `length` exceeds
/// 255 * 32 bytes, the most HKDF-SHA256 can produce.
Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t length);

}  // namespace veltrana::platform
