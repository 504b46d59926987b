#pragma once

#include <exception>
#include <optional>

#include "veltrana/Export.h"

namespace veltrana::networking {

/// The HTTP status codes the request layer names. Equality and hashing follow
/// the raw value.
enum class HTTPStatusCode : int {
  success = 200,
  badRequest = 400,
  unauthorized = 401,
  forbidden = 403,
  notFound = 404,
  requestTimeout = 408,
  conflict = 409,
  internalServerError = 500,
  badGateway = 502,
  serviceUnavailable = 503,
};

/// The status code whose raw value is `raw`, or nothing for any other number.
VELTRANA_EXPORT std::optional<HTTPStatusCode> makeHTTPStatusCode(int raw);

/// Why a response body could not be read. Only notDecodableResponse arises.
enum class ParseError { noResponseData, noStatusCode, notDecodableResponse, unknown };

/// The one error of a performed request. Two errors are equal when their
/// kinds are and, for parsing, their parse errors too. Thrown by decoding
/// hooks that want a request to fail with a particular error.
class VELTRANA_EXPORT NetworkingError : public std::exception {
 public:
  enum class Kind {
    parsing,
    noResponse,
    noDataFromResponse,
    noInternetConnection,
    request,
    unauthorized,
    notAllowed,
    notFound,
    server,
    unknown,
  };

  static NetworkingError parsing(ParseError error) { return NetworkingError(Kind::parsing, error); }
  static NetworkingError noResponse() { return NetworkingError(Kind::noResponse); }
  static NetworkingError noDataFromResponse() { return NetworkingError(Kind::noDataFromResponse); }
  static NetworkingError noInternetConnection() { return NetworkingError(Kind::noInternetConnection); }
  static NetworkingError request() { return NetworkingError(Kind::request); }
  static NetworkingError unauthorized() { return NetworkingError(Kind::unauthorized); }
  static NetworkingError notAllowed() { return NetworkingError(Kind::notAllowed); }
  static NetworkingError notFound() { return NetworkingError(Kind::notFound); }
  static NetworkingError server() { return NetworkingError(Kind::server); }
  static NetworkingError unknown() { return NetworkingError(Kind::unknown); }

  Kind kind() const { return kind_; }
  /// The parse error of a parsing error; nothing for every other kind.
  std::optional<ParseError> parseError() const { return parseError_; }

  /// The case name: "parsing(notDecodableResponse)", "notFound", ...
  const char* what() const noexcept override;

  friend bool operator==(const NetworkingError& a, const NetworkingError& b) {
    return a.kind_ == b.kind_ && a.parseError_ == b.parseError_;
  }

 private:
  explicit NetworkingError(Kind kind, std::optional<ParseError> parseError = std::nullopt)
      : kind_(kind), parseError_(parseError) {}

  Kind kind_;
  std::optional<ParseError> parseError_;
};

/// The error a response with this status code gives, or nothing when the
/// response is accepted (200 only):
///   400 request, 401 unauthorized, 403 notAllowed, 404 notFound,
///   408 noInternetConnection, 500/502/503 server, anything else unknown.
VELTRANA_EXPORT std::optional<NetworkingError> errorForStatusCode(int statusCode);

}  // namespace veltrana::networking
