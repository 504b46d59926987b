#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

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

namespace detail {

template <class T, template <class...> class Template>
struct IsSpecialisationOf : std::false_type {};
template <template <class...> class Template, class... Args>
struct IsSpecialisationOf<Template<Args...>, Template> : std::true_type {};

template <class T>
concept HasMappedType = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept HasValueType = requires {
  typename T::value_type;
};

[[noreturn]] inline void throwNumberOutOfRange() {
  throw DecodingError("the number does not fit the wanted type");
}

/// Throws DecodingError when `json` is a number that integer type I cannot
/// hold: nlohmann/json's conversion would wrap it, or (for a fraction) be
/// undefined. A fraction within I's range is cut towards zero, as the
/// conversion does.
template <class I>
void checkIntegerRange(const nlohmann::json& json) {
  using Limits = std::numeric_limits<I>;
  const auto largest = static_cast<std::uint64_t>(Limits::max());
  bool fits = true;
  if (json.is_number_unsigned()) {
    fits = json.get<std::uint64_t>() <= largest;
  } else if (json.is_number_integer()) {
    std::int64_t value = json.get<std::int64_t>();
    fits = value < 0 ? Limits::is_signed && value >= static_cast<std::int64_t>(Limits::min())
                     : static_cast<std::uint64_t>(value) <= largest;
  } else if (json.is_number_float()) {
    double value = std::trunc(json.get<double>());
    double bound = std::ldexp(1.0, Limits::digits);  // one past the largest
    // The least value -bound reads only where doubles around it are exact
    // whole numbers. nlohmann/json reads an integer text that no 64-bit type
    // holds as a double: "-9223372036854775809" down to
    // "-9223372036854776832" all round to -2^63, so for int64 a double equal
    // to -2^63 is refused, whatever text it came from; the integer text
    // "-9223372036854775808" reads as an integer (above).
    constexpr bool leastIsExact = Limits::digits < std::numeric_limits<double>::digits;
    bool aboveLeast = value > -bound || (leastIsExact && value == -bound);
    fits = std::isfinite(value) && value < bound && (Limits::is_signed ? aboveLeast : value >= 0);
  }
  if (!fits) throwNumberOutOfRange();
}

/// Stops the lookup of from_json below at this namespace, so that only
/// argument-dependent lookup finds one.
void from_json() = delete;

/// True when nlohmann/json reads the enumeration E by a from_json of its own
/// (NLOHMANN_JSON_SERIALIZE_ENUM, for one), found by argument-dependent
/// lookup, rather than by casting its underlying integer.
template <class E>
concept HasOwnFromJson = requires(const nlohmann::json& json, E& value) {
  from_json(json, value);
};

/// True when the enumeration E has a fixed underlying type (every `enum
/// class`, and `enum E : int`): only such an enumeration can be
/// list-initialised from an integer.
template <class E>
concept HasFixedUnderlyingType = std::is_enum_v<E> && requires {
  E{std::underlying_type_t<E>{}};
};

template <class T>
constexpr bool holdsEnumWithoutFixedType();

template <class Tuple, std::size_t... I>
constexpr bool anyMemberHoldsEnumWithoutFixedType(std::index_sequence<I...>) {
  return (holdsEnumWithoutFixedType<std::tuple_element_t<I, Tuple>>() || ...);
}

/// True when T, or a type that checkNumberRanges reads inside it, is an
/// enumeration without a fixed underlying type (`enum E { a, b };`) and
/// without a from_json of its own. Such an enumeration holds only the values
/// of the smallest bit-field that holds all its enumerators, which nothing
/// in the language tells the decoder, so no range check can keep a number
/// out of it that it cannot hold.
template <class T>
constexpr bool holdsEnumWithoutFixedType() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_arithmetic_v<U> || std::is_same_v<U, nlohmann::json>) {
    return false;
  } else if constexpr (std::is_enum_v<U>) {
    return !HasOwnFromJson<U> && !HasFixedUnderlyingType<U>;
  } else if constexpr (IsSpecialisationOf<U, std::optional>::value) {
    return holdsEnumWithoutFixedType<typename U::value_type>();
  } else if constexpr (IsSpecialisationOf<U, std::pair>::value || IsSpecialisationOf<U, std::tuple>::value) {
    return anyMemberHoldsEnumWithoutFixedType<U>(std::make_index_sequence<std::tuple_size_v<U>>{});
  } else if constexpr (HasMappedType<U>) {
    return holdsEnumWithoutFixedType<typename U::key_type>() ||
           holdsEnumWithoutFixedType<typename U::mapped_type>();
  } else if constexpr (HasValueType<U>) {
    // A JSON value of another kind holds values of its own type.
    return !std::is_same_v<typename U::value_type, U> && holdsEnumWithoutFixedType<typename U::value_type>();
  } else {
    return false;
  }
}

