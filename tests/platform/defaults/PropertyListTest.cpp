/*
 * Tests PropertyList: every sample value encodes and decodes back to itself, equality compares
 * exact type and bits, each typed accessor answers only for its own type, and nesting past
 * kMaxDepth is refused by encode and by decode. Malformed input is also tested: every truncation,
 * trailing bytes, lengths beyond the input, and dictionary keys that are unordered or repeated.
 * samples() lists one value of each kind plus the edge cases, and nested(depth) builds the deep
 * values.
 */
#include "platform/defaults/PropertyList.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrana::platform {
namespace {

using Date = PropertyList::Date;
using Array = PropertyList::Array;
using Dictionary = PropertyList::Dictionary;

// Built from nanoseconds so the samples can hold sub-second precision and times before 1970.
Date dateFromNanoseconds(std::int64_t ns) { return Date(std::chrono::nanoseconds(ns)); }

// Depth 1 is the bare integer; each further level wraps it in a one-element Array, so nested(3) is
// Array{Array{1}}.
PropertyList nested(int depth) {
  PropertyList value = std::int64_t{1};
  for (int i = 1; i < depth; ++i) value = Array{value};
  return value;
}

/// Values whose exact reading back matters, one of each kind and the edges.
std::vector<std::pair<std::string, PropertyList>> samples() {
  return {
      {"false", false},
      {"true", true},
      {"zero", 0},
      {"int64 min", std::numeric_limits<std::int64_t>::min()},
      {"int64 max", std::numeric_limits<std::int64_t>::max()},
      {"0.1", 0.1},
      {"-0.0", -0.0},
      {"smallest denormal", std::numeric_limits<double>::denorm_min()},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"empty text", ""},
      {"text with zero byte and UTF-8", std::string("a\0b \xc3\xa9 \xf0\x9f\x93\xa1", 11)},
      {"date with nanoseconds", dateFromNanoseconds(1710025200123456789)},
      {"date before 1970", dateFromNanoseconds(-86400'000000001)},
      {"empty bytes", Bytes{}},
      {"bytes", Bytes{0x00, 0xff, 0x10}},
      {"empty array", Array{}},
      {"empty dictionary", Dictionary{}},
      {"mixed array", Array{true, 2, 3.5, "four", Bytes{5}, dateFromNanoseconds(6)}},
      // The shape the usage counters keep: day key to a list of counters.
      {"dictionary of integer lists",
       Dictionary{{"1710025200", Array{1, 0, 0, 2, 0, 0}}, {"1710111600", Array{0, 0, 0}}}},
      {"nested", Dictionary{{"a", Array{Dictionary{{"", Array{Array{}}}}}}, {"b", Dictionary{}}}},
      {"deepest allowed", nested(PropertyList::kMaxDepth)},
  };
}

TEST(PropertyList, EveryValueDecodesToItself) {
  for (const auto& [name, value] : samples()) {
    SCOPED_TRACE(name);
    auto decoded = PropertyList::decode(value.encode());
    ASSERT_TRUE(decoded.has_value());
    // operator== is used because equality is bitwise, so NaN equals NaN and the NaN sample can
    // pass.
    EXPECT_TRUE(*decoded == value);
  }
}

TEST(PropertyList, EqualityIsExactTypeAndBits) {
  // The same number held as an integer, a double or a bool is three different values.
  EXPECT_FALSE(PropertyList(1) == PropertyList(1.0));
  EXPECT_FALSE(PropertyList(1) == PropertyList(true));
  // 0.0 and -0.0 have different bits, so they differ here and inside an Array.
  EXPECT_FALSE(PropertyList(0.0) == PropertyList(-0.0));
  EXPECT_TRUE(PropertyList(std::nan("")) == PropertyList(std::nan("")));
  EXPECT_FALSE(PropertyList("1") == PropertyList(Bytes{'1'}));
  EXPECT_FALSE(PropertyList(Array{0.0}) == PropertyList(Array{-0.0}));
  EXPECT_TRUE(PropertyList(Dictionary{{"k", Array{1, "x"}}}) == PropertyList(Dictionary{{"k", Array{1, "x"}}}));
}

TEST(PropertyList, AccessorsAnswerOnlyForTheirOwnType) {
  const PropertyList text = "2024-03-10";
  EXPECT_FALSE(text.asDate());
  EXPECT_FALSE(text.asBytes());
  ASSERT_TRUE(text.asString());
  EXPECT_EQ(*text.asString(), "2024-03-10");
  const PropertyList integer = 1;
  EXPECT_FALSE(integer.asBool());
  EXPECT_FALSE(integer.asDouble());
  EXPECT_EQ(integer.asInteger(), 1);
  const PropertyList flag = true;
  EXPECT_FALSE(flag.asInteger());
  EXPECT_EQ(flag.asBool(), true);
  // The uint32_t maximum fits in int64_t; the uint64_t maximum does not, so the constructor throws
  // std::out_of_range.
  EXPECT_EQ(PropertyList(std::uint32_t{4294967295u}).asInteger(), 4294967295);
  EXPECT_THROW(PropertyList(std::numeric_limits<std::uint64_t>::max()), std::out_of_range);
}

TEST(PropertyList, TooDeepValuesAreRefusedBothWays) {
  // Encoding refuses one level too deep by throwing; decoding refuses it by returning nothing.
  EXPECT_THROW(nested(PropertyList::kMaxDepth + 1).encode(), std::length_error);
  // The same nesting written by hand: arrays of one element around an integer.
  Bytes bytes;
  // kMaxDepth arrays around an integer make kMaxDepth + 1 levels, one past the limit.
  for (int i = 0; i < PropertyList::kMaxDepth; ++i) bytes.insert(bytes.end(), {'A', 0, 0, 0, 1});
  bytes.insert(bytes.end(), {'I', 0, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_FALSE(PropertyList::decode(bytes).has_value());
}

TEST(PropertyList, MalformedBytesDecodeToNothing) {
  const Bytes valid = PropertyList(Dictionary{{"a", Array{1, "xy", Bytes{1}}}, {"b", 2.5}}).encode();
  // Every truncation of a valid encoding.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(PropertyList::decode(Bytes(valid.begin(), valid.begin() + static_cast<long>(size))));
  }
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // A complete value followed by one more byte is refused, so decode must consume the whole input.
  Bytes trailing = valid;
  trailing.push_back('T');
  const std::vector<Case> cases = {
      {"trailing byte", trailing},
      {"unknown tag", {'Z'}},
      {"text longer than the input", {'S', 0, 0, 0, 9, 'a'}},
      {"bytes length near 4 GiB", {'B', 0xff, 0xff, 0xff, 0xff}},
      {"array count near 4 GiB", {'A', 0xff, 0xff, 0xff, 0xff, 'T'}},
      {"dictionary keys out of order", {'M', 0, 0, 0, 2, 0, 0, 0, 1, 'b', 'T', 0, 0, 0, 1, 'a', 'T'}},
      {"duplicate dictionary key", {'M', 0, 0, 0, 2, 0, 0, 0, 1, 'a', 'T', 0, 0, 0, 1, 'a', 'F'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(PropertyList::decode(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace veltrana::platform
