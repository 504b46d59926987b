#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrana/platform/dispatch/Dispatch.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform {

/// A property-list value: bool, 64-bit integer, double, text, date, bytes,
/// array, or dictionary with text keys, nested to any depth the codec allows.
///
/// Types are strict: an integer is not a bool or a double, and a text is not
/// a date. Every typed accessor answers nothing (null) for another type, so
/// a reader never mistakes one kind of value for another.
class PropertyList {
 public:
  using Array = std::vector<PropertyList>;
  using Dictionary = std::map<std::string, PropertyList, std::less<>>;
  using Date = SystemTime;
  using Value = std::variant<bool, std::int64_t, double, std::string, Date, Bytes, Array, Dictionary>;

  /// Nesting deeper than this is refused by the codec (and by UserDefaults::set).
  static constexpr int kMaxDepth = 256;

  PropertyList() : value_(false) {}
  PropertyList(bool value) : value_(value) {}
  /// Any integer type; unsigned values above INT64_MAX throw std::out_of_range.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  PropertyList(T value) : value_(checkedInteger(value)) {}
  PropertyList(double value) : value_(value) {}
  PropertyList(std::string value) : value_(std::move(value)) {}
  PropertyList(std::string_view value) : value_(std::string(value)) {}
  PropertyList(const char* value) : value_(std::string(value)) {}
  PropertyList(Date value) : value_(value) {}
  PropertyList(Bytes value) : value_(std::move(value)) {}
  PropertyList(Array value) : value_(std::move(value)) {}
  PropertyList(Dictionary value) : value_(std::move(value)) {}

  const Value& value() const { return value_; }

  bool isBool() const { return std::holds_alternative<bool>(value_); }
  bool isInteger() const { return std::holds_alternative<std::int64_t>(value_); }
  bool isDouble() const { return std::holds_alternative<double>(value_); }
  bool isString() const { return std::holds_alternative<std::string>(value_); }
  bool isDate() const { return std::holds_alternative<Date>(value_); }
  bool isBytes() const { return std::holds_alternative<Bytes>(value_); }
  bool isArray() const { return std::holds_alternative<Array>(value_); }
  bool isDictionary() const { return std::holds_alternative<Dictionary>(value_); }

  std::optional<bool> asBool() const { return get<bool>(); }
  std::optional<std::int64_t> asInteger() const { return get<std::int64_t>(); }
  std::optional<double> asDouble() const { return get<double>(); }
  std::optional<Date> asDate() const { return get<Date>(); }
  const std::string* asString() const { return std::get_if<std::string>(&value_); }
  const Bytes* asBytes() const { return std::get_if<Bytes>(&value_); }
  const Array* asArray() const { return std::get_if<Array>(&value_); }
  const Dictionary* asDictionary() const { return std::get_if<Dictionary>(&value_); }
  Array* asArray() { return std::get_if<Array>(&value_); }
  Dictionary* asDictionary() { return std::get_if<Dictionary>(&value_); }

  /// Equal when of the same type with equal contents. Doubles compare by
  /// their bits, so a NaN equals itself and 0.0 differs from -0.0: equality
  /// means "reads back as the very same value".
  bool operator==(const PropertyList& other) const;

  /// Nesting depth: 1 for a scalar, one more for each array or dictionary level.
  int depth() const;

  /// The serialised form (below). Throws std::length_error when nested deeper
  /// than kMaxDepth.
  ///
  /// Format, big-endian throughout, one value:
  ///   tag byte, then
  ///   'F' / 'T'   false / true (no payload)
  ///   'I'         int64, 8 bytes two's complement
  ///   'R'         double, 8 bytes of its IEEE-754 bits (exact, NaN payloads kept)
  ///   'S'         text: uint32 length, UTF-8 bytes
  ///   'D'         date: int64 nanoseconds since 1970-01-01 00:00 UTC
  ///   'B'         bytes: uint32 length, bytes
  ///   'A'         array: uint32 count, the elements
  ///   'M'         dictionary: uint32 count, then count pairs of
  ///               (uint32 key length, key bytes, value), keys in ascending order
  Bytes encode() const;
  /// The value of a serialised form, or nothing when the bytes are not one
  /// complete well-formed value (truncated, trailing bytes, unknown tag,
  /// too deep, duplicate or unordered keys). Never throws on bad input.
  static std::optional<PropertyList> decode(const Bytes& bytes);

 private:
  template <class T>
  std::optional<T> get() const {
    if (auto* v = std::get_if<T>(&value_)) return *v;
    return std::nullopt;
  }
  template <class T>
  static std::int64_t checkedInteger(T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX))
        throw std::out_of_range("integer too large for a property list");
    }
    return static_cast<std::int64_t>(value);
  }

  Value value_;
};

}  // namespace veltrana::platform
