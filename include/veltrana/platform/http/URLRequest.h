#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrana/Export.h"
#include "veltrana/platform/http/URL.h"
#include "veltrana/platform/types/Bytes.h"

namespace veltrana::platform {

/// HTTP header fields: names compared without regard to ASCII letter case,
/// kept in the order they were first set.
class VELTRANA_EXPORT HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  /// The value of the field named `name` in any letter case.
  std::optional<std::string> value(std::string_view name) const;
  /// Sets the field, replacing any value held under the same name in any
  /// letter case (the field keeps its place and takes the new spelling of the
  /// name). A missing value removes the field.
  void set(std::string_view name, std::optional<std::string> value);
  /// Appends to the field's value, comma-separated as HTTP combines repeated
  /// fields, or adds the field.
  void add(std::string_view name, std::string_view value);

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  static bool namesEqual(std::string_view a, std::string_view b);

 private:
  VELTRANA_NO_EXPORT std::vector<Field>::iterator find(std::string_view name);
  std::vector<Field> fields_;
};

/// How a request may use cached responses. The session keeps no response
/// cache, so both policies load from the origin.
enum class URLRequestCachePolicy {
  /// The protocol's own cache rules (the default).
  useProtocolCachePolicy,
  reloadIgnoringLocalCacheData,
};

/// What to send: URL, method, header fields, body, time-out and cache policy.
/// A value type; not thread-safe while being changed.
class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60;

  explicit URLRequest(URL url,
                      URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy,
                      double timeoutInterval = kDefaultTimeoutInterval)
      : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

  const URL& url() const { return url_; }
  void setURL(URL url) { url_ = std::move(url); }

  /// "GET" unless set.
  const std::string& httpMethod() const { return httpMethod_; }
  void setHTTPMethod(std::string method) { httpMethod_ = std::move(method); }

  const HTTPHeaderFields& allHTTPHeaderFields() const { return headers_; }
  std::optional<std::string> value(std::string_view forHTTPHeaderField) const {
    return headers_.value(forHTTPHeaderField);
  }
  /// Sets or (with nullopt) removes a header field; see HTTPHeaderFields::set.
  void setValue(std::optional<std::string> value, std::string_view forHTTPHeaderField) {
    headers_.set(forHTTPHeaderField, std::move(value));
  }
  void addValue(std::string_view value, std::string_view forHTTPHeaderField) {
    headers_.add(forHTTPHeaderField, value);
  }

  const std::optional<Bytes>& httpBody() const { return body_; }
  void setHTTPBody(std::optional<Bytes> body) { body_ = std::move(body); }

  /// Seconds the transfer may go without progress before it fails with
  /// -1001 timedOut. The time runs from the start of the exchange (each
  /// followed redirect starts one), so the connection set-up and the sending
  /// of the request's header section count against it, and starts again at
  /// each progress that libcurl hands over: a complete line of the response's
  /// header section, bytes of the response body (the framing of a chunked
  /// body does not count), bytes of the request body sent. A header line
  /// counts only once it is complete, however steadily its bytes arrive: a
  /// server that spends longer than the interval on one line times the
  /// transfer out. A value that is not positive means the session's default.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }

 private:
  URL url_;
  std::string httpMethod_ = "GET";
  HTTPHeaderFields headers_;
  std::optional<Bytes> body_;
  URLRequestCachePolicy cachePolicy_;
  double timeoutInterval_;
};

}  // namespace veltrana::platform
