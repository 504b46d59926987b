/*
 * Turns PropertyList values into a tagged, big-endian byte form and back, and defines their
 * bitwise equality and nesting depth. Writer appends to its own buffer and throws on anything it
 * cannot encode. Reader walks a borrowed buffer with one cursor and answers nullopt on any failure
 * instead of throwing. encode and decode both start at depth 1, the depth a scalar has, so both
 * codec directions refuse the same nesting.
 */
#include "platform/defaults/PropertyList.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>

namespace veltrana::platform {

// Dates are written as one signed 64-bit count, so the clock's unit must be nanoseconds or the
// stored number would mean something else.
static_assert(std::is_same_v<PropertyList::Date::duration, std::chrono::nanoseconds>,
              "dates are stored as whole nanoseconds");

// Types are compared first, so an integer 1 never equals a double 1.0 even though the variant
// holds both as numbers.
bool PropertyList::operator==(const PropertyList& other) const {
  if (value_.index() != other.value_.index()) return false;
  // The variant's own == would follow IEEE rules, where NaN != NaN and 0.0 == -0.0; comparing bits
  // makes equality match what decode(encode()) gives back.
  if (auto* d = std::get_if<double>(&value_))
    return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(other.value_));
  return value_ == other.value_;
}

// Recursive: a scalar is 1 and each container adds one over its deepest child, so an array holding
// a dictionary of scalars has depth 3.
int PropertyList::depth() const {
  int deepest = 0;
  if (auto* array = asArray()) {
    for (const auto& element : *array) deepest = std::max(deepest, element.depth());
    return deepest + 1;
  }
  if (auto* dictionary = asDictionary()) {
    for (const auto& [key, element] : *dictionary) deepest = std::max(deepest, element.depth());
    return deepest + 1;
  }
  return 1;
}

namespace {

// Appends one value in the format described in the header; numbers are written most significant
// byte first.
class Writer {
 public:
  Bytes out;

  void u8(std::uint8_t v) { out.push_back(v); }
  // Lengths and counts are four bytes, so anything longer than UINT32_MAX throws instead of being
  // cut short. For example 0x01020304 is written as 01 02 03 04.
  void u32(std::size_t v) {
    if (v > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("property list part larger than 4 GiB");
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  // Length-prefixed bytes, shared by text, byte strings and dictionary keys.
  void raw(const void* data, std::size_t size) {
    u32(size);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
  }

  // Throws length_error once depth passes kMaxDepth; UserDefaults::set catches that type. For
  // example [true, 5] becomes 'A', 00 00 00 02, 'T', 'I', 00 00 00 00 00 00 00 05, which is 15
  // bytes.
  void value(const PropertyList& plist, int depth) {
    if (depth > PropertyList::kMaxDepth) throw std::length_error("property list nested too deeply");
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            u8(v ? 'T' : 'F');
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            u8('I');
            // Casting to unsigned keeps the two's-complement bits, so -1 is written as eight FF
            // bytes and read back as -1.
            u64(static_cast<std::uint64_t>(v));
          } else if constexpr (std::is_same_v<T, double>) {
            u8('R');
            u64(std::bit_cast<std::uint64_t>(v));
          } else if constexpr (std::is_same_v<T, std::string>) {
            u8('S');
            raw(v.data(), v.size());
          } else if constexpr (std::is_same_v<T, PropertyList::Date>) {
            u8('D');
            u64(static_cast<std::uint64_t>(v.time_since_epoch().count()));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            u8('B');
            raw(v.data(), v.size());
          } else if constexpr (std::is_same_v<T, PropertyList::Array>) {
            u8('A');
            u32(v.size());
            for (const auto& element : v) value(element, depth + 1);
          } else {
            u8('M');
            u32(v.size());
            // A std::map iterates in ascending key order, which is exactly the order Reader
            // demands.
            for (const auto& [key, element] : v) {
              raw(key.data(), key.size());
              value(element, depth + 1);
            }
          }
        },
        plist.value());
  }
};

