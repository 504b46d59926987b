/*
 * Checks JSONDecoder's behaviour case by case from tables. The tests cover snake-case key
 * conversion at every depth and the three date strategies, including the range a SystemTime can
 * hold. They also cover refusal of wrong JSON kinds and range checks when numbers are read into
 * narrower integers, floats and enumerations, alone or inside containers, optionals, pairs, tuples
 * and maps. A compile-time probe decides which enumerations may be decoded, and a final test
 * checks that deep nesting is refused. Most tables go through readAs, which decodes with a fresh
 * decoder and writes the value back as JSON text, or gives nullopt when DecodingError is thrown.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <span>
#include <tuple>
#include <unordered_map>

#include "veltrana/networking/JSONDecoder.h"

namespace veltrana::networking {
namespace {

using std::chrono::seconds;

// Whole seconds from the Unix epoch; negative values land before 1970.
platform::SystemTime at(std::int64_t secondsSince1970) {
  return platform::SystemTime(seconds(secondsSince1970));
}

// Its range is 0 to 255, so "256" and "-1" are refused.
enum class Small : std::uint8_t { first, second };
// Its range is -128 to 127.
enum class Signed : std::int8_t { lowest = -128, highest = 127 };

enum class Plain { first, second };             // underlying type int
enum Flag : std::uint16_t { flagOff, flagOn };  // unscoped, with a fixed type

// Read through a from_json of its own, which maps numbers past its underlying
// type's range.
enum class Mapped : std::uint8_t { low, high };
// 1000 lies outside uint8, yet "1000" reads: the enumeration's own from_json maps it to high,
// which writes back as 1000.
NLOHMANN_JSON_SERIALIZE_ENUM(Mapped, {{Mapped::low, 1}, {Mapped::high, 1000}})

// Without a fixed underlying type: each holds only the values of the smallest
// bit-field that holds its enumerators (0 and 1), and the decoder cannot
// know which those are.
enum Unfixed { unfixedZero, unfixedOne };
// Read from the strings "light" and "dark" through its own from_json.
enum Shade { light, dark };  // with a from_json of its own
NLOHMANN_JSON_SERIALIZE_ENUM(Shade, {{light, "light"}, {dark, "dark"}})
enum Tone { low, high };  // with a JSONDecoding of its own (below)

}  // namespace

// A JSONDecoding of its own makes Tone decodable even though it has no fixed underlying type.
template <>
struct JSONDecoding<Tone> {
  static Tone decode(const nlohmann::json& json, const JSONDecoder& decoder) {
    int value = decoder.decodeValue<int>(json);
    // Only 0 and 1 pass; "2" is refused, as the last lines of the enumeration test check.
    if (value != low && value != high) throw DecodingError("not a tone");
    return static_cast<Tone>(value);
  }
};

namespace {

// The cases show the rule. Each underscore between words is dropped and the next letter raised. A
// leading word and an all-capitals word are lowered ("URL_value" to "urlValue"). Leading and
// trailing underscores are kept, and text without inner underscores is unchanged.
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
  // Keys are converted at every depth, including inside arrays; string values such as
  // "snake_value" are left alone.
  auto value = decoder.decode<nlohmann::json>(
      toBytes(R"({"outer_key": {"inner_key": [{"deep_key": "snake_value"}]}})"));
  EXPECT_EQ(value, nlohmann::json::parse(R"({"outerKey": {"innerKey": [{"deepKey": "snake_value"}]}})"));

  // The default strategy leaves keys exactly as written.
  JSONDecoder plain;
  EXPECT_TRUE(plain.decode<nlohmann::json>(toBytes(R"({"outer_key": 1})")).contains("outer_key"));
}

// Under iso8601 the table needs a 'T', a Z or an offset (with or without a colon), a real calendar
// day, an hour below 24 and no fraction of a second. Numbers are refused. For example, 10:30 at
// -04:30 is 15:00Z. deferredToDate reads a number with 0 at 978307200 Unix seconds, so
// -978307200.0 lands on the epoch; strings are refused.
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

// A SystemTime holds 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z; a date text may name any year up to 9999,
// and its offset may carry it across either end.
TEST(JSONDecoder, IsoDatesMustFitTheTimeType) {
  // Per the range above, 2^63-1 ns is 9223372036.854775807 s, so this is the last whole second
  // that fits. The first fitting whole second at the low end is -kLast, because -2^63 ns is
  // -9223372036.854775808 s.
  constexpr std::int64_t kLast = 9223372036;  // 2262-04-11T23:47:16Z
  struct Case {
    const char* json;
    std::optional<platform::SystemTime> date;  // nothing: DecodingError
  } cases[] = {
      {R"("2262-04-11T23:47:16Z")", at(kLast)},
      {R"("2262-04-11T23:47:17Z")", std::nullopt},
      {R"("2262-04-12T00:00:00Z")", std::nullopt},
      {R"("2262-04-12T00:47:16+01:00")", at(kLast)},  // the offset brings it back
      {R"("2262-04-12T00:00:00+0013")", at(kLast - 16)},
      {R"("2262-04-11T22:47:17-01:00")", std::nullopt},  // the offset carries it over
      {R"("2262-04-11T23:47:16-00:01")", std::nullopt},
      {R"("1677-09-21T00:12:44Z")", at(-kLast)},
      {R"("1677-09-21T00:12:43Z")", std::nullopt},
      {R"("1677-09-20T23:12:44-01:00")", at(-kLast)},
      {R"("1677-09-21T01:12:43+01:00")", std::nullopt},
      {R"("4048-03-10T16:00:00+01:00")", std::nullopt},
      {R"("9999-12-31T23:59:59Z")", std::nullopt},
      {R"("9999-12-31T23:59:59-23:59")", std::nullopt},
      {R"("0000-01-01T00:00:00+23:59")", std::nullopt},
  };
  JSONDecoder decoder;
  decoder.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::iso8601;
  // Each case reuses the same iso8601 decoder. For example, 00:00:00+00:13 is 23:47:00Z on the day
  // before, which is kLast - 16.
  for (const auto& c : cases) {
    if (c.date) {
      EXPECT_EQ(decoder.decode<platform::SystemTime>(toBytes(c.json)), *c.date) << c.json;
    } else {
      EXPECT_THROW(decoder.decode<platform::SystemTime>(toBytes(c.json)), DecodingError) << c.json;
    }
  }
}

// Unparseable text, empty input and a JSON value of the wrong kind all surface as DecodingError.
TEST(JSONDecoder, RefusesWhatIsNotTheWantedType) {
  JSONDecoder decoder;
  EXPECT_THROW(decoder.decode<int>(toBytes("not json")), DecodingError);
  EXPECT_THROW(decoder.decode<int>(toBytes("")), DecodingError);
  EXPECT_THROW(decoder.decode<int>(toBytes("\"text\"")), DecodingError);
  EXPECT_THROW(decoder.decode<std::vector<int>>(toBytes("{\"a\":1}")), DecodingError);
  EXPECT_EQ(decoder.decode<std::vector<int>>(toBytes("[1,2]")), (std::vector<int>{1, 2}));
  EXPECT_EQ(decoder.decode<bool>(toBytes("true")), true);
}

// Decodes `json` as a T and writes the value back as JSON text (an absent
// optional as null); nothing when the decoder refuses it.
template <class T>
std::optional<std::string> readAs(const std::string& json) {
  // Only DecodingError becomes nullopt; any other exception escapes and fails the test.
  try {
    T value = JSONDecoder().decode<T>(toBytes(json));
    // An optional is written back through its value, or as "null" when empty.
    if constexpr (detail::IsSpecialisationOf<T, std::optional>::value) {
      return value ? nlohmann::json(*value).dump() : "null";
    } else {
      return nlohmann::json(value).dump();
    }
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

// JSON text read as a type (named for the message), and what the value
// writes back as.
struct ReadCase {
  const char* type;
  // A function pointer lets one table mix target types.
  std::optional<std::string> (*read)(const std::string&);
  std::string json;
  std::optional<std::string> expected;  // nothing: DecodingError
};
constexpr std::nullopt_t refused = std::nullopt;

void expectReads(std::span<const ReadCase> cases) {
  // A failure message names the type and the input text.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.type << " from " << c.json;
}

TEST(JSONDecoder, NumbersMustFitTheTypeTheyAreReadAs) {
  // The range check comes before the cut towards zero. "2147483648.0" is refused, but
  // "-2147483648.5" cuts to -2147483648 and fits, and "-0.5" as uint64 cuts to 0. float refuses
  // 1e300, which double keeps. In every container, pair, tuple and optional, one element out of
  // range refuses the whole value.
  const ReadCase cases[] = {
      {"int", readAs<int>, "3000000000", refused},
      {"int", readAs<int>, "2147483648", refused},
      {"int", readAs<int>, "-2147483649", refused},
      {"int", readAs<int>, "1e20", refused},
      {"int", readAs<int>, "-1e20", refused},
      {"int", readAs<int>, "2147483648.0", refused},
      {"int", readAs<int>, "2147483647", "2147483647"},
      {"int", readAs<int>, "-2147483648", "-2147483648"},
      {"int", readAs<int>, "2147483647.9", "2147483647"},  // a fraction is cut towards zero
      {"int", readAs<int>, "-2.5", "-2"},
      {"uint64", readAs<std::uint64_t>, "-1", refused},
      {"uint64", readAs<std::uint64_t>, "18446744073709551616.0", refused},
      {"uint64", readAs<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {"uint64", readAs<std::uint64_t>, "-0.5", "0"},
      {"int64", readAs<std::int64_t>, "18446744073709551615", refused},
      {"int64", readAs<std::int64_t>, "9223372036854775808", refused},
      {"int64", readAs<std::int64_t>, "9.3e18", refused},
      {"int64", readAs<std::int64_t>, "9223372036854775807", "9223372036854775807"},
      {"int64", readAs<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      // nlohmann/json reads these texts as doubles. -2^63 is also what the
      // integer texts just below the range round to, so it is refused; the
      // next double up reads.
      {"int64", readAs<std::int64_t>, "-9223372036854775809", refused},
      {"int64", readAs<std::int64_t>, "-9223372036854776832", refused},
      {"int64", readAs<std::int64_t>, "-9223372036854776833", refused},
      {"int64", readAs<std::int64_t>, "-9223372036854775808.0", refused},
      {"int64", readAs<std::int64_t>, "-9.223372036854775808e18", refused},
      {"int64", readAs<std::int64_t>, "-9223372036854774784.0", "-9223372036854774784"},
      {"int", readAs<int>, "-2147483648.0", "-2147483648"},
      {"int", readAs<int>, "-2147483648.5", "-2147483648"},
      {"int", readAs<int>, "-2147483649.0", refused},
      {"uint8", readAs<std::uint8_t>, "256", refused},
      {"uint8", readAs<std::uint8_t>, "-1", refused},
      {"uint8", readAs<std::uint8_t>, "255", "255"},
      {"int16", readAs<std::int16_t>, "-32769", refused},
      {"unsigned", readAs<unsigned>, "4294967295", "4294967295"},
      {"float", readAs<float>, "1e300", refused},
      {"float", readAs<float>, "1.5", "1.5"},
      {"double", readAs<double>, "1e300", "1e+300"},
      {"vector<int>", readAs<std::vector<int>>, "[1, 4294967297]", refused},
      {"vector<int>", readAs<std::vector<int>>, "[1, 2]", "[1,2]"},
      {"vector<vector<int16>>", readAs<std::vector<std::vector<std::int16_t>>>, "[[1], [70000]]", refused},
      {"array<int, 2>", readAs<std::array<int, 2>>, "[1, 3000000000]", refused},
      {"set<uint8>", readAs<std::set<std::uint8_t>>, "[1, 300]", refused},
      {"map<string, unsigned>", readAs<std::map<std::string, unsigned>>, R"({"a": 1, "b": -1})", refused},
      {"map<string, unsigned>", readAs<std::map<std::string, unsigned>>, R"({"a": 4294967295})",
       R"({"a":4294967295})"},
      {"map<int, int>", readAs<std::map<int, int>>, "[[3000000000, 1]]", refused},
      {"map<int, int>", readAs<std::map<int, int>>, "[[1, 3000000000]]", refused},
      {"pair<int, int64>", readAs<std::pair<int, std::int64_t>>, "[3000000000, 1]", refused},
      {"pair<int, int64>", readAs<std::pair<int, std::int64_t>>, "[1, 3000000000]", "[1,3000000000]"},
      {"tuple<bool, uint8>", readAs<std::tuple<bool, std::uint8_t>>, "[true, 256]", refused},
      // An enumeration reads as its underlying integer type.
      {"enum : uint8", readAs<Small>, "256", refused},
      {"enum : uint8", readAs<Small>, "-1", refused},
      {"enum : uint8", readAs<Small>, "1", "1"},
      {"enum : uint8", readAs<Small>, "255", "255"},
      {"enum : int8", readAs<Signed>, "128", refused},
      {"enum : int8", readAs<Signed>, "-129", refused},
      {"enum : int8", readAs<Signed>, "-1", "-1"},
      {"enum : int8", readAs<Signed>, "-128", "-128"},
      {"vector<enum : uint8>", readAs<std::vector<Small>>, "[0, 256]", refused},
      {"map<string, enum : int8>", readAs<std::map<std::string, Signed>>, R"({"a": 128})", refused},
      {"enum class", readAs<Plain>, "2147483648", refused},
      {"enum class", readAs<Plain>, "7", "7"},
      {"enum : uint16", readAs<Flag>, "65536", refused},
      {"enum : uint16", readAs<Flag>, "2", "2"},
      {"enum with its own from_json", readAs<Mapped>, "1000", "1000"},
      {"map<int, enum without a fixed type, with its own from_json>", readAs<std::map<int, Shade>>,
       R"([[0, "dark"], [1, "light"]])", R"([[0,"dark"],[1,"light"]])"},
      // An optional value: null, or a value read as its type.
      {"optional<int>", readAs<std::optional<int>>, "null", "null"},
      {"optional<int>", readAs<std::optional<int>>, "3000000000", refused},
      {"optional<int>", readAs<std::optional<int>>, "7", "7"},
      {"optional<enum : uint8>", readAs<std::optional<Small>>, "256", refused},
      {"optional<vector<uint8>>", readAs<std::optional<std::vector<std::uint8_t>>>, "[1, 256]", refused},
      {"optional<vector<uint8>>", readAs<std::optional<std::vector<std::uint8_t>>>, "[1, 255]", "[1,255]"},
  };
  // A failing case names itself, and the remaining cases still run.
  expectReads(cases);
}

// Whether JSONDecoder::decode<T> and decodeValue<T> compile: the JSONDecoding
// they call takes the JSON value and the decoder.
template <class T>
constexpr bool decodable = requires(const nlohmann::json& json, const JSONDecoder& decoder) {
  // True when JSONDecoding<T>::decode can be called with a JSON value and a decoder, which is what
  // decode and decodeValue need.
  JSONDecoding<T>::decode(json, decoder);
};

// An enumeration without a fixed underlying type, read as a number, could be
// given a value it cannot hold (2 into Unfixed): it is no decoding target,
// alone or inside another type, unless it has a from_json or a JSONDecoding
// of its own.
TEST(JSONDecoder, AnEnumerationWithoutAFixedTypeIsReadOnlyByItsOwnHook) {
  // Each flag is computed at compile time; the table only compares it at run time. The table
  // expects Tone's own JSONDecoding to make Tone and optional<Tone> decodable, but not
  // vector<Tone>.
  const struct {
    const char* type;
    bool decodable;
    bool expected;
  } cases[] = {
      {"enum", decodable<Unfixed>, false},
      {"const enum", decodable<const Unfixed>, false},
      {"optional<enum>", decodable<std::optional<Unfixed>>, false},
      {"vector<enum>", decodable<std::vector<Unfixed>>, false},
      {"map<int, enum>", decodable<std::map<int, Unfixed>>, false},
      {"map<enum, int>", decodable<std::map<Unfixed, int>>, false},
      {"unordered_map<string, vector<enum>>",
       decodable<std::unordered_map<std::string, std::vector<Unfixed>>>, false},
      {"tuple<int, enum>", decodable<std::tuple<int, Unfixed>>, false},
      {"optional<pair<enum, int>>", decodable<std::optional<std::pair<Unfixed, int>>>, false},
      {"enum with its own from_json", decodable<Shade>, true},
      {"map<int, enum with its own from_json>", decodable<std::map<int, Shade>>, true},
      {"enum with its own JSONDecoding", decodable<Tone>, true},
      {"optional<enum with its own JSONDecoding>", decodable<std::optional<Tone>>, true},
      {"vector<enum with its own JSONDecoding>", decodable<std::vector<Tone>>, false},
      {"enum class", decodable<Plain>, true},
      {"enum : uint16", decodable<Flag>, true},
      {"nlohmann::ordered_json", decodable<nlohmann::ordered_json>, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.decodable, c.expected) << c.type;

  JSONDecoder decoder;
  // "1" passes Tone's own check inside the optional and reads as high.
  EXPECT_EQ(decoder.decode<std::optional<Tone>>(toBytes("1")), high);
  EXPECT_THROW(decoder.decode<Tone>(toBytes("2")), DecodingError);
}

// A map from a type other than text is written as [[key, value], ...]. Every
// entry must be such a pair whose key and value fit their types, whatever
// the entries around it.
TEST(JSONDecoder, MapEntriesMustBePairsThatFit) {
  // The cases show the rule. An empty array gives an empty map. An entry with too few or too many
  // parts, a bare number, an object, or a key or value outside its type refuses the whole map. A
  // map keyed by text must be an object, so the array form is refused for it.
  const ReadCase cases[] = {
      {"map<int, int>", readAs<std::map<int, int>>, "[[1, 2], [3, 4]]", "[[1,2],[3,4]]"},
      {"map<int, int>", readAs<std::map<int, int>>, "[]", "[]"},
      {"map<int, int>", readAs<std::map<int, int>>, "[[20222222222222222221]]", refused},
      {"map<int, int>", readAs<std::map<int, int>>, "[[1]]", refused},
      {"map<int, int>", readAs<std::map<int, int>>, "[[]]", refused},
      {"map<int, int>", readAs<std::map<int, int>>, "[[1, 2, 3]]", refused},
      {"map<int, int>", readAs<std::map<int, int>>, "[[1, 2], [3, 1e300, 0]]", refused},
      {"map<int, int>", readAs<std::map<int, int>>, "[[1, 2], 3]", refused},
      {"map<int, int>", readAs<std::map<int, int>>, R"([{"1": 2}])", refused},
      {"map<int, int>", readAs<std::map<int, int>>, "[[1, 2], [1e300, 0]]", refused},
      {"map<int, enum : uint8>", readAs<std::map<int, Small>>, "[[0, 0], [1, 1.0111e21, 0], [1]]", refused},
      {"map<int, enum : uint8>", readAs<std::map<int, Small>>, "[[0, 0], [1, 256]]", refused},
      {"map<int, enum : uint8>", readAs<std::map<int, Small>>, "[[0, 0], [1, 255]]", "[[0,0],[1,255]]"},
      {"map<enum : int8, int>", readAs<std::map<Signed, int>>, "[[-129, 0]]", refused},
      {"map<enum : int8, int>", readAs<std::map<Signed, int>>, "[[-128, 0]]", "[[-128,0]]"},
      {"unordered_map<uint8, int>", readAs<std::unordered_map<std::uint8_t, int>>, "[[256, 0]]", refused},
      {"unordered_map<uint8, int>", readAs<std::unordered_map<std::uint8_t, int>>, "[[0, 1e20]]", refused},
      {"vector<map<int, int>>", readAs<std::vector<std::map<int, int>>>, "[[[1, 2]], [[3]]]", refused},
      {"optional<map<int, int>>", readAs<std::optional<std::map<int, int>>>, "[[1, 2, 3]]", refused},
      {"map<string, enum : uint8>", readAs<std::map<std::string, Small>>, R"({"a": 1.0111e21})", refused},
      {"map<string, enum : uint8>", readAs<std::map<std::string, Small>>, "[[\"a\", 1]]", refused},
  };
  expectReads(cases);
}

TEST(JSONDecoder, AnOptionalsValueIsReadAsItsTypeIs) {
  JSONDecoder decoder;
  decoder.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::iso8601;
  // The optional's value follows the iso8601 strategy; under it a plain number is refused, and 7
  // is no string.
  EXPECT_EQ(decoder.decode<std::optional<platform::SystemTime>>(toBytes(R"("2024-03-10T15:00:00Z")")),
            at(1710082800));
  EXPECT_EQ(decoder.decode<std::optional<platform::SystemTime>>(toBytes("null")), std::nullopt);
  EXPECT_THROW(decoder.decode<std::optional<platform::SystemTime>>(toBytes("1710082800")), DecodingError);
  EXPECT_THROW(decoder.decode<std::optional<std::string>>(toBytes("7")), DecodingError);
}

TEST(JSONDecoder, RefusesDeeplyNestedDocuments) {
  // 100000 opening brackets, each closed, nest arrays 100000 deep.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  JSONDecoder decoder;
  // Key conversion walks the whole document, and the depth is refused with it turned on.
  decoder.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase;
  EXPECT_THROW(decoder.decode<nlohmann::json>(toBytes(deep)), DecodingError);

  // Nesting 100 deep still reads.
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_NO_THROW(decoder.decode<nlohmann::json>(toBytes(fine)));
}

}  // namespace
}  // namespace veltrana::networking
