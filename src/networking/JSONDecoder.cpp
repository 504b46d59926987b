/*
 * Parses JSON bytes into an nlohmann::json tree, refusing documents nested deeper than a fixed
 * limit, and can rewrite every object key from snake_case to camelCase. Key rewriting happens
 * inside parse, so any decoding that runs afterwards sees the converted names. Dates reach
 * decodeDate through the JSONDecoding<SystemTime> specialisation and are read under one of three
 * strategies: seconds counted from one of two origins, or internet date-time text. Date text is
 * parsed by hand into whole seconds and checked against the SystemTime range before it is
 * converted.
 */
#include "veltrana/networking/JSONDecoder.h"

#include <chrono>
#include <cmath>

namespace veltrana::networking {
namespace {

// Documents nested deeper than this are refused: the key conversion, the
// copies made by hooks and nlohmann/json's own conversions recurse.
constexpr int kMaxDepth = 512;

// Added to the number under deferredToDate, so a value of 0 decodes to 978307200 seconds after
// 1970.
constexpr std::int64_t kSecondsFrom1970To2001 = 978307200;

// The whole seconds a SystemTime holds (1677-09-21T00:12:44Z to
// 2262-04-11T23:47:16Z); a date text may name any year up to 9999.
constexpr std::chrono::sys_seconds kEarliestDate =
    std::chrono::ceil<std::chrono::seconds>(platform::SystemTime::min());
// ceil on the lower bound and floor on the upper bound keep both whole-second limits inside what a
// SystemTime can hold.
constexpr std::chrono::sys_seconds kLatestDate =
    std::chrono::floor<std::chrono::seconds>(platform::SystemTime::max());

// Maps only ASCII letters and ignores the locale, so other bytes, including UTF-8 sequences, pass
// through unchanged.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Rebuilds the whole tree recursively: objects get new keys, arrays keep their element order, and
// scalars are copied as they are.
nlohmann::json convertKeys(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json converted = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) {
      // nlohmann::json keeps object keys sorted, so "aB" comes before "a_b" ('B' sorts before
      // '_'); both convert to "aB", and the value of the original "aB" is the one kept.
      std::string name = JSONDecoder::convertFromSnakeCase(key);
      // Two keys that convert to the same name: the first in key order is kept.
      if (!converted.contains(name)) converted[name] = convertKeys(member);
    }
    return converted;
  }
  if (value.is_array()) {
    nlohmann::json converted = nlohmann::json::array();
    for (const auto& element : value) converted.push_back(convertKeys(element));
    return converted;
  }
  return value;
}

// NaN and the infinities are refused as well, and duration_cast truncates any fraction toward zero
// at the SystemTime tick.
platform::SystemTime timeFromSeconds(double seconds) {
  // Beyond what a SystemTime holds (about 1678 to 2262).
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.2e9) throw DecodingError("date out of range");
  return platform::SystemTime(
      std::chrono::duration_cast<platform::SystemTime::duration>(std::chrono::duration<double>(seconds)));
}

// Reads exactly `count` ASCII digits starting at `at` and accepts no sign. It fails if the text is
// too short or any character is not a digit, and in that case `out` may be left partly written.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// The instant a date text names, whatever its year; nothing when the text is
// not an internet date-time.
std::optional<std::chrono::sys_seconds> parseInternetDateTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS then Z, +HH:MM or +HHMM (or -).
  int year, month, day, hour, minute, second;
  // Needs at least 20 characters: 19 for the date and time, and at least one for the zone.
  // Fractional seconds are refused, because the zone would then start with '.'.
  if (text.size() < 20 || !readDigits(text, 0, 4, year) || text[4] != '-' || !readDigits(text, 5, 2, month) ||
      text[7] != '-' || !readDigits(text, 8, 2, day) || text[10] != 'T' || !readDigits(text, 11, 2, hour) ||
      text[13] != ':' || !readDigits(text, 14, 2, minute) || text[16] != ':' ||
      !readDigits(text, 17, 2, second))
    return std::nullopt;
  std::string_view zone = text.substr(19);
  int offsetMinutes = 0;
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if ((zone.size() == 6 || zone.size() == 5) && (zone[0] == '+' || zone[0] == '-')) {
    int zoneHours, zoneMinutes;
    bool colon = zone.size() == 6;
    if (!readDigits(zone, 1, 2, zoneHours) || (colon && zone[3] != ':') ||
        !readDigits(zone, colon ? 4 : 3, 2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59)
      return std::nullopt;
    // For example, "+05:30" gives 330 minutes and "-0130" gives -90.
    offsetMinutes = (zoneHours * 60 + zoneMinutes) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() refuses impossible days such as February 30. A leap second written as 60 is refused
  // too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  sys_seconds local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00Z.
  return local - minutes(offsetMinutes);
}

}  // namespace

