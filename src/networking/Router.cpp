/*
 * Builds a URLRequest from a Router's scheme, host, path, query parameters, headers,
 * authorization, body and timeout. It also formats parameter values as text: description gives the
 * plain form used in the query, and debugDescription quotes strings, for the message thrown when
 * no URL can be built.
 */
#include "veltrana/networking/Router.h"

#include <charconv>
#include <cmath>

namespace veltrana::networking {
namespace {

// Uses fixed notation for zero and for magnitudes from 1e-4 up to 1e16, and scientific notation
// otherwise, each with the shortest digits that round-trip. So 3.0 becomes "3.0" and 1e20 becomes
// "1e+20".
std::string describeDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  double magnitude = std::fabs(value);
  bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 fixed ? std::chars_format::fixed : std::chars_format::scientific);
  // If to_chars fails, the text is empty.
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (fixed && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Escapes only quote, backslash, newline, carriage return, tab and NUL. Other control bytes are
// copied raw.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string ParameterValue::description() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Strings are left unquoted here. The remaining alternatives are integers, formatted with
        // to_string.
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<V, double>) return describeDouble(v);
        else return std::to_string(v);
      },
      value_);
}

std::string ParameterValue::debugDescription() const {
  if (auto* text = std::get_if<std::string>(&value_)) return quoted(*text);
  return description();
}

std::string describeParameters(const std::optional<Parameters>& parameters) {
  // "nil" and "[:]" keep absent parameters apart from an empty map.
  if (!parameters) return "nil";
  if (parameters->empty()) return "[:]";
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : *parameters) {
    if (!first) out += ", ";
    first = false;
    out += quoted(key) + ": " + value.debugDescription();
  }
  return out + "]";
}

platform::URLRequest Router::urlRequest() const {
  platform::URLComponents components;
  components.scheme = scheme();
  components.host = host();
  components.path = path();

  std::optional<Parameters> routeParameters = parameters();
  if (routeParameters) {
    std::vector<platform::URLQueryItem> items;
    for (const auto& [key, value] : *routeParameters)
      if (!key.empty()) items.push_back({key, value.description()});
    components.queryItems = std::move(items);
  }

  std::optional<platform::URL> url = components.url();
  if (!url) {
    throw RequestBuildError("It's not possible to create a URL from provided components:\nscheme > " +
                            *components.scheme + "\nhost > " + *components.host + "\npath > " +
                            components.path + "\nparameters > " + describeParameters(routeParameters));
  }

  platform::URLRequest request(std::move(*url), platform::URLRequestCachePolicy::useProtocolCachePolicy);
  request.setHTTPMethod(std::string(rawValue(method())));
  if (auto routeHeaders = headers())
    for (const auto& [name, value] : *routeHeaders) request.setValue(value, name);
  // Set after the route's own headers, as is Authorization below.
  request.setValue(std::string(rawValue(ContentType::applicationJSON)), "Content-Type");
  if (auto auth = authorization()) request.setValue(*auth, "Authorization");
  if (auto routeBody = body()) request.setHTTPBody(std::move(*routeBody));
  request.setTimeoutInterval(timeoutInterval());
  return request;
}

}  // namespace veltrana::networking
