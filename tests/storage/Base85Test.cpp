#include "storage/Base85.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrana/platform/types/Random.h"

namespace veltrana {
namespace {

Bytes repeat(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Base85, KnownAnswers) {
  struct Row {
    Bytes bytes;
    std::string text;
  };
  const Row rows[] = {
      {toBytes("ab"), "B<D"},
      {toBytes("abcd"), "B<GaY"},
      {toBytes("abcde"), "B<GaYCJ"},
      {repeat(0, 1), "##"},
      {repeat(0, 4), "z"},
      {repeat(0, 5), "z##"},  // the short last run of zero digits is not "z"
      {repeat(0, 8), "zz"},
      {repeat(0xFF, 1), "tt"},
      {repeat(0xFF, 4), "u:Y/#"},
      {concat({0x11}, repeat(0, 16)), "(JFg4zzz##"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(base85EncodedString(row.bytes), row.text) << row.text;
    EXPECT_EQ(base85Decoded(row.text), row.bytes) << row.text;
  }
}

TEST(Base85, DigitsOfAGroupAreMostSignificantFirst) {
  EXPECT_EQ(base85Digits(1633812480), (std::array<std::uint8_t, 5>{31, 25, 33, 18, 25}));  // "ab\0\0"
  EXPECT_EQ(base85Digits(0xFFFFFFFF)[0], 82);
  EXPECT_EQ(base85Digits(0), (std::array<std::uint8_t, 5>{}));
}

TEST(Base85, DecoderEdgeCases) {
  struct Row {
    std::string text;
    std::optional<Bytes> bytes;
  };
  const Row rows[] = {
      {"", std::nullopt},
      {"z", repeat(0, 4)},
      {"##z###", repeat(0, 8)},  // a "z" inside a run shifts the grouping
      {"#", Bytes{}},            // one digit of a last run gives no bytes
      {"t", Bytes{}},
      {"u", std::nullopt},  // padded with "x" it passes 32 bits
      {"x", std::nullopt},
      {"y", std::nullopt},
      {" ", std::nullopt},
      {"!", std::nullopt},
      {"\"", std::nullopt},
      {"B<D~", std::nullopt},
      {"B<D{", std::nullopt},
      {"B<D\x7f", std::nullopt},
      {"B<\xc3\xa9", std::nullopt},  // a non-ASCII character
      {"B<\nD", std::nullopt},
      {"wwwww", std::nullopt},  // does not fit in 32 bits
      {"s8W-!", std::nullopt},  // "!" is below "#"
      {"u:Y/$", std::nullopt},  // one above the largest group
      {"B<Dx", toBytes("ab\x16")},  // an "x" the encoder never writes still reads as 85
  };
  for (const auto& row : rows) EXPECT_EQ(base85Decoded(row.text), row.bytes) << row.text;
}

TEST(Base85, EncodingEmptyInputGivesNothing) { EXPECT_FALSE(base85EncodedString(Bytes{})); }

TEST(Base85, EveryLengthRoundTripsWithTheStatedLength) {
  platform::SeededRandom random(85);
  for (std::size_t n = 1; n <= 300; ++n) {
    for (const Bytes& bytes : {random.bytes(n), repeat(0, n), repeat(0xFF, n),
                               concat(repeat(0xFF, n / 2), repeat(0, n - n / 2))}) {
      auto text = base85EncodedString(bytes);
      ASSERT_TRUE(text) << n;
      std::size_t zeroGroups = 0;
      for (std::size_t g = 0; g + 4 <= n; g += 4) {
        zeroGroups += bytes[g] == 0 && bytes[g + 1] == 0 && bytes[g + 2] == 0 && bytes[g + 3] == 0;
      }
      EXPECT_EQ(text->size(), n + (n + 3) / 4 - 4 * zeroGroups) << n;
      EXPECT_EQ(text->find_first_of("xy"), std::string::npos) << *text;
      ASSERT_EQ(base85Decoded(*text), bytes) << n;
    }
  }
}

}  // namespace
}  // namespace veltrana
