/*
 * Maps HTTP status numbers to the HTTPStatusCode cases and to NetworkingError kinds, and gives
 * each error kind a fixed text for what().
 */
#include "veltrana/networking/NetworkingError.h"

namespace veltrana::networking {

// Only the ten listed numbers become a status code. Anything else, including other 2xx values,
// gives nullopt.
std::optional<HTTPStatusCode> makeHTTPStatusCode(int raw) {
  switch (raw) {
    case 200: case 400: case 401: case 403: case 404:
    case 408: case 409: case 500: case 502: case 503:
      return static_cast<HTTPStatusCode>(raw);
    default:
      return std::nullopt;
  }
}

const char* NetworkingError::what() const noexcept {
  switch (kind_) {
    case Kind::parsing:
      // A parsing error that carries no detail is reported as parsing(unknown).
      switch (parseError_.value_or(ParseError::unknown)) {
        case ParseError::noResponseData: return "parsing(noResponseData)";
        case ParseError::noStatusCode: return "parsing(noStatusCode)";
        case ParseError::notDecodableResponse: return "parsing(notDecodableResponse)";
        case ParseError::unknown: return "parsing(unknown)";
      }
      // Reached only for a ParseError value that none of the cases names. The same holds for the
      // Kind fallback below.
      return "parsing";
    case Kind::noResponse: return "noResponse";
    case Kind::noDataFromResponse: return "noDataFromResponse";
    case Kind::noInternetConnection: return "noInternetConnection";
    case Kind::request: return "request";
    case Kind::unauthorized: return "unauthorized";
    case Kind::notAllowed: return "notAllowed";
    case Kind::notFound: return "notFound";
    case Kind::server: return "server";
    case Kind::unknown: return "unknown";
  }
  return "unknown";
}

// Only 200 counts as success. Other 2xx codes such as 201 fall to the default and give unknown,
// and 408 is reported as noInternetConnection.
std::optional<NetworkingError> errorForStatusCode(int statusCode) {
  switch (statusCode) {
    case 200: return std::nullopt;
    case 400: return NetworkingError::request();
    case 401: return NetworkingError::unauthorized();
    case 403: return NetworkingError::notAllowed();
    case 404: return NetworkingError::notFound();
    case 408: return NetworkingError::noInternetConnection();
    case 500: case 502: case 503: return NetworkingError::server();
    default: return NetworkingError::unknown();
  }
}

}  // namespace veltrana::networking
