#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

#include "veltrana/Export.h"
#include "veltrana/platform/http/URLRequest.h"
#include "veltrana/platform/types/Bytes.h"
#include "veltrana/networking/HTTPRequestMethod.h"

namespace veltrana::networking {

/// A query parameter's value: text, a truth value or a number.
class VELTRANA_EXPORT ParameterValue {
 public:
  using Value = std::variant<std::string, bool, std::int64_t, std::uint64_t, double>;

  ParameterValue(std::string value) : value_(std::move(value)) {}
  ParameterValue(const char* value) : value_(std::string(value)) {}
  ParameterValue(bool value) : value_(value) {}
  ParameterValue(double value) : value_(value) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  ParameterValue(T value) {
    if constexpr (std::is_signed_v<T>)
      value_ = static_cast<std::int64_t>(value);
    else
      value_ = static_cast<std::uint64_t>(value);
  }

  const Value& value() const { return value_; }

  /// The value as a query item writes it: text unchanged, "true"/"false",
  /// integers in decimal, doubles in their shortest round-trip form with at
  /// least one fractional digit ("2.0", "0.1", "1e+16", "nan", "inf").
  std::string description() const;
  /// As description(), with text quoted and escaped ("\"a\\\"b\"").
  std::string debugDescription() const;

  friend bool operator==(const ParameterValue&, const ParameterValue&) = default;

 private:
  Value value_;
};

/// A route's query parameters; entries are written in the map's order.
using Parameters = std::map<std::string, ParameterValue>;
/// A route's own header fields, set in the map's order.
using HeaderMap = std::map<std::string, std::string>;

/// Thrown by Router::urlRequest() when the route's scheme, host and path give
/// no URL. what() is the text that names the components.
class VELTRANA_EXPORT RequestBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One HTTP endpoint: what its request looks like. Subclasses give the five
/// parts that have no default and override any other.
///
/// urlRequest() builds the request by one rule for every route:
/// 1. URL components from scheme(), host() and path();
/// 2. when parameters() is present, one query item per entry whose key is not
///    empty, valued by ParameterValue::description() (an empty list when no
///    entry is left; no query at all when parameters() is absent);
/// 3. the components' URL, or RequestBuildError;
/// 4. a request for it with the protocol's cache policy;
/// 5. the method's raw value;
/// 6. every entry of headers(), in order;
/// 7. "Content-Type: application/json", replacing any content type of step 6;
/// 8. "Authorization: " + authorization() when present, replacing any of step 6;
/// 9. body() as the body when present;
/// 10. timeoutInterval() as the time-out.
/// Header field names are compared without regard to letter case.
class VELTRANA_EXPORT Router {
 public:
  virtual ~Router() = default;

  virtual std::string scheme() const = 0;
  virtual std::string host() const = 0;
  virtual std::string path() const = 0;
  virtual HTTPRequestMethod method() const = 0;
  /// The whole Authorization value, scheme word included ("Bearer abc").
  virtual std::optional<std::string> authorization() const { return std::nullopt; }
  virtual std::optional<HeaderMap> headers() const { return std::nullopt; }
  virtual ContentType contentType() const = 0;
  virtual std::optional<Parameters> parameters() const { return std::nullopt; }
  virtual std::optional<Bytes> body() const { return std::nullopt; }
  /// Seconds; see platform::URLRequest::timeoutInterval().
  virtual double timeoutInterval() const { return 30; }

  /// The request built by the rule above. Throws RequestBuildError with the
  /// text "It's not possible to create a URL from provided components:\n"
  /// "scheme > <scheme>\nhost > <host>\npath > <path>\nparameters > <parameters>"
  /// where the parameters read "nil" when absent and otherwise as a
  /// dictionary: ["key": "text", "n": 1] ("[:]" when empty).
  virtual platform::URLRequest urlRequest() const;
};

/// The parameters as the build failure names them.
VELTRANA_EXPORT std::string describeParameters(const std::optional<Parameters>& parameters);

}  // namespace veltrana::networking