// Holds a reference to the input, which must outlive the reader; pos_ never passes in_.size(), so
// every subtraction in_.size() - pos_ stays non-negative.
class Reader {
 public:
  explicit Reader(const Bytes& in) : in_(in) {}

  bool atEnd() const { return pos_ == in_.size(); }

  // Any truncation, unknown tag or excess depth returns nullopt at once; partial containers are
  // dropped.
  std::optional<PropertyList> value(int depth) {
    if (depth > PropertyList::kMaxDepth) return std::nullopt;
    std::uint8_t tag;
    if (!u8(tag)) return std::nullopt;
    switch (tag) {
      case 'F': return PropertyList(false);
      case 'T': return PropertyList(true);
      case 'I': {
        std::uint64_t v;
        if (!u64(v)) return std::nullopt;
        return PropertyList(static_cast<std::int64_t>(v));
      }
      case 'R': {
        std::uint64_t v;
        if (!u64(v)) return std::nullopt;
        return PropertyList(std::bit_cast<double>(v));
      }
      case 'S': {
        std::string text;
        if (!string(text)) return std::nullopt;
        return PropertyList(std::move(text));
      }
      case 'D': {
        std::uint64_t v;
        if (!u64(v)) return std::nullopt;
        return PropertyList(PropertyList::Date(std::chrono::nanoseconds(static_cast<std::int64_t>(v))));
      }
      case 'B': {
        std::uint32_t size;
        // The size is checked against the remaining bytes before copying, so a forged length never
        // reads past the end.
        if (!u32(size) || in_.size() - pos_ < size) return std::nullopt;
        Bytes bytes(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    in_.begin() + static_cast<std::ptrdiff_t>(pos_ + size));
        pos_ += size;
        return PropertyList(std::move(bytes));
      }
      case 'A': {
        std::uint32_t count;
        if (!u32(count)) return std::nullopt;
        PropertyList::Array array;
        // Every element takes at least one byte: a count larger than what
        // is left is refused before anything is allocated for it.
        if (count > in_.size() - pos_) return std::nullopt;
        array.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          auto element = value(depth + 1);
          if (!element) return std::nullopt;
          array.push_back(std::move(*element));
        }
        return PropertyList(std::move(array));
      }
      case 'M': {
        std::uint32_t count;
        // Each pair takes at least one byte, so a count larger than what remains is refused before
        // the loop.
        if (!u32(count) || count > in_.size() - pos_) return std::nullopt;
        PropertyList::Dictionary dictionary;
        for (std::uint32_t i = 0; i < count; ++i) {
          std::string key;
          if (!string(key)) return std::nullopt;
          // Keys come in strictly ascending order: one encoding per value.
          if (!dictionary.empty() && !(dictionary.rbegin()->first < key)) return std::nullopt;
          auto element = value(depth + 1);
          if (!element) return std::nullopt;
          // Keys arrive ascending, so inserting at end() with the hint stays constant time.
          dictionary.emplace_hint(dictionary.end(), std::move(key), std::move(*element));
        }
        return PropertyList(std::move(dictionary));
      }
      default: return std::nullopt;
    }
  }

 private:
  bool u8(std::uint8_t& v) {
    if (pos_ >= in_.size()) return false;
    v = in_[pos_++];
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (in_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_++];
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (in_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_++];
    return true;
  }
  bool string(std::string& text) {
    std::uint32_t size;
    if (!u32(size) || in_.size() - pos_ < size) return false;
    text.assign(reinterpret_cast<const char*>(in_.data() + pos_), size);
    pos_ += size;
    return true;
  }

  const Bytes& in_;
  std::size_t pos_ = 0;
};

}  // namespace

// Starting at depth 1 means a value deeper than kMaxDepth throws here.
Bytes PropertyList::encode() const {
  Writer writer;
  writer.value(*this, 1);
  return std::move(writer.out);
}

// Trailing bytes after one complete value make the input invalid, so each value has exactly one
// accepted encoding.
std::optional<PropertyList> PropertyList::decode(const Bytes& bytes) {
  Reader reader(bytes);
  auto value = reader.value(1);
  if (!value || !reader.atEnd()) return std::nullopt;
  return value;
}

}  // namespace veltrana::platform
