#include <gtest/gtest.h>

#include "veltrana/networking/JSONDecoder.h"

namespace veltrana::networking {
namespace {

using std::chrono::seconds;

platform::SystemTime at(std::int64_t secondsSince1970) {
  return platform::SystemTime(seconds(secondsSince1970));
}

TEST(JSONDecoder, ConvertsSnakeCaseKeys) {
  struct Case {
    const char* key;
    const char* converted;
  } cases[] = {
      {"user_id", "userId"},
      {"created_at_date", "createdAtDate"},
      {"URL_value", "urlValue"},
      {"user_ID", "userId"},
      {"a__b", "aB"},
      {"_private_key_", "_privateKey_"},
      {"__", "__"},
      {"", ""},
      {"plain", "plain"},
      {"camelCase", "camelCase"},
      {"Already_Mixed", "alreadyMixed"},
      {"value_2x", "value2x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONDecoder::convertFromSnakeCase(c.key), c.converted) << c.key;
}

TEST(JSONDecoder, ConvertsKeysThroughoutTheDocument) {
  JSONDecoder decoder;
  decoder.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase;
  auto value = decoder.decode<nlohmann::json>(
      toBytes(R"({"outer_key": {"inner_key": [{"deep_key": "snake_value"}]}})"));
  EXPECT_EQ(value, nlohmann::json::parse(R"({"outerKey": {"innerKey": [{"deepKey": "snake_value"}]}})"));

  JSONDecoder plain;
  EXPECT_TRUE(plain.decode<nlohmann::json>(toBytes(R"({"outer_key": 1})")).contains("outer_key"));
}

TEST(JSONDecoder, ReadsDatesByItsStrategy) {
  using Strategy = JSONDecoder::DateDecodingStrategy;
  struct Case {
    Strategy strategy;
    const char* json;
    std::optional<platform::SystemTime> date;  // nothing: DecodingError
  } cases[] = {
      {Strategy::iso8601, R"("2024-03-10T15:00:00Z")", at(1710082800)},
      {Strategy::iso8601, R"("2024-03-10T16:00:00+01:00")", at(1710082800)},
      {Strategy::iso8601, R"("2024-03-10T10:30:00-0430")", at(1710082800)},
      {Strategy::iso8601, R"("1969-12-31T23:59:59Z")", at(-1)},
      {Strategy::iso8601, R"("2024-02-29T00:00:00Z")", at(1709164800)},
      {Strategy::iso8601, R"("2023-02-29T00:00:00Z")", std::nullopt},
      {Strategy::iso8601, R"("2024-03-10T15:00:00.250Z")", std::nullopt},
      {Strategy::iso8601, R"("2024-03-10 15:00:00Z")", std::nullopt},
      {Strategy::iso8601, R"("2024-03-10T15:00:00")", std::nullopt},
      {Strategy::iso8601, R"("2024-03-10T24:00:00Z")", std::nullopt},
      {Strategy::iso8601, R"(1710082800)", std::nullopt},
      {Strategy::secondsSince1970, R"(1710082800)", at(1710082800)},
      {Strategy::secondsSince1970, R"(1e300)", std::nullopt},
      {Strategy::deferredToDate, R"(0)", at(978307200)},
      {Strategy::deferredToDate, R"(-978307200.0)", at(0)},
      {Strategy::deferredToDate, R"("0")", std::nullopt},
  };
  for (const auto& c : cases) {
    JSONDecoder decoder;
    decoder.dateDecodingStrategy = c.strategy;
    if (c.date) {
      EXPECT_EQ(decoder.decode<platform::SystemTime>(toBytes(c.json)), *c.date) << c.json;
    } else {
      EXPECT_THROW(decoder.decode<platform::SystemTime>(toBytes(c.json)), DecodingError) << c.json;
    }
  }
}

TEST(JSONDecoder, RefusesWhatIsNotTheWantedType) {
  JSONDecoder decoder;
  EXPECT_THROW(decoder.decode<int>(toBytes("not json")), DecodingError);
  EXPECT_THROW(decoder.decode<int>(toBytes("")), DecodingError);
  EXPECT_THROW(decoder.decode<int>(toBytes("\"text\"")), DecodingError);
  EXPECT_THROW(decoder.decode<std::vector<int>>(toBytes("{\"a\":1}")), DecodingError);
  EXPECT_EQ(decoder.decode<std::vector<int>>(toBytes("[1,2]")), (std::vector<int>{1, 2}));
  EXPECT_EQ(decoder.decode<bool>(toBytes("true")), true);
}

TEST(JSONDecoder, RefusesDeeplyNestedDocuments) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  JSONDecoder decoder;
  decoder.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase;
  EXPECT_THROW(decoder.decode<nlohmann::json>(toBytes(deep)), DecodingError);

  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_NO_THROW(decoder.decode<nlohmann::json>(toBytes(fine)));
}

}  // namespace
}  // namespace veltrana::networking
