/*
 * Converts HTTP methods and the JSON content type to and from their wire text, searching a fixed
 * table in both directions; text that matches no entry gives nullopt.
 */
#include "veltrana/networking/HTTPRequestMethod.h"

#include <array>
#include <utility>

namespace veltrana::networking {
namespace {

// Both lookups scan this table in order and stop at the first match, so each method and each text
// must appear only once.
constexpr std::array<std::pair<HTTPRequestMethod, std::string_view>, 9> kMethods{{
    {HTTPRequestMethod::connect, "CONNECT"},
    {HTTPRequestMethod::delete_, "DELETE"},
    {HTTPRequestMethod::get, "GET"},
    {HTTPRequestMethod::head, "HEAD"},
    {HTTPRequestMethod::options, "OPTIONS"},
    {HTTPRequestMethod::patch, "PATCH"},
    {HTTPRequestMethod::post, "POST"},
    {HTTPRequestMethod::put, "PUT"},
    {HTTPRequestMethod::trace, "TRACE"},
}};

}  // namespace

std::string_view rawValue(HTTPRequestMethod method) {
  for (const auto& [m, raw] : kMethods)
    if (m == method) return raw;
  // A method missing from the table gives an empty view rather than an error.
  return {};
}

std::optional<HTTPRequestMethod> makeHTTPRequestMethod(std::string_view raw) {
  for (const auto& [m, text] : kMethods)
    if (text == raw) return m;
  return std::nullopt;
}

// The parameter is unnamed, so every ContentType value gives the same text.
std::string_view rawValue(ContentType) { return "application/json"; }

std::optional<ContentType> makeContentType(std::string_view raw) {
  if (raw == "application/json") return ContentType::applicationJSON;
  return std::nullopt;
}

}  // namespace veltrana::networking
