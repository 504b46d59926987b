#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

#include "veltrana/Export.h"
#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana::networking {

/// The JSON could not be read as the wanted type.
class VELTRANA_EXPORT DecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JSONDecoder;

/// How a type is read from JSON. The primary template uses nlohmann/json's
/// own conversion (from_json found by argument-dependent lookup, or the
/// library's built-in types); specialise it for types that hold dates or
/// need the decoder's settings:
///
///   template <> struct veltrana::networking::JSONDecoding<User> {
///     static User decode(const nlohmann::json& json, const JSONDecoder& decoder) {
///       return {json.at("userId").get<std::string>(),
///               decoder.decodeValue<platform::SystemTime>(json.at("createdAt"))};
///     }
///   };
///
/// A hook may throw DecodingError or nlohmann/json's exceptions for JSON it
/// cannot read, or a NetworkingError to fail a request with that error.
template <class T>
struct JSONDecoding {
  static T decode(const nlohmann::json& json, const JSONDecoder&) { return json.template get<T>(); }
};

/// Dates, read as the decoder's date strategy says.
template <>
struct VELTRANA_EXPORT JSONDecoding<platform::SystemTime> {
  static platform::SystemTime decode(const nlohmann::json& json, const JSONDecoder& decoder);
};

/// Reads values of any decodable type from JSON bytes. A value type; its
/// decode operations are const and may run on several threads at once.
class VELTRANA_EXPORT JSONDecoder {
 public:
  enum class KeyDecodingStrategy {
    /// Keys are used as they are written.
    useDefaultKeys,
    /// Every object key of the document is converted from snake case to
    /// camel case (see convertFromSnakeCase) before the type reads it.
    convertFromSnakeCase,
  };
  enum class DateDecodingStrategy {
    /// A number: seconds since 2001-01-01 00:00:00 UTC.
    deferredToDate,
    /// A number: seconds since 1970-01-01 00:00:00 UTC.
    secondsSince1970,
    /// A text in the ISO 8601 internet date-time form without fractional
    /// seconds: "2024-03-10T15:00:00Z" or "2024-03-10T16:00:00+01:00"
    /// ("+0100" is read too).
    iso8601,
  };

  KeyDecodingStrategy keyDecodingStrategy = KeyDecodingStrategy::useDefaultKeys;
  DateDecodingStrategy dateDecodingStrategy = DateDecodingStrategy::deferredToDate;

  /// Parses `data` as JSON (a single value of any kind) and reads a T from it.
  /// Throws DecodingError when the data is not JSON or does not read as a T;
  /// a NetworkingError or another exception thrown by the type's hook passes
  /// through unchanged.
  template <class T>
  T decode(const Bytes& data) const {
    nlohmann::json document = parse(data);
    return decodeValue<T>(document);
  }

  /// Reads a T from a value of a document that decode() has already
  /// prepared (keys converted); for use inside decoding hooks.
  template <class T>
  T decodeValue(const nlohmann::json& value) const {
    try {
      return JSONDecoding<T>::decode(value, *this);
    } catch (const nlohmann::json::exception& error) {
      throw DecodingError(error.what());
    }
  }

  /// A date as the date strategy reads it; DecodingError when it does not.
  platform::SystemTime decodeDate(const nlohmann::json& value) const;

  /// "user_id" -> "userId", "_private_key_" -> "_privateKey_", "a__b" -> "aB",
  /// "URL_value" -> "urlValue", "plain" and "camelCase" unchanged. The first
  /// word is lower-cased and every following word capitalised (its first
  /// letter upper case, the rest lower case) when the key has more than one
  /// word; leading and trailing underscores are kept. ASCII letters only
  /// change case.
  static std::string convertFromSnakeCase(std::string_view key);

 private:
  nlohmann::json parse(const Bytes& data) const;
};

}  // namespace veltrana::networking