/// What the primary JSONDecoding reads soundly: a type that holds no
/// enumeration without a fixed underlying type (above). Give such an
/// enumeration a fixed type (`enum E : int { a, b };`), a from_json of its own
/// (NLOHMANN_JSON_SERIALIZE_ENUM) or a JSONDecoding specialisation.
template <class T>
concept EnumerationsHaveFixedTypes = !holdsEnumWithoutFixedType<T>();

/// Throws DecodingError when a number in `json` does not fit the integer
/// (or float) it is read into as a T: T itself, or the elements, mapped
/// values (and keys), optional value or tuple members of standard containers
/// of them, at any depth. An enumeration reads as its underlying integer type
/// unless it has a from_json of its own. A map written as an array must hold
/// [key, value] pairs only. Everything else is left to the conversion.
template <class T>
void checkNumberRanges(const nlohmann::json& json);

template <class Tuple, std::size_t... I>
void checkTupleMembers(const nlohmann::json& json, std::index_sequence<I...>) {
  ((I < json.size() ? checkNumberRanges<std::tuple_element_t<I, Tuple>>(json[I]) : void()), ...);
}

template <class T>
void checkNumberRanges(const nlohmann::json& json) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, nlohmann::json>) {
    return;
  } else if constexpr (std::is_integral_v<U>) {
    checkIntegerRange<U>(json);
  } else if constexpr (std::is_enum_v<U>) {
    // nlohmann/json casts the number it reads as the underlying type.
    if constexpr (!HasOwnFromJson<U>) checkNumberRanges<std::underlying_type_t<U>>(json);
  } else if constexpr (std::is_same_v<U, float>) {
    if (json.is_number_float() && std::fabs(json.get<double>()) > std::numeric_limits<float>::max())
      throwNumberOutOfRange();
  } else if constexpr (IsSpecialisationOf<U, std::optional>::value) {
    if (!json.is_null()) checkNumberRanges<typename U::value_type>(json);
  } else if constexpr (IsSpecialisationOf<U, std::pair>::value || IsSpecialisationOf<U, std::tuple>::value) {
    if (json.is_array()) checkTupleMembers<U>(json, std::make_index_sequence<std::tuple_size_v<U>>{});
  } else if constexpr (HasMappedType<U>) {
    if (json.is_object()) {
      for (const auto& member : json) checkNumberRanges<typename U::mapped_type>(member);
    } else if (json.is_array()) {  // [[key, value], ...]
      for (const auto& entry : json) {
        // nlohmann/json reads the first two elements of any array, so an
        // entry of another shape is refused here, before its numbers are.
        if (!entry.is_array() || entry.size() != 2)
          throw DecodingError("a map entry must be a [key, value] pair");
        checkNumberRanges<typename U::key_type>(entry[0]);
        checkNumberRanges<typename U::mapped_type>(entry[1]);
      }
    }
  } else if constexpr (HasValueType<U>) {
    if (json.is_array())
      for (const auto& element : json) checkNumberRanges<typename U::value_type>(element);
  }
}

}  // namespace detail

