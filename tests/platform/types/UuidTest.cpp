/*
 * Checks Uuid parsing, formatting, ordering and random generation, the Base64 and hex codecs, and
 * bounded random numbers from a seeded source and from arc4randomUniform. Random Uuids come from
 * platform::SeededRandom with a fixed seed, so each run sees the same sequence.
 */
#include "veltrana/platform/types/Uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/types/Arc4Random.h"
#include "veltrana/platform/types/Random.h"

namespace veltrana {
namespace {

TEST(Uuid, FormatsUpperCaseAndParsesAnyCase) {
  auto id = Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->toString(), "123E4567-E89B-12D3-A456-426614174000");
  EXPECT_EQ(id->toLowerString(), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(Uuid::parse("123E4567-E89B-12D3-A456-426614174000"), id);
  // bytes() holds the sixteen bytes in text order, so the first two hex digits form byte 0.
  EXPECT_EQ(id->bytes()[0], 0x12);
  EXPECT_EQ(id->bytes()[15], 0x00);
}

TEST(Uuid, RefusesMalformedText) {
  // The inputs are empty, lack hyphens, are one digit short, are one digit long, have an
  // underscore for a hyphen, or have a non-hex letter.
  for (const char* text : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                           "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                           "g23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  platform::SeededRandom source(7);
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = Uuid::random(source);
    // Byte 6 must carry version nibble 4, and byte 8 must carry the RFC 4122 variant, top bits 10.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Uuid, OrdersByBytes) {
  auto a = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  auto b = *Uuid::parse("00000000-0000-0000-0000-000000000002");
  EXPECT_LT(a, b);
  EXPECT_TRUE(Uuid().isNil());
  EXPECT_EQ(Uuid::fromBytes(a.data()), a);
  // fromBytes takes exactly sixteen bytes, so fifteen give an empty result.
  EXPECT_FALSE(Uuid::fromBytes(Bytes(15)));
}

TEST(Base64, KnownAnswersFromRfc4648) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(toBytes(plain)), encoded);
    EXPECT_EQ(base64Decode(encoded), toBytes(plain));
  }
}

TEST(Base64, RefusesMalformedText) {
  // The inputs have the wrong length, lack padding, have a lone character that cannot make a byte,
  // have leftover bits that are not zero, have a character outside the alphabet, or put padding at
  // the start or in the middle.
  for (const char* text : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

TEST(Hex, RoundTrips) {
  EXPECT_EQ(toHex(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(fromHex("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  // An odd number of digits or a non-hex digit is refused, while mixed case is accepted above.
  EXPECT_FALSE(fromHex("abc"));
  EXPECT_FALSE(fromHex("zz"));
}

TEST(Random, UniformStaysInRange) {
  platform::SeededRandom source(3);
  for (std::uint32_t n : {1u, 2u, 3u, 7u, 1000u}) {
    for (int i = 0; i < 200; ++i) EXPECT_LT(source.uniform(n), std::max(n, 1u));
  }
  // A bound of zero gives zero rather than failing.
  EXPECT_EQ(platform::arc4randomUniform(0), 0u);
  EXPECT_LT(platform::arc4randomUniform(10), 10u);
}

}  // namespace
}  // namespace veltrana
