#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "veltrana/Export.h"
#include "veltrana/platform/Environment.h"
#include "veltrana/platform/http/URLSession.h"
#include "veltrana/networking/JSONDecoder.h"
#include "veltrana/networking/NetworkingError.h"
#include "veltrana/networking/Router.h"

namespace veltrana::networking {

/// The outcome of a performed request: a value or one NetworkingError.
template <class T>
class Result {
 public:
  static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
  static Result failure(NetworkingError error) { return Result(std::in_place_index<1>, std::move(error)); }

  bool isSuccess() const { return outcome_.index() == 0; }
  /// The value; throws the error when the request failed.
  const T& value() const {
    if (!isSuccess()) throw std::get<1>(outcome_);
    return std::get<0>(outcome_);
  }
  /// The error, or nothing when the request succeeded.
  std::optional<NetworkingError> error() const {
    if (isSuccess()) return std::nullopt;
    return std::get<1>(outcome_);
  }

 private:
  template <std::size_t I, class V>
  Result(std::in_place_index_t<I> index, V&& value) : outcome_(index, std::forward<V>(value)) {}
  std::variant<T, NetworkingError> outcome_;
};

/// How a response body becomes the result.
class RequestResponseType {
 public:
  /// Decode the body as JSON into the result type with `decoder`, or with the
  /// performer's default decoder when none is given.
  static RequestResponseType decodedObject(std::optional<JSONDecoder> decoder = std::nullopt) {
    return RequestResponseType(false, std::move(decoder));
  }
  /// Do not read the body: the result (of type bool) is true when the status
  /// code maps to no error.
  static RequestResponseType boolValue() { return RequestResponseType(true, std::nullopt); }

  bool isBoolValue() const { return isBoolValue_; }
  const std::optional<JSONDecoder>& decoder() const { return decoder_; }

 private:
  RequestResponseType(bool isBoolValue, std::optional<JSONDecoder> decoder)
      : isBoolValue_(isBoolValue), decoder_(std::move(decoder)) {}
  bool isBoolValue_;
  std::optional<JSONDecoder> decoder_;
};

/// Turns the outcome of a data task into a result by the decoding steps of
/// RequestPerformer (below); `defaultDecoder` serves decodedObject without a
/// decoder of its own.
template <class T>
Result<T> decodeResponse(const JSONDecoder& defaultDecoder, const RequestResponseType& type,
                         const std::optional<Bytes>& data,
                         const std::optional<platform::HTTPURLResponse>& response,
                         const std::optional<platform::URLError>& error);

/// Sends the requests that routes build over the environment's shared URL
/// session and turns what comes back into one Result.
///
/// Decoding, first match wins:
/// 1. a transport error: noInternetConnection for -1009, unknown otherwise;
/// 2. no HTTP response: noResponse;
/// 3. boolValue: parsing(notDecodableResponse) unless the result type is bool;
///    the status code's error if any; otherwise true (the body is not read);
/// 4. decodedObject: noDataFromResponse without a body; the status code's
///    error if any (the body is not decoded); the decoded value, or
///    parsing(notDecodableResponse) when the body does not decode as the
///    result type. A hook that throws a NetworkingError fails with that
///    error; any other exception gives unknown.
/// A route whose urlRequest() throws RequestBuildError fails with `request`
/// (it is not sent); another exception from urlRequest() gives unknown.
///
/// Threads: perform() runs on the caller's thread up to starting the task and
/// never throws; decoding runs on the session's callback queue; the
/// completion runs exactly once on the environment's main queue, always
/// asynchronously, unless the performer is destroyed first: then it never
/// runs. The destructor waits for a completion running on another thread to
/// return, so none runs after it (a completion may destroy its own performer).
/// A request in flight does not keep the performer alive.
class VELTRANA_EXPORT RequestPerformer {
 public:
  explicit RequestPerformer(platform::Environment& env = platform::Environment::current());
  ~RequestPerformer();
  RequestPerformer(const RequestPerformer&) = delete;
  RequestPerformer& operator=(const RequestPerformer&) = delete;

  /// The decoder of responses whose caller gives none: snake-case keys become
  /// camel case, dates are read as ISO 8601 text. Made on first use (once,
  /// also under concurrent first use) and then kept.
  const JSONDecoder& defaultJSONDecoder() const;

  template <class T>
  void perform(const Router& with, const RequestResponseType& responseType,
               std::function<void(Result<T>)> completion);

 private:
  struct Internals;
  struct TransferOutcome {
    std::optional<Bytes> data;
    std::optional<platform::HTTPURLResponse> response;
    std::optional<platform::URLError> error;
  };
  using Delivery = std::function<void()>;
  /// Turns an outcome into the delivery for the main queue; gets the
  /// performer's default decoder.
  using Processor = std::function<Delivery(const JSONDecoder&, const TransferOutcome&)>;
  using Failure = std::function<void(const NetworkingError&)>;

  void start(const Router& route, Processor process, Failure fail);

  std::shared_ptr<Internals> internals_;
};

template <class T>
void RequestPerformer::perform(const Router& with, const RequestResponseType& responseType,
                               std::function<void(Result<T>)> completion) {
  auto shared = std::make_shared<std::function<void(Result<T>)>>(std::move(completion));
  Processor process = [responseType, shared](const JSONDecoder& defaultDecoder,
                                             const TransferOutcome& outcome) -> Delivery {
    Result<T> result =
        decodeResponse<T>(defaultDecoder, responseType, outcome.data, outcome.response, outcome.error);
    return [shared, result = std::move(result)] { (*shared)(result); };
  };
  start(with, std::move(process),
        [shared](const NetworkingError& error) { (*shared)(Result<T>::failure(error)); });
}

template <class T>
Result<T> decodeResponse(const JSONDecoder& defaultDecoder, const RequestResponseType& type,
                         const std::optional<Bytes>& data,
                         const std::optional<platform::HTTPURLResponse>& response,
                         const std::optional<platform::URLError>& error) {
  using R = Result<T>;
  if (error) {
    return R::failure(error->code == platform::URLError::notConnectedToInternet
                          ? NetworkingError::noInternetConnection()
                          : NetworkingError::unknown());
  }
  if (!response) return R::failure(NetworkingError::noResponse());
  std::optional<NetworkingError> statusError = errorForStatusCode(response->statusCode);
  if (type.isBoolValue()) {
    if constexpr (std::is_same_v<T, bool>) {
      if (statusError) return R::failure(*statusError);
      return R::success(true);
    } else {
      return R::failure(NetworkingError::parsing(ParseError::notDecodableResponse));
    }
  }
  if (!data) return R::failure(NetworkingError::noDataFromResponse());
  if (statusError) return R::failure(*statusError);
  const JSONDecoder& decoder = type.decoder() ? *type.decoder() : defaultDecoder;
  try {
    return R::success(decoder.decode<T>(*data));
  } catch (const NetworkingError& error) {
    return R::failure(error);
  } catch (const DecodingError&) {
    return R::failure(NetworkingError::parsing(ParseError::notDecodableResponse));
  } catch (...) {
    return R::failure(NetworkingError::unknown());
  }
}

}  // namespace veltrana::networking