platform::SystemTime JSONDecoding<platform::SystemTime>::decode(const nlohmann::json& json,
                                                                const JSONDecoder& decoder) {
  return decoder.decodeDate(json);
}

// The depth callback throws DecodingError from inside the parser. That is not an nlohmann
// exception, so it passes through the catch below unchanged, while library parse errors are
// rewrapped with their own message.
nlohmann::json JSONDecoder::parse(const Bytes& data) const {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(data.begin(), data.end(),
                                     [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                       if (depth > kMaxDepth) throw DecodingError("JSON nested too deeply");
                                       return true;
                                     });
  } catch (const nlohmann::json::exception& error) {
    throw DecodingError(error.what());
  }
  // Keys are converted once, over the whole parsed tree.
  if (keyDecodingStrategy == KeyDecodingStrategy::convertFromSnakeCase) return convertKeys(document);
  return document;
}

platform::SystemTime JSONDecoder::decodeDate(const nlohmann::json& value) const {
  switch (dateDecodingStrategy) {
    case DateDecodingStrategy::deferredToDate:
      if (!value.is_number()) throw DecodingError("expected a date as a number");
      return timeFromSeconds(value.get<double>() + static_cast<double>(kSecondsFrom1970To2001));
    case DateDecodingStrategy::secondsSince1970:
      if (!value.is_number()) throw DecodingError("expected a date as a number");
      return timeFromSeconds(value.get<double>());
    case DateDecodingStrategy::iso8601: {
      if (!value.is_string()) throw DecodingError("expected a date as ISO 8601 text");
      auto date = parseInternetDateTime(value.get_ref<const std::string&>());
      if (!date) throw DecodingError("expected a date as ISO 8601 text");
      // The parser accepts any four-digit year, and sys_seconds can hold far more than SystemTime,
      // so the range has to be checked here.
      if (*date < kEarliestDate || *date > kLatestDate) throw DecodingError("date out of range");
      return platform::SystemTime(*date);
    }
  }
  // Reached only for a strategy value that none of the cases names.
  throw DecodingError("unknown date strategy");
}

// Keeps leading and trailing underscores. The core is split on runs of underscores; the first word
// is lowercased, and each later word has its first letter uppercased and the rest lowercased.
// Example: "_user_ID__" has first=1 and last=7, giving the core "user_ID" and the words "user" and
// "ID", so the result is "_userId__". A key made only of underscores is returned as it is.
std::string JSONDecoder::convertFromSnakeCase(std::string_view key) {
  auto first = key.find_first_not_of('_');
  if (first == std::string_view::npos) return std::string(key);
  auto last = key.find_last_not_of('_');
  std::string_view middle = key.substr(first, last - first + 1);

  std::vector<std::string_view> words;
  // Using <= lets the final segment be taken. Empty segments, produced by consecutive underscores,
  // are skipped, so "a__b" becomes "aB".
  for (std::size_t start = 0; start <= middle.size();) {
    auto end = middle.find('_', start);
    if (end == std::string_view::npos) end = middle.size();
    if (end > start) words.push_back(middle.substr(start, end - start));
    start = end + 1;
  }
  std::string joined;
  // A single word keeps its case, so "URL" stays "URL", whereas "url_ID" becomes "urlId".
  if (words.size() == 1) {
    joined = std::string(middle);
  } else {
    for (std::size_t w = 0; w < words.size(); ++w) {
      for (std::size_t i = 0; i < words[w].size(); ++i) {
        char c = words[w][i];
        joined += (w > 0 && i == 0) ? upperAscii(c) : lowerAscii(c);
      }
    }
  }
  return std::string(key.substr(0, first)) + joined + std::string(key.substr(last + 1));
}

}  // namespace veltrana::networking
