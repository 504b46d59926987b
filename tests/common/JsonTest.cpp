#include "common/Json.h"

#include <gtest/gtest.h>

namespace veltrana {
namespace {

TEST(Json, WritesCompactTextWithEscapedSlashes) {
  Json json = Json::object();
  json["path"] = "a/b";
  json["backslash"] = "c\\/d";  // a backslash, then a slash
  json["text"] = "é\n";
  json["n"] = 1;
  EXPECT_EQ(dumpJson(json), R"({"path":"a\/b","backslash":"c\\\/d","text":"é\n","n":1})");
  // The text still reads back to the same values.
  EXPECT_EQ(parseJson(toBytes(dumpJson(json))), json);
}

TEST(Json, WritingTextThatIsNotUtf8Fails) {
  Json json = std::string("\xff");
  EXPECT_THROW(dumpJson(json), nlohmann::json::exception);
}

TEST(Json, NumbersReadByValue) {
  struct Row {
    const char* json;
    std::optional<std::int64_t> asInt64;
    std::optional<std::uint64_t> asUInt64;
  };
  const Row rows[] = {
      {"0", 0, 0u},
      {"-1", -1, std::nullopt},
      {"3.0", 3, 3u},
      {"1e2", 100, 100u},
      {"3.5", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      // Read as doubles. -2^63 is also what the integer texts just below the
      // range round to, so it is refused; the next double up reads.
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-9223372036854776832", std::nullopt, std::nullopt},
      {"-9223372036854775808.0", std::nullopt, std::nullopt},
      {"-9223372036854776833", std::nullopt, std::nullopt},
      {"-9223372036854774784.0", -9223372036854774784, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"\"3\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    Json json = Json::parse(row.json);
    EXPECT_EQ(jsonInt64(json), row.asInt64) << row.json;
    EXPECT_EQ(jsonUInt64(json), row.asUInt64) << row.json;
  }
}

TEST(Json, ParsingRefusesWhatIsNotJson) {
  for (const char* text : {"", "{", "{\"a\":}", "\"\xff\"", "[1,]"}) {
    EXPECT_THROW(parseJson(toBytes(text)), JsonDecodingError) << text;
  }
}

}  // namespace
}  // namespace veltrana
