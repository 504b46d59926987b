#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrana/Export.h"

namespace veltrana::platform {

/// An absolute or scheme-relative URL, kept as its percent-encoded text.
/// Made by URLComponents::url() or URL::make(); immutable.
class VELTRANA_EXPORT URL {
 public:
  /// Nothing unless `text` is a well-formed absolute URL ("scheme:" and at
  /// least one more character, no spaces or control characters).
  static std::optional<URL> make(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  /// The scheme in lower case, or empty for a scheme-relative URL ("//host/path").
  std::string scheme() const;

  friend bool operator==(const URL&, const URL&) = default;

 private:
  friend class URLComponents;
  explicit URL(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// One name/value pair of a URL query. A missing value is written without "=".
struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;

  friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

/// The character sets used to percent-encode each part of a URL. Every byte
/// outside the set (every non-ASCII byte included) is written as "%XX" with
/// upper-case hex digits.
enum class URLCharacterSet {
  /// Letters, digits and "-._~!$&'()*+,;=:[]".
  host,
  /// Letters, digits and "-._~!$&'()*+,=:@/" (";" and "?" are encoded).
  path,
  /// Letters, digits and "-._~!$&'()*+,;=:@/?".
  query,
  /// The query set without "&", "=" and "+": the characters that would change
  /// how a name/value query is split or decoded (a form decoder reads "+" as
  /// a space) are encoded inside query item names and values.
  queryItem,
};

VELTRANA_EXPORT std::string percentEncode(std::string_view text, URLCharacterSet allowed);

/// Builds a URL from its parts, percent-encoding each part as it is written
/// into the URL. The parts themselves are kept as given (not encoded).
///
/// url() gives nothing when the parts cannot form a URL:
/// - the scheme is present but not a valid scheme (a letter, then letters,
///   digits, "+", "-" or "."; an empty scheme counts as absent);
/// - a host is present and the path is neither empty nor starts with "/";
/// - no host is present and the path starts with "//".
///
/// Query items: absent (nullopt) writes no query; an empty list writes an
/// empty query ("https://h/p?"); otherwise "name=value" pairs joined by "&",
/// names and values encoded with URLCharacterSet::queryItem.
class VELTRANA_EXPORT URLComponents {
 public:
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::vector<URLQueryItem>> queryItems;

  std::string percentEncodedPath() const;
  std::optional<std::string> percentEncodedQuery() const;
  std::optional<URL> url() const;
};

}  // namespace veltrana::platform
