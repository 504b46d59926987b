/*
 * Percent-encodes text for the parts of a URL, checks and stores URL strings, and builds URL text
 * from separate components. URL::make accepts text only when it has a valid scheme before its
 * first colon, something after that colon, and no space, control or non-ASCII byte.
 * URLComponents::url checks that the scheme, host, path and port fit together. It then joins them
 * as scheme, "//" authority, path and query, encoding each part with the character set allowed for
 * it.
 */
#include "veltrana/platform/http/URL.h"

#include <cctype>

namespace veltrana::platform {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Unreserved bytes pass in every set. Each set adds its own delimiters. The path set leaves out
// ';'. The queryItem set leaves out '&' and '=', so a name or value can never be mistaken for the
// separators that percentEncodedQuery inserts.
bool isAllowed(unsigned char c, URLCharacterSet set) {
  if (isUnreserved(c)) return true;
  switch (set) {
    case URLCharacterSet::host:
      return isSubDelim(c) || c == ':' || c == '[' || c == ']';
    case URLCharacterSet::path:
      return (isSubDelim(c) && c != ';') || c == ':' || c == '@' || c == '/';
    case URLCharacterSet::query:
      return isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '?';
    case URLCharacterSet::queryItem:
      return (isSubDelim(c) && c != '&' && c != '=' && c != '+') || c == ':' || c == '@' ||
             c == '/' || c == '?';
  }
  // Reached only for a set value outside the listed enumerators, which is then treated as allowing
  // nothing beyond unreserved bytes.
  return false;
}

// An empty scheme, or one not starting with a letter, is rejected. For example, "h2c" passes,
// while "2h" and "ht tp" fail.
bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (unsigned char c : scheme)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

}  // namespace

std::string percentEncode(std::string_view text, URLCharacterSet allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isAllowed(c, allowed)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one, in upper-case hex. For example, a space
      // (0x20) becomes "%20" and byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Only the first colon counts. "http:" fails because nothing follows the colon, while "a:b"
// passes.
std::optional<URL> URL::make(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  if (!isValidScheme(text.substr(0, colon))) return std::nullopt;
  // Rejects space, control bytes and every byte of 0x7F or above, so such bytes must already be
  // percent-encoded.
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  return URL(std::string(text));
}

std::string URL::scheme() const {
  auto colon = text_.find(':');
  if (colon == std::string::npos || !isValidScheme(std::string_view(text_).substr(0, colon)))
    return {};
  std::string scheme = text_.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

std::string URLComponents::percentEncodedPath() const {
  return percentEncode(path, URLCharacterSet::path);
}

std::optional<std::string> URLComponents::percentEncodedQuery() const {
  // An absent list yields no query. An empty list yields an empty string, which url() still writes
  // as a bare "?".
  if (!queryItems) return std::nullopt;
  std::string query;
  bool first = true;
  for (const auto& item : *queryItems) {
    if (!first) query.push_back('&');
    first = false;
    query += percentEncode(item.name, URLCharacterSet::queryItem);
    // An item without a value contributes its name alone. For example, items a (no value) and b =
    // "1 2" give "a&b=1%202".
    if (item.value) {
      query.push_back('=');
      query += percentEncode(*item.value, URLCharacterSet::queryItem);
    }
  }
  return query;
}

std::optional<URL> URLComponents::url() const {
  std::optional<std::string> validScheme;
  if (scheme && !scheme->empty()) {
    if (!isValidScheme(*scheme)) return std::nullopt;
    validScheme = scheme;
  }
  // With a host, a non-empty path must start with '/', or it would run into the authority.
  if (host && !path.empty() && path.front() != '/') return std::nullopt;
  // Without a host, a path starting with "//" would be read back as an authority.
  if (!host && path.rfind("//", 0) == 0) return std::nullopt;
  if (port && (*port < 0 || *port > 65535)) return std::nullopt;

  std::string text;
  if (validScheme) text += *validScheme + ":";
  // A port without a host still writes an authority, for example "//:8080".
  if (host || port) {
    text += "//";
    if (host) text += percentEncode(*host, URLCharacterSet::host);
    if (port) text += ":" + std::to_string(*port);
  }
  text += percentEncodedPath();
  if (auto query = percentEncodedQuery()) text += "?" + *query;
  // All parts empty produces no URL.
  if (text.empty()) return std::nullopt;
  return URL(std::move(text));
}

}  // namespace veltrana::platform
