#pragma once

// The kit's JSON conventions, shared by everything that writes or reads its
// JSON (message metadata, handshake messages, keychain values, ...):
// - keys stay in the order they were written (ordered_json);
// - the text is compact, non-ASCII characters are written as UTF-8, and every
//   "/" is written "\/", as the mobile platform's default encoder does, so
//   both sides produce byte-identical text;
// - UUIDs are their upper-case 36-character text, read in either case;
// - absent optionals are left out, never written as null; readers treat a
//   null like an absent key and ignore keys they do not know.
//
// Header-only on purpose: the storage layer below the core uses it too.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "veltrana/platform/types/Bytes.h"
#include "veltrana/platform/types/Uuid.h"

namespace veltrana {

using Json = nlohmann::ordered_json;

/// A JSON text that is not what the reader expects (not JSON, a missing or
/// mistyped key, a value out of range). The message names the key, never a
/// value.
class JsonDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The compact text of `value` with every "/" escaped. Throws
/// nlohmann::json::type_error when a string is not valid UTF-8.
inline std::string dumpJson(const Json& value) {
  std::string text = value.dump();
  // Outside strings JSON text holds no "/", so every one belongs to a string;
  // a "\" before it is itself written "\\", so "\/" cannot be misread.
  std::size_t slashes = 0;
  for (char c : text) slashes += c == '/';
  if (slashes == 0) return text;
  std::string escaped;
  escaped.reserve(text.size() + slashes);
  for (char c : text) {
    if (c == '/') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

inline Bytes dumpJsonBytes(const Json& value) { return toBytes(dumpJson(value)); }

/// Parses JSON text (any top-level value). Throws JsonDecodingError.
inline Json parseJson(std::span<const std::uint8_t> text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    throw JsonDecodingError("not JSON text");
  }
}

/// A JSON number as a whole number, by value: an integer, or a floating-point
/// number without fraction, that fits the type. Booleans and text are not numbers.
/// The integer text of the least value, -9223372036854775808, reads; the
/// floating-point -2^63 does not: nlohmann/json reads the integer texts just
/// below the range ("-9223372036854775809" to "-9223372036854776832") as that
/// double, rounded.
inline std::optional<std::int64_t> jsonInt64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // (-2^63, 2^63): both bounds are exact doubles, and -2^63 may stand for
    // a text below the range (above).
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

inline std::optional<std::uint64_t> jsonUInt64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // [0, 2^64): both bounds are exact doubles.
    if (!(d >= 0.0 && d < 18446744073709551616.0) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

/// Reads the keys of one JSON object by the kit's rules; every failure throws
/// JsonDecodingError naming the key. Integer keys take JSON integers in the
/// type's range only.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const Json& object) : object_(object) {
    if (!object.is_object()) throw JsonDecodingError("not a JSON object");
  }

  /// The value under `key`; nothing when the key is absent or null.
  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  /// The value under `key`, which must be there and not null.
  const Json& required(std::string_view key) const {
    if (const Json* value = find(key)) return *value;
    throw error(key, "missing");
  }

  Uuid uuid(std::string_view key) const { return toUuid(required(key), key); }
  std::optional<Uuid> optionalUuid(std::string_view key) const {
    const Json* value = find(key);
    return value ? std::optional<Uuid>(toUuid(*value, key)) : std::nullopt;
  }

  std::int64_t int64(std::string_view key) const { return toInt64(required(key), key); }
  std::optional<std::int64_t> optionalInt64(std::string_view key) const {
    const Json* value = find(key);
    return value ? std::optional<std::int64_t>(toInt64(*value, key)) : std::nullopt;
  }

  std::uint64_t uint64(std::string_view key) const { return toUInt64(required(key), key); }
  std::optional<std::uint64_t> optionalUInt64(std::string_view key) const {
    const Json* value = find(key);
    return value ? std::optional<std::uint64_t>(toUInt64(*value, key)) : std::nullopt;
  }

  const std::string& string(std::string_view key) const { return toString(required(key), key); }
  std::optional<std::string> optionalString(std::string_view key) const {
    const Json* value = find(key);
    return value ? std::optional<std::string>(toString(*value, key)) : std::nullopt;
  }

  std::optional<bool> optionalBool(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) throw error(key, "not a boolean");
    return value->get<bool>();
  }

  /// A required array of UUID texts, in order.
  std::vector<Uuid> uuidArray(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_array()) throw error(key, "not an array");
    std::vector<Uuid> ids;
    ids.reserve(value.size());
    for (const Json& element : value) ids.push_back(toUuid(element, key));
    return ids;
  }

  /// Bytes written as standard base64 text.
  Bytes base64(std::string_view key) const {
    auto bytes = base64Decode(toString(required(key), key));
    if (!bytes) throw error(key, "not base64 text");
    return std::move(*bytes);
  }

 private:
  static JsonDecodingError error(std::string_view key, std::string_view what) {
    return JsonDecodingError(std::string(key) + ": " + std::string(what));
  }
  static Uuid toUuid(const Json& value, std::string_view key) {
    if (value.is_string()) {
      if (auto id = Uuid::parse(value.get_ref<const std::string&>())) return *id;
    }
    throw error(key, "not UUID text");
  }
  // Only JSON integers are numbers here: a number written with a fraction or
  // an exponent (3.0, 1e2), or one outside the type's range (which the parser
  // keeps as a floating-point value), fails the read.
  static std::int64_t toInt64(const Json& value, std::string_view key) {
    if (value.is_number_integer()) {
      if (auto v = jsonInt64(value)) return *v;
    }
    throw error(key, "not a signed 64-bit integer");
  }
  static std::uint64_t toUInt64(const Json& value, std::string_view key) {
    if (value.is_number_integer()) {
      if (auto v = jsonUInt64(value)) return *v;
    }
    throw error(key, "not an unsigned 64-bit integer");
  }
  static const std::string& toString(const Json& value, std::string_view key) {
    if (!value.is_string()) throw error(key, "not text");
    return value.get_ref<const std::string&>();
  }

  const Json& object_;
};

}  // namespace veltrana

/// UUIDs in the kit's JSON: upper-case text out, either case in.
template <>
struct nlohmann::adl_serializer<veltrana::Uuid> {
  template <class BasicJson>
  static void to_json(BasicJson& json, const veltrana::Uuid& id) {
    json = id.toString();
  }
  template <class BasicJson>
  static void from_json(const BasicJson& json, veltrana::Uuid& id) {
    if (json.is_string()) {
      if (auto parsed = veltrana::Uuid::parse(json.template get_ref<const std::string&>())) {
        id = *parsed;
        return;
      }
    }
    throw veltrana::JsonDecodingError("not UUID text");
  }
};
