// A server's reply, as the request performer turns it into a result, for a
// range of result types (integers, enumerations, optionals, nested arrays,
// maps, a tuple, dates and structs with decoding hooks of their own) and
// decoder settings. Decoding never crashes or reaches undefined behaviour,
// never throws, and gives the result the status and body call for: with a
// body and status 200 a value or parsing(notDecodableResponse), otherwise
// the error the performer's steps name.
//
// An enumeration without a fixed underlying type is a result only through a
// from_json of its own (Shade): read as a number it could be given a value it
// cannot hold, so such a target does not compile (JSONDecoderTest checks it).
//
// Input: byte 0 picks the result type, byte 1 the status (below 0x80: 200,
// otherwise one of kStatuses), byte 2 the settings (kFlag...); the rest is
// the body.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "veltrana/networking/RequestPerformer.h"

namespace {

using namespace veltrana;
using namespace veltrana::networking;
using platform::SystemTime;

enum class Level : std::uint8_t { none, some };
enum class Delta : std::int8_t { down = -1, up = 1 };
enum Shade { light, dark };  // no fixed underlying type: holds 0 and 1 only
NLOHMANN_JSON_SERIALIZE_ENUM(Shade, {{light, "light"}, {dark, "dark"}})

struct Account {
  std::string id;
  SystemTime createdAt;
  std::optional<SystemTime> lastSeen;
  std::vector<std::uint16_t> scores;
};

struct Page {
  std::vector<Account> items;
  std::map<std::string, std::int64_t> totals;
  std::optional<Level> level;
};

}  // namespace

template <>
struct veltrana::networking::JSONDecoding<Account> {
  static Account decode(const nlohmann::json& json, const JSONDecoder& decoder) {
    Account account{json.at("id").get<std::string>(), decoder.decodeValue<SystemTime>(json.at("createdAt")),
                    std::nullopt, decoder.decodeValue<std::vector<std::uint16_t>>(json.at("scores"))};
    if (json.contains("lastSeen"))
      account.lastSeen = decoder.decodeValue<std::optional<SystemTime>>(json.at("lastSeen"));
    return account;
  }
};

template <>
struct veltrana::networking::JSONDecoding<Page> {
  static Page decode(const nlohmann::json& json, const JSONDecoder& decoder) {
    Page page;
    for (const auto& item : json.at("items")) page.items.push_back(decoder.decodeValue<Account>(item));
    page.totals = decoder.decodeValue<std::map<std::string, std::int64_t>>(json.at("totals"));
    if (json.contains("level")) page.level = decoder.decodeValue<std::optional<Level>>(json.at("level"));
    return page;
  }
};