template <class T>
struct JSONDecoding;

namespace detail {

/// A type that JSONDecoder reads: JSONDecoding<T> has a decode that takes
/// this value and decoder.
template <class T>
concept Decodable = requires(const nlohmann::json& json, const JSONDecoder& decoder) {
  { JSONDecoding<T>::decode(json, decoder) } -> std::convertible_to<T>;
};

}  // namespace detail

/// How a type is read from JSON. The primary template uses nlohmann/json's
/// own conversion (from_json found by argument-dependent lookup, or the
/// library's built-in types), after it has refused numbers that do not fit
/// the integer types they are read into (the type itself, or standard
/// containers of them; an enumeration without a from_json of its own counts
/// as its underlying integer type). An enumeration without a fixed underlying
/// type (`enum E { a, b };`) and without a from_json of its own is not read
/// by this template, alone or inside a container: the decoder cannot know
/// which numbers it holds, so such a call does not compile
/// (detail::EnumerationsHaveFixedTypes). std::optional<T> reads null as nothing
/// and anything else as T is read (below). An optional inside a container is
/// left to nlohmann/json, which converts std::optional only from version 3.12
/// on: with an older one (Debian 12 has 3.11.2) such a container does not
/// compile. Specialise the template for types that hold dates or need the
/// decoder's settings:
///
///   template <> struct veltrana::networking::JSONDecoding<User> {
///     static User decode(const nlohmann::json& json, const JSONDecoder& decoder) {
///       return {json.at("userId").get<std::string>(),
///               decoder.decodeValue<platform::SystemTime>(json.at("createdAt"))};
///     }
///   };
///
/// A hook may throw DecodingError or nlohmann/json's exceptions for JSON it
/// cannot read, or a NetworkingError to fail a request with that error. A hook
/// (or a from_json of one's own) reads numbers with decoder.decodeValue<int>()
/// and the like to have their range checked: nlohmann/json's own get<int>()
/// wraps a number that does not fit.
template <class T>
struct JSONDecoding {
  static T decode(const nlohmann::json& json,
                  const JSONDecoder&) requires detail::EnumerationsHaveFixedTypes<T> {
    detail::checkNumberRanges<T>(json);
    return json.template get<T>();
  }
};

/// Dates, read as the decoder's date strategy says.
template <>
struct VELTRANA_EXPORT JSONDecoding<platform::SystemTime> {
  static platform::SystemTime decode(const nlohmann::json& json, const JSONDecoder& decoder);
};

/// Optional values: null is none; any other value is read as T is (its range
/// checked, its hook used, a date by the date strategy).
template <class T>
struct JSONDecoding<std::optional<T>> {
  static std::optional<T> decode(const nlohmann::json& json,
                                 const JSONDecoder& decoder) requires detail::Decodable<T>;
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
    static_assert(detail::Decodable<T>,
                  "JSONDecoding<T>::decode(json, decoder) cannot be called for this type. The primary "
                  "JSONDecoding refuses an enumeration without a fixed underlying type (enum E { a, b };), "
                  "alone or inside the type: it may not hold the number read. Give it a fixed type "
                  "(enum E : int { a, b };), a from_json of its own or a JSONDecoding specialisation.");
    try {
      return JSONDecoding<T>::decode(value, *this);
    } catch (const nlohmann::json::exception& error) {
      throw DecodingError(error.what());
    }
  }

  /// A date as the date strategy reads it; DecodingError when it does not,
  /// or when it lies outside what a SystemTime holds (about 1678 to 2262).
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

template <class T>
std::optional<T> JSONDecoding<std::optional<T>>::decode(
    const nlohmann::json& json, const JSONDecoder& decoder) requires detail::Decodable<T> {
  if (json.is_null()) return std::nullopt;
  return decoder.decodeValue<T>(json);
}

}  // namespace veltrana::networking