namespace {

constexpr std::array kStatuses = {200, 201, 204, 301, 400, 401, 403, 404, 408, 409,  429,
                                  500, 501, 502, 503, 504, 0,   -1,  99,  600, 65535};

// Byte 2. The low two bits pick the decoder: 0 the performer's default one,
// 1 to 3 one given with dates as deferredToDate, secondsSince1970, iso8601.
constexpr std::uint8_t kFlagDecoder = 0x03;
constexpr std::uint8_t kFlagSnakeCase = 0x04;  // the given decoder converts keys
constexpr std::uint8_t kFlagBoolValue = 0x08;
constexpr std::uint8_t kFlagNoBody = 0x10;
constexpr std::uint8_t kFlagNoResponse = 0x20;
constexpr std::uint8_t kFlagTransportError = 0x40;
constexpr std::uint8_t kFlagNoInternet = 0x80;  // with kFlagTransportError: -1009

struct Reply {
  int status;
  std::uint8_t flags;
  Bytes body;
};

JSONDecoder makeDefaultDecoder() {
  JSONDecoder decoder;
  decoder.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase;
  decoder.dateDecodingStrategy = JSONDecoder::DateDecodingStrategy::iso8601;
  return decoder;
}

RequestResponseType responseType(std::uint8_t flags) {
  if (flags & kFlagBoolValue) return RequestResponseType::boolValue();
  if ((flags & kFlagDecoder) == 0) return RequestResponseType::decodedObject();
  using Dates = JSONDecoder::DateDecodingStrategy;
  constexpr Dates kDates[] = {Dates::deferredToDate, Dates::secondsSince1970, Dates::iso8601};
  JSONDecoder decoder;
  decoder.dateDecodingStrategy = kDates[(flags & kFlagDecoder) - 1];
  if (flags & kFlagSnakeCase)
    decoder.keyDecodingStrategy = JSONDecoder::KeyDecodingStrategy::convertFromSnakeCase;
  return RequestResponseType::decodedObject(decoder);
}

template <class T>
void decodeAs(const Reply& reply) {
  static const JSONDecoder defaultDecoder = makeDefaultDecoder();
  const std::uint8_t flags = reply.flags;
  std::optional<platform::URLError> error;
  if (flags & kFlagTransportError)
    error = platform::URLError::make((flags & kFlagNoInternet) ? platform::URLError::notConnectedToInternet
                                                               : platform::URLError::timedOut);
  std::optional<platform::HTTPURLResponse> response;
  if (!(flags & kFlagNoResponse))
    response = platform::HTTPURLResponse{*platform::URL::make("https://example.com/reply"), reply.status, {}};
  std::optional<Bytes> data;
  if (!(flags & kFlagNoBody)) data = reply.body;

  Result<T> result = decodeResponse<T>(defaultDecoder, responseType(flags), data, response, error);

  // What the performer's steps call for; nothing where the body decides.
  const NetworkingError notDecodable = NetworkingError::parsing(ParseError::notDecodableResponse);
  std::optional<NetworkingError> expected;
  bool bodyDecides = false;
  if (error) {
    expected =
        (flags & kFlagNoInternet) ? NetworkingError::noInternetConnection() : NetworkingError::unknown();
  } else if (!response) {
    expected = NetworkingError::noResponse();
  } else if (flags & kFlagBoolValue) {
    expected = std::is_same_v<T, bool> ? errorForStatusCode(reply.status) : notDecodable;
  } else if (!data) {
    expected = NetworkingError::noDataFromResponse();
  } else {
    expected = errorForStatusCode(reply.status);
    bodyDecides = !expected;
  }

  if (bodyDecides) {
    if (!result.isSuccess() && result.error() != notDecodable) std::abort();
  } else if (expected) {
    if (result.error() != expected) std::abort();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!result.isSuccess() || !result.value()) std::abort();  // boolValue accepted
  } else {
    std::abort();
  }
}

using Decode = void (*)(const Reply&);
constexpr Decode kResultTypes[] = {
    decodeAs<bool>,
    decodeAs<int>,
    decodeAs<std::uint8_t>,
    decodeAs<std::int64_t>,
    decodeAs<float>,
    decodeAs<Level>,
    decodeAs<Delta>,
    decodeAs<std::optional<int>>,
    decodeAs<std::vector<std::vector<std::int16_t>>>,
    decodeAs<std::array<std::uint32_t, 3>>,
    decodeAs<std::map<int, Level>>,
    decodeAs<std::map<std::string, std::uint32_t>>,
    decodeAs<std::unordered_map<Delta, std::vector<std::int32_t>>>,
    decodeAs<std::tuple<bool, std::uint16_t, std::string>>,
    decodeAs<SystemTime>,
    decodeAs<std::optional<SystemTime>>,
    decodeAs<Account>,
    decodeAs<Page>,
    decodeAs<nlohmann::json>,
    decodeAs<Shade>,
    decodeAs<std::map<int, Shade>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t status = data[1];
  Reply reply{status < 0x80 ? 200 : kStatuses[status % kStatuses.size()], data[2],
              Bytes(data + 3, data + size)};
  kResultTypes[data[0] % std::size(kResultTypes)](reply);
  return 0;
}
